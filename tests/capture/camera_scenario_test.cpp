// The "cameras" member of a desktop scenario file.

#include <gtest/gtest.h>

#include "platform/desktop/desktop.hpp"

namespace zolmi::platform::desktop {
namespace {

// Parses a scenario whose single camera sets its optional members, then checks that each value
// lands in the matching field of the Camera struct. Two smaller texts cover a scenario without
// cameras and a camera without modes.
TEST(CameraScenario, CamerasAreReadWithTheirModesAndBehaviour) {
    auto scenario = parse_scenario(R"({"cameras": [
        {"name": "Front", "symbolic_link": "cam-a",
         "modes": [{"width": 1280, "height": 720, "fps": 30, "subtype": "NV12"},
                   {"width": 640, "height": 480, "fps_numerator": 30000, "fps_denominator": 1001, "subtype": "MJPG"}],
         "two_d_buffers": false, "row_padding": 64, "reports_stride": false, "reads_before_first_frame": 3,
         "switch_after_frames": 30, "switch_to": {"width": 320, "height": 240, "subtype": "YUY2"},
         "error_after_frames": 100, "end_after_frames": 200, "name_unreadable": true}]})");
    ASSERT_TRUE(scenario) << scenario.error().to_string();
    ASSERT_EQ(scenario->cameras.size(), 1u);
    const Camera& c = scenario->cameras[0];
    EXPECT_EQ(c.name, "Front");
    ASSERT_EQ(c.modes.size(), 2u);
    // A plain "fps" of 30 is stored as the fraction 30/1.
    EXPECT_EQ(c.modes[0], (CameraMode{1280, 720, 30, 1, "NV12"}));
    // Numerator and denominator are kept as given: 30000/1001 is about 29.97 frames per second,
    // which a whole number could not hold.
    EXPECT_EQ(c.modes[1], (CameraMode{640, 480, 30000, 1001, "MJPG"}));
    EXPECT_FALSE(c.two_d_buffers);
    EXPECT_EQ(c.row_padding_bytes, 64u);
    EXPECT_FALSE(c.reports_stride);
    EXPECT_EQ(c.reads_before_first_frame, 3u);
    EXPECT_EQ(c.switch_after_frames, 30u);
    // The switch target names no frame rate and gets 30/1.
    EXPECT_EQ(c.switch_to, (CameraMode{320, 240, 30, 1, "YUY2"}));
    EXPECT_EQ(c.error_after_frames, 100u);
    EXPECT_EQ(c.end_after_frames, 200u);
    EXPECT_TRUE(c.name_unreadable);

    // Without the member the built-in camera stays; a camera without modes
    // is refused.
    EXPECT_EQ(parse_scenario("{}")->cameras.size(), 1u);
    EXPECT_FALSE(parse_scenario(R"({"cameras": [{"name": "x", "symbolic_link": "y"}]})"));
}

}  // namespace
}  // namespace zolmi::platform::desktop
