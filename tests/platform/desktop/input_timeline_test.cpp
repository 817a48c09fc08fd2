/*
 * Scripts pointer, key, wheel and annotation input as timed steps and checks the result. The first
 * test hands the steps to a Desktop with a ManualClock, moves that clock forward and reads the
 * desktop's state at chosen moments, so nothing depends on real time. The second feeds JSON to
 * parse_scenario and checks the steps it yields and the inputs it must refuse.
 */
#include "platform/desktop/input_timeline.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/checked.hpp"
#include "support/manual_clock.hpp"

namespace zolmi::platform::desktop {
namespace {

using namespace std::chrono_literals;

TEST(InputTimeline, GesturesPlayBackOnTheDesktopClock) {
    zolmi::test::ManualClock clock;
    Desktop desktop;
    desktop.script_input(InputTimeline()
                             .glide(0ms, 100ms, {0, 0}, {100, 50}, 40ms)
                             .chord(50ms, {kVkLeftShift, kVkRightControl}, 30ms)
                             .click(120ms, kVkRightButton, 20ms)
                             .scroll(130ms, 0, -120)
                             .annotation(130ms, true)
                             .steps(),
                         clock);
    EXPECT_EQ(CHECKED_VALUE(desktop.cursor_position()), (Point{0, 0}));
    clock.advance(40ms);
    // 40 of the glide's 100 ms have passed, so the pointer is 40% along: 100 * 0.4 = 40 and 50 *
    // 0.4 = 20.
    EXPECT_EQ(CHECKED_VALUE(desktop.cursor_position()), (Point{40, 20}));
    clock.advance(20ms);  // 60 ms: the chord is held, generic keys too
    auto keys = desktop.key_states();
    EXPECT_TRUE(keys[kVkLeftShift] && keys[kVkShift] && keys[kVkRightControl] && keys[kVkControl]);
    EXPECT_FALSE(keys[kVkRightShift]);
    clock.advance(70ms);  // 130 ms
    keys = desktop.key_states();
    // The chord ended at 50 + 30 = 80 ms; the click runs from 120 to 140 ms, so its button is
    // still down here.
    EXPECT_FALSE(keys[kVkLeftShift] || keys[kVkShift]);
    EXPECT_TRUE(keys[kVkRightButton]);
    EXPECT_EQ(CHECKED_VALUE(desktop.cursor_position()), (Point{100, 50}));
    EXPECT_EQ(desktop.wheel_journal(), (std::vector<WheelInput>{{0, -120, {100, 50}}}));
    EXPECT_TRUE(desktop.annotation_mode_active());
    clock.advance(10ms);
    EXPECT_FALSE(desktop.is_key_down(kVkRightButton));
}

TEST(InputTimeline, ScenarioInputList) {
    auto scenario = parse_scenario(R"({"input": [
        {"at_ms": 0, "move": {"x": 5, "y": 6}},
        {"at_ms": 10, "hold": "escape", "hold_ms": 5},
        {"at_ms": 20, "click": 1},
        {"at_ms": 30, "annotation": false}]})");
    ASSERT_TRUE(scenario) << scenario.error().to_string();
    // Four entries give six steps: the hold and the click both expand to a press and a release,
    // which puts the click's press at index 3.
    ASSERT_EQ(scenario->input.size(), 6u);
    EXPECT_EQ(scenario->input[0].pointer, (Point{5, 6}));
    EXPECT_EQ(scenario->input[1].keys, (std::vector<std::pair<std::uint8_t, bool>>{{kVkEscape, true}}));
    EXPECT_EQ(scenario->input[3].keys, (std::vector<std::pair<std::uint8_t, bool>>{{kVkLeftButton, true}}));

    // An unknown key name, an entry with no action, a negative time, and an input that is not a
    // list.
    for (const char* bad : {R"({"input": [{"at_ms": 0, "press": "hyper"}]})", R"({"input": [{"at_ms": 0}]})",
                            R"({"input": [{"at_ms": -1, "move": {"x": 1, "y": 1}}]})", R"({"input": {}})"}) {
        EXPECT_FALSE(parse_scenario(bad)) << bad;
    }
}

}  // namespace
}  // namespace zolmi::platform::desktop
