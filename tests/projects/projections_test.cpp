/*
 * Checks the steps that turn a recorded cursor track into player data: mapping positions to video
 * pixels, turning times into frame numbers, building entries per event, choosing a zoom window and
 * listing raw input events. The tests call these functions directly with small hand-made tracks.
 * Much of the output is compared as JSON text, which also holds key order and number format fixed.
 * An absent result means that the event or file doesn't belong in that output.
 */
#include "projects/projections.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "projects/raw_input_events.hpp"
#include "support/checked.hpp"

namespace zolmi::projects {
namespace {

using core::json::Value;

// A position is moved by the viewport's origin and scaled to its output size: (600 - 100) * 2000 /
// 1000 = 1000 and (300 - 50) * 1000 / 500 = 500. A timeline entry holds from its own time until
// the next one, and the last has no end, so 9e9 ms still uses the doubling entry.
TEST(PointerMapping, ViewportInForceAndDegenerateViewports) {
    CursorTrack track;
    EXPECT_EQ(map_pointer_to_output(track, 0, 600, 300), (OutputPoint{600, 300}));  // no viewport
    track.capture = CaptureViewport::area(100, 50, 1000, 500, 2000, 1000);
    EXPECT_EQ(map_pointer_to_output(track, 0, 600, 300), (OutputPoint{1000, 500}));
    track.capture_timeline.push_back({1000, CaptureViewport::area(0, 0, 0, 500, 1, 1)});
    track.capture_timeline.push_back({2000, CaptureViewport::area(0, 0, 600, 300, 1200, 600)});
    EXPECT_EQ(map_pointer_to_output(track, 999, 600, 300), (OutputPoint{1000, 500}));  // before the first entry
    EXPECT_EQ(map_pointer_to_output(track, 1000, 600, 300), (OutputPoint{600, 300}));  // width 0: unchanged
    EXPECT_EQ(map_pointer_to_output(track, 2000, 600, 300), (OutputPoint{1200, 600}));
    EXPECT_EQ(map_pointer_to_output(track, 9e9, 300, 150), (OutputPoint{600, 300}));
}

// The maximum can't start from zero: x values of -300 and -100 must give -100. A track with
// nothing but keys has no extent.
TEST(PointerMapping, ExtentsAreSignedAndIgnoreKeys) {
    CursorTrack track;
    track.events.push_back(CursorEvent::key_down(0, 56));
    EXPECT_FALSE(max_pointer_x(track));
    EXPECT_FALSE(max_pointer_y(track));
    track.events.push_back(CursorEvent::move(1, -300, -20));
    track.events.push_back(CursorEvent::scroll(2, -100, -40, 0, 1));
    EXPECT_EQ(max_pointer_x(track), -100);
    EXPECT_EQ(max_pointer_y(track), -20);
}

// The time is rounded to the nearest frame, then held between 0 and the last frame, here 59. So 8
// ms is 0.48 and gives 0, 25 ms is 1.5 and gives 2, and 1000 ms is 60, which is cut to 59.
TEST(Projections, FrameNumbersAtSixtyFramesPerSecond) {
    const std::pair<double, std::uint64_t> cases[] = {
        {0, 0}, {8, 0}, {10, 1}, {25, 2}, {500, 30}, {1000, 59}, {-50, 0}, {1e9, 59}};
    for (auto [ms, frame] : cases) EXPECT_EQ(frame_at_ms(ms, 59), frame) << ms;
}

// A builder returns nothing for kinds of event it doesn't handle. Positions are divided by 3 and
// rounded to three decimals, and a missing cursor type is written as `cursor`.
TEST(Projections, PerEventEntries) {
    CursorTrack track;
    track.capture = CaptureViewport::area(0, 0, 3, 3, 1, 1);  // thirds of a pixel
    const CursorEvent move = CursorEvent::move(25, 1, 2, std::nullopt);
    const CursorEvent down = CursorEvent::down(10, 3, 2, 1);
    const CursorEvent key = CursorEvent::key_up(-5, 59);
    const CursorEvent scroll = CursorEvent::scroll(5000, 3, 3, -2, 120, "text");

    EXPECT_EQ(core::json::to_text(CHECKED_VALUE(build_cursor_position_entry(59, track, move))),
              R"({"cursorType":"cursor","frame":2,"type":"move","x":0.333,"y":0.667})");
    EXPECT_FALSE(build_cursor_position_entry(59, track, down));
    EXPECT_EQ(core::json::to_text(CHECKED_VALUE(build_click_entry(59, down))), R"({"clickEffect":true,"frame":1})");
    EXPECT_FALSE(build_click_entry(59, move));
    EXPECT_EQ(core::json::to_text(CHECKED_VALUE(build_input_event_entry(1000, 59, track, down))),
              R"({"button":3,"cursorEvent":true,"cursorType":"cursor","eventType":"down","frame":1,"x":0.667,"y":0.333})");
    // Key events have no position, so x and y are written as 0.0; the time of -5 ms lands on frame
    // 0.
    EXPECT_EQ(core::json::to_text(CHECKED_VALUE(build_input_event_entry(1000, 59, track, key))),
              R"({"cursorEvent":false,"eventType":"up","frame":0,"inputType":"keyboard","keyCode":59,"x":0.0,"y":0.0})");
    // The time is clamped to the duration first.
    EXPECT_EQ(core::json::to_text(CHECKED_VALUE(build_input_event_entry(1000, 59, track, scroll))),
              R"({"cursorEvent":false,"cursorType":"text","deltaX":-2,"deltaY":120,"eventType":"scroll","frame":59,)"
              R"("inputType":"scroll","x":1.0,"y":1.0})");
    EXPECT_FALSE(build_input_event_entry(1000, 59, track, move));
    EXPECT_FALSE(build_input_event_entry(1000, 59, track, CursorEvent::annotation(1, true)));

    auto click = build_click_point(track, 59, down);
    ASSERT_TRUE(click);
    EXPECT_EQ(click->time_s, 0.01);
    EXPECT_EQ(click->frame, 1u);
    EXPECT_FALSE(build_pointer_position(track, key));
    EXPECT_EQ(build_cursor_sample(track, move)->cursor_type, "cursor");
}

TEST(Projections, FocalCurveWindowsAndTheDeadZone) {
    CursorTrack track;
    track.events.push_back(CursorEvent::move(10'500, 50, 0));  // 50 px: inside the dead zone
    const FocalCurveSettings settings;
    auto candidate = follow_cursor_focal_curve({10'000, 10'000, 5, 0, 0}, settings, 59'200, track);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->score, 9.0);  // min(5, 4) + 5
    EXPECT_EQ(candidate->focal_curve, (std::vector<FocalCurvePoint>{{9.2, 0, 0}, {12.1, 0, 0}}));
    EXPECT_FALSE(follow_cursor_focal_curve({10'000, 10'000, 1, 0, 0}, settings, 9'200, track));
}

TEST(Projections, LegacyEventsAndStudioFiles) {
    EXPECT_TRUE(is_legacy_cursor_event(Value{{"kind", "down"}}));
    EXPECT_FALSE(is_legacy_cursor_event(Value{{"kind", "scroll"}}));
    EXPECT_FALSE(is_legacy_cursor_event(Value{{"kind", 1}}));
    EXPECT_FALSE(is_legacy_cursor_event(Value::array()));

    auto entry = [](std::string name) -> core::Result<core::DirEntry> {
        return core::DirEntry{std::filesystem::path("/r") / name, name, core::Metadata{}};
    };
    EXPECT_EQ(studio_metadata_entry(entry("a.studio.json")), std::filesystem::path("/r/a.studio.json"));
    EXPECT_FALSE(studio_metadata_entry(entry("c.json")));
    EXPECT_FALSE(studio_metadata_entry(entry("a.studio.json.tmp")));
    // The byte 0xff can't occur in UTF-8, so this name is refused although its ending matches.
    EXPECT_FALSE(studio_metadata_entry(entry("\xff.studio.json")));
    EXPECT_FALSE(studio_metadata_entry(core::Result<core::DirEntry>(core::fail("gone"))));
}

// ---- raw input events ------------------------------------------------------------

TEST(RawInputEvents, GoldenListForASmallDisplayCapture) {
    // Six events give five entries, since the annotation is dropped. The move at 33 ms is
    // `dragged` because button 1 is down at that moment. Times are rounded to whole milliseconds
    // (16.4 becomes 0.016 s) and positions to three decimals (970 / 1920 = 0.505).
    CursorTrack track;
    track.events = {CursorEvent::move(0, 960, 540),         CursorEvent::down(16.4, 1, 960, 540),
                    CursorEvent::move(33, 970, 540),        CursorEvent::up(50, 1, 970, 540),
                    CursorEvent::annotation(60, true),      CursorEvent::key_down(1000.4, 59)};
    const auto capture = CaptureViewport::area(0, 0, 1920, 1080, 1920, 1080);
    EXPECT_EQ(core::json::to_pretty_text(build_raw_input_events(track, capture)), R"([
  {
    "cursorType": "cursor",
    "mouseEventType": "moved",
    "time": {
      "seconds": 0.0
    },
    "type": "mouse",
    "x": 0.5,
    "y": 0.5
  },
  {
    "cursorType": "cursor",
    "mouseEventType": "down",
    "time": {
      "seconds": 0.016
    },
    "type": "mouse",
    "x": 0.5,
    "y": 0.5
  },
  {
    "cursorType": "cursor",
    "mouseEventType": "dragged",
    "time": {
      "seconds": 0.033
    },
    "type": "mouse",
    "x": 0.505,
    "y": 0.5
  },
  {
    "cursorType": "cursor",
    "mouseEventType": "up",
    "time": {
      "seconds": 0.05
    },
    "type": "mouse",
    "x": 0.505,
    "y": 0.5
  },
  {
    "keyboardEventType": "down",
    "time": {
      "seconds": 1.0
    },
    "type": "keyboard"
  }
])");
}

TEST(RawInputEvents, NormalisationFrames) {
    auto positions = [](const CursorTrack& track, const std::optional<CaptureViewport>& capture) {
        std::vector<std::pair<double, double>> out;
        for (const auto& e : build_raw_input_events(track, capture)) out.emplace_back(e["x"], e["y"]);
        return out;
    };
    using P = std::vector<std::pair<double, double>>;
    // The screen rectangle is preferred to the capture area, and y is flipped so that 0 is the
    // bottom edge: (100, 50) becomes (0, 1). A capture of zero width leaves positions as they are,
    // without the flip.
    CursorTrack corners;
    corners.events = {CursorEvent::move(0, 100, 50), CursorEvent::move(1, 1100, 550)};
    auto screen = CaptureViewport::area(0, 0, 10, 10, 10, 10);
    screen.screen_x = 100;
    screen.screen_y = 50;
    screen.screen_width = 1000;
    screen.screen_height = 500;
    EXPECT_EQ(positions(corners, screen), (P{{0, 1}, {1, 0}}));
    EXPECT_EQ(positions(corners, CaptureViewport::area(0, 0, 0, 10, 1, 1)), (P{{100, 50}, {1100, 550}}));

    // With no capture, the largest x and y in the track serve as the frame, so x 1919 maps to 1
    // and y 1079 to 0.
    CursorTrack largest;
    largest.events = {CursorEvent::move(0, 1919, 1079), CursorEvent::down(1, 2, 0, 0)};
    EXPECT_EQ(positions(largest, std::nullopt), (P{{1, 0}, {0, 1}}));

    // Pointer extents at or below zero count as one pixel.
    CursorTrack left_of_origin;
    // The extents are 0 and -10, both replaced by 1, so y -10 gives 1 + 10 = 11 and y -20 gives
    // 21.
    left_of_origin.events = {CursorEvent::move(0, -50, -10), CursorEvent::move(1, 0, -20)};
    EXPECT_EQ(positions(left_of_origin, std::nullopt), (P{{-50, 11}, {0, 21}}));
}

TEST(RawInputEvents, OnlyTheLeftButtonDragsAndTimesNeverGoNegative) {
    CursorTrack track;
    track.events = {CursorEvent::down(-20, 2, 0, 0), CursorEvent::move(1, 1, 1), CursorEvent::up(2, 2, 1, 1),
                    CursorEvent::scroll(3, 1, 1, 0, -120)};
    Value list = build_raw_input_events(track, std::nullopt);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["time"]["seconds"], 0.0);
    EXPECT_EQ(list[1]["mouseEventType"], "moved");
    EXPECT_EQ(list[3]["deltaY"], -120);

    CursorTrack annotations;
    annotations.events = {CursorEvent::annotation(0, true)};
    EXPECT_EQ(core::json::to_pretty_text(build_raw_input_events(annotations, std::nullopt)), "[]");
}

}  // namespace
}  // namespace zolmi::projects
