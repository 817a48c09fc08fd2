/*
 * Tests small helpers first: size text, the check for a local service address, channel extraction
 * and the development token match. The rest covers the highlight around a recorded area, from the
 * frame calculation to the calls that place, show and hide its window. The window test runs
 * against a fake host that logs calls; take_calls empties that log, so a check sees only what came
 * after the previous one.
 */
#include "recording/recording_helpers.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fake_recorder_host.hpp"
#include "recording/source_highlight.hpp"

namespace zolmi::recording {
namespace {

TEST(FormatByteSize, MegabytesUpToOneGibibyteLessOne) {
    EXPECT_EQ(format_byte_size(0), "0 MB");
    EXPECT_EQ(format_byte_size(524288000), "500 MB");
    // One byte under 1 GiB rounds up to 1024 MB: the unit is chosen from the byte count, before
    // rounding.
    EXPECT_EQ(format_byte_size(1073741823), "1024 MB");
    EXPECT_EQ(format_byte_size(1073741824), "1.0 GB");
    EXPECT_EQ(format_byte_size(3221225472), "3.0 GB");
    EXPECT_EQ(format_byte_size(5905580032), "5.5 GB");
}

TEST(IsLocalApiBase, OnlyLoopbackHostNames) {
    const std::pair<const char*, bool> cases[] = {
        {"http://localhost", true},
        {"http://localhost:3000", true},
        {"https://LOCALHOST:8443/api", true},
        {"http://127.0.0.1:8787", true},
        {"http://[::1]:3000", true},
        {"http://user@localhost:3000/", true},
        {"https://zolmi.test", false},
        {"http://localhost.example.com", false},
        {"http://127.0.0.2", false},
        {"http://evil.com?next=localhost", false},
        {"http://evil.com/localhost", false},
        {"localhost:3000", false},
        {"not a url", false},
        {"", false},
        {"http://localhost:99999", false},
    };
    for (auto [origin, local] : cases) EXPECT_EQ(is_local_api_base(origin), local) << origin;
}

TEST(ExtractChannelPlane, TakesOneChannelAndCleansSamples) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float samples[] = {0.1f, -0.1f, nan, 0.2f, 0.3f, -inf, 0.4f};  // 3 frames and a partial one
    // The frames are (0.1, -0.1), (nan, 0.2) and (0.3, -inf); the lone 0.4 is dropped, and samples
    // that are not finite become 0 so that the plane keeps its length.
    EXPECT_EQ(extract_channel_plane(samples, 2, 0), (std::vector<float>{0.1f, 0.0f, 0.3f}));
    EXPECT_EQ(extract_channel_plane(samples, 2, 1), (std::vector<float>{-0.1f, 0.2f, 0.0f}));
    EXPECT_EQ(extract_channel_plane(samples, 1, 0).size(), 7u);
    EXPECT_TRUE(extract_channel_plane(std::span<const float>(samples, 1), 2, 0).empty());
    // Channels count from 0, so 2 is out of range for two channels and is treated as a caller's
    // mistake.
    EXPECT_THROW(extract_channel_plane(samples, 2, 2), std::logic_error);
}

TEST(IsDevelopmentSession, OnlyASetNonEmptyTokenMatches) {
    EXPECT_TRUE(is_development_session("dev-123456", std::string("dev-123456")));
    EXPECT_FALSE(is_development_session("dev-123456", std::string("dev-654321")));
    EXPECT_FALSE(is_development_session("dev-123456", std::nullopt));
    EXPECT_FALSE(is_development_session("", std::string("")));  // signed out and no setting
    EXPECT_FALSE(is_development_session("", std::nullopt));
}

TEST(SourceHighlight, FrameSitsABorderOutsideTheArea) {
    // The border is 8 times the scale: at 1.5 it is 12, so 100 - 12 = 88 and 400 + 2 * 12 = 424.
    // The area itself is not scaled.
    EXPECT_EQ(source_highlight_frame(100, 50, 400, 300, 1.5), (HighlightFrame{88, 38, 424, 324}));
    EXPECT_EQ(source_highlight_frame(0, 0, 400, 300, 1.0), (HighlightFrame{-8, -8, 416, 316}));
    EXPECT_EQ(source_highlight_frame(0, 0, 1, 1, std::nan("")), std::nullopt);  // no border, 1 x 1
    EXPECT_EQ(source_highlight_frame(0, 0, 2, 2, std::nan("")), (HighlightFrame{0, 0, 2, 2}));
}

TEST(SourceHighlight, ShowPlacesStylesAndShowsTheWindow) {
    test::FakeRecorderHost host;
    SourceHighlightRectDto area{0, 0, 400, 300};
    show_source_highlight_window(host, 100, 50, area);
    EXPECT_TRUE(host.take_calls().empty());  // no window, nothing to do

    host.windows["source-highlight"] = true;
    host.own_scale = 2.0;  // no monitor holds the point: the window's own scale
    show_source_highlight_window(host, 100, 50, area);
    // Scale 2.0 gives a border of 16: 100 - 16 = 84 and 400 + 32 = 432. The show call comes last,
    // so the window is placed and styled before it appears.
    EXPECT_EQ(host.take_calls(), (std::vector<std::string>{
                                     "bounds source-highlight 84 34 432 332",
                                     "ignore_cursor source-highlight true",
                                     "on_top source-highlight true",
                                     "exclude source-highlight",
                                     "emit_to source-highlight source-highlight-style",
                                     "show source-highlight",
                                 }));
    EXPECT_EQ(host.take_events().at(0).payload, "recording");
    // The flag is read without the host, so it is kept outside it; the clearing below leaves it
    // false for later tests.
    EXPECT_TRUE(source_highlight_visible());

    host.monitor_scale = 1.5;
    // The monitor's scale now wins over the window's own 2.0, which brings the border back to 12.
    show_source_highlight_window(host, 100, 50, area);
    EXPECT_EQ(host.take_calls().at(0), "bounds source-highlight 88 38 424 324");

    clear_source_highlight(host);
    EXPECT_FALSE(source_highlight_visible());
    EXPECT_EQ(host.take_calls(), std::vector<std::string>{"hide source-highlight"});
}

}  // namespace
}  // namespace zolmi::recording
