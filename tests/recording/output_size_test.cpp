/*
 * Checks the output frame size and the video bit rate of a recording against literal expected
 * values, both chosen from an optional maximum height. Sizes run through one table of cases; bit
 * rates are probed on both sides of the class limits.
 */
#include "recording/output_size.hpp"

#include <gtest/gtest.h>

namespace zolmi::recording {
namespace {

TEST(OutputSize, FollowsTheMaxHeightClassAndNeverScalesUp) {
    struct Case {
        std::uint32_t w, h;
        std::optional<std::uint32_t> max_height;
        OutputSize size;
    };
    // Expected sides are even numbers: 1080x1920 limited to 1080 high gives 1080 * 1080 / 1920 =
    // 607.5 wide, which becomes 606.
    const std::vector<Case> cases = {
        {2560, 1440, 1080, {1920, 1080}},
        {3840, 2160, std::nullopt, {3840, 2160}},
        {1080, 1920, 1080, {606, 1080}},  // portrait: the max height decides
        {1921, 1081, std::nullopt, {1920, 1080}},
        {2560, 1440, 720, {1280, 720}},
        {2560, 1440, std::nullopt, {2560, 1440}},
        {5120, 1440, std::nullopt, {3840, 1080}},  // 3840 wide at most in every class
        {1, 1, std::nullopt, {2, 2}},
        {1920, 1080, 1440, {1920, 1080}},
        {3000, 3000, 1440, {1440, 1440}},
        {7680, 4320, 1441, {2560, 1440}},
        {400, 300, 3, {4, 2}},  // tiny max height: raised to at least 2
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compute_output_size(c.w, c.h, c.max_height), c.size)
            << c.w << "x" << c.h << " max " << c.max_height.value_or(0);
    }
}

// Each limit includes its own bound: 720 still gets 2700000, while 721 already gets the rate of
// 1080.
TEST(OutputSize, BitRateByMaxHeight) {
    EXPECT_EQ(video_bitrate_bps(std::nullopt), 8000000u);
    EXPECT_EQ(video_bitrate_bps(720), 2700000u);
    EXPECT_EQ(video_bitrate_bps(721), 3500000u);
    EXPECT_EQ(video_bitrate_bps(1080), 3500000u);
    EXPECT_EQ(video_bitrate_bps(1440), 4700000u);
    EXPECT_EQ(video_bitrate_bps(1441), 8000000u);
}

}  // namespace
}  // namespace zolmi::recording
