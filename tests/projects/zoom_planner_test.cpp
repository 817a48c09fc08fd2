/*
 * Checks how a cursor track becomes a list of zoom segments, and how those segments are written as
 * JSON. Planning tests build a track of events in milliseconds, pass it on with the recording's
 * length and compare segments in seconds. Presses that belong to drags or lie near scrolls drop
 * out, and the remaining clicks are clustered, given time windows, merged and limited in number.
 * The tests share two builders but no state, so they can run in any order.
 */
#include "projects/zoom_planner.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "projects/projections.hpp"

namespace zolmi::projects {
namespace {

// Each click is a press and a release 50 ms later at the same point, so it has no distance and
// cannot count as a drag.
CursorTrack clicks_at(std::initializer_list<std::tuple<double, int, int>> clicks) {
    CursorTrack track;
    for (auto [t, x, y] : clicks) {
        track.events.push_back(CursorEvent::down(t, 1, x, y));
        track.events.push_back(CursorEvent::up(t + 50, 1, x, y));
    }
    return track;
}

// Builds the expected segment for a focus that does not move: the curve has one point at each end
// of the window, both at the same place.
ZoomSegment still_segment(double start_s, double end_s, double x, double y) {
    ZoomSegment s;
    s.start_s = start_s;
    s.end_s = end_s;
    s.amount = 2.0;
    s.ramp_s = 0.8;
    s.mode = ZoomMode::automatic();
    s.focal_curve = std::vector<FocalCurvePoint>{{start_s, x, y}, {end_s, x, y}};
    return s;
}

TEST(ZoomPlanner, ShortRecordingsGiveNoPlan) {
    EXPECT_TRUE(plan_zoom_segments(clicks_at({{100, 5, 5}}), 1000).empty());
    EXPECT_TRUE(plan_zoom_segments(clicks_at({{100, 5, 5}}), 0).empty());
}

TEST(ZoomPlanner, OneClickWindowsAndTheirBounds) {
    struct Case {
        double click_ms;
        std::vector<ZoomSegment> expected;
    };
    // For the click at 58 000 ms the window would end at 60 100, so it is cut to 60 000 - 800 = 59
    // 200. The click at exactly 59 000 is already ignored, so that limit is inclusive.
    const Case cases[] = {
        {10'000, {still_segment(9.2, 12.1, 500, 400)}},   // 800 ms before, 2100 ms after
        {500, {still_segment(0.001, 2.6, 500, 400)}},       // never before 1 ms
        {58'000, {still_segment(57.2, 59.2, 500, 400)}},    // cut at duration - 800 ms
        {59'000, {}},                                       // in the last second: ignored
        {59'999, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.click_ms);
        EXPECT_EQ(plan_zoom_segments(clicks_at({{c.click_ms, 500, 400}}), 60'000), c.expected);
    }
}

// Pins each threshold with a pair of rows, one on the limit and one just past it, so a change
// between "less than" and "at most" makes a row fail.
TEST(ZoomPlanner, DragsAndScrollsAreNoClicks) {
    struct Case {
        const char* name;
        CursorTrack track;
        std::size_t segments;
    };
    auto drag = [](int distance, double release_after, double other_click) {
        CursorTrack t;
        t.events.push_back(CursorEvent::down(10'000, 1, 100, 100));
        t.events.push_back(CursorEvent::up(10'000 + release_after, 1, 100 + distance, 100));
        // Zero means no second press. The extra press uses button 2 and has no release, so it can
        // be dropped only for being close to the drag of button 1.
        if (other_click > 0) t.events.push_back(CursorEvent::down(other_click, 2, 100, 100));  // no drag of its own
        return t;
    };
    auto scroll_then_click = [](double click) {
        CursorTrack t;
        // The scroll is appended first even when the click is earlier in time, so the planner has
        // to go by event times and not by position in the list.
        t.events.push_back(CursorEvent::scroll(30'000, 0, 0, 0, -120));
        t.events.push_back(CursorEvent::down(click, 1, 10, 10));
        return t;
    };
    // The guarded span runs from 220 ms before the press to 220 ms after the release. With a press
    // at 10 000 and a release at 10 500, that is 9 780 to 10 720, both ends included.
    const Case cases[] = {
        {"drag of 18 px", drag(18, 500, 0), 0},
        {"drag of 17 px is a click", drag(17, 500, 0), 1},
        {"release after 1.4 s is no drag", drag(40, 1401, 0), 1},
        {"press 220 ms before the drag", drag(18, 500, 9'780), 0},
        {"press 221 ms before the drag", drag(18, 500, 9'779), 1},
        {"press 220 ms after the release", drag(18, 500, 10'720), 0},
        {"press 221 ms after the release", drag(18, 500, 10'721), 1},
        {"click 147 ms before a scroll", scroll_then_click(29'853), 0},
        {"click 148 ms before a scroll", scroll_then_click(29'852), 1},
        {"click 420 ms after a scroll", scroll_then_click(30'420), 0},
        {"click 421 ms after a scroll", scroll_then_click(30'421), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plan_zoom_segments(c.track, 60'000).size(), c.segments);
    }
}

// Many presses whose releases come long after: each press finds its release
// at once, so a long track plans as it should instead of running for hours.
TEST(ZoomPlanner, ALongTrackOfLongPressesIsPlannedInOnePass) {
    CursorTrack t;
    constexpr int kPresses = 150'000;
    // The presses fall within 150 ms and their releases begin about 49 s later. Searching past all
    // the other events for each release would take time that grows with the square of the count.
    for (int i = 0; i < kPresses; ++i) t.events.push_back(CursorEvent::down(1'000 + i * 0.001, 1, 100, 100));
    for (int i = 0; i < kPresses; ++i) t.events.push_back(CursorEvent::up(50'000 + i * 0.001, 1, 400, 100));
    // Releases after 1.4 s make no drags: the presses are clicks, one cluster.
    EXPECT_EQ(plan_zoom_segments(t, 600'000).size(), 1u);
    // A release of another button in between pairs with nothing.
    CursorTrack mixed;
    mixed.events.push_back(CursorEvent::down(10'000, 1, 100, 100));
    mixed.events.push_back(CursorEvent::up(10'100, 2, 200, 100));
    mixed.events.push_back(CursorEvent::up(10'200, 1, 130, 100));
    // The press must be paired past the release of button 2: 130 - 100 = 30 px after 200 ms is a
    // drag, so no click is left.
    EXPECT_EQ(plan_zoom_segments(mixed, 60'000).size(), 0u);  // a drag of 30 px with its own button
}

TEST(ZoomPlanner, ClustersJoinWithinTheGapAndOverlappingWindowsMerge) {
    // 2.9 s apart: one cluster around the mean point.
    auto joined = plan_zoom_segments(clicks_at({{10'000, 100, 100}, {12'900, 300, 100}}), 60'000);
    // The window runs from 10.0 - 0.8 = 9.2 to 12.9 + 2.1 = 15.0, and the focus is the mean of x
    // 100 and 300. A gap of exactly 2.9 s still joins.
    EXPECT_EQ(joined, (std::vector{still_segment(9.2, 15.0, 200, 100)}));

    // 2.901 s apart: two clusters whose windows overlap; the later one's
    // curve wins at an equal score and the start stays the earlier one's.
    auto merged = plan_zoom_segments(clicks_at({{10'000, 100, 100}, {12'901, 300, 100}}), 60'000);
    // Alone, the windows would be 9.2 to 12.1 and 12.101 to 15.001; they become one segment
    // although 1 ms lies between them.
    ZoomSegment expected = still_segment(9.2, 15.001, 300, 100);
    // The curve is not stretched to the merged start: its first point stays at 12.101 while the
    // segment begins at 9.2.
    expected.focal_curve = std::vector<FocalCurvePoint>{{12.101, 300, 100}, {15.001, 300, 100}};
    EXPECT_EQ(merged, (std::vector{expected}));
}

TEST(ZoomPlanner, AtMostFourteenSegmentsAndNeverManual) {
    CursorTrack track;
    // Presses 5 s apart are too far apart to cluster, and their 2.9 s windows do not meet, so
    // there are twenty candidates. The first fourteen are kept: the last has k = 13, a press at 75
    // s and a start at 74.2.
    for (int k = 0; k < 20; ++k) track.events.push_back(CursorEvent::down(10'000 + 5'000 * k, 1, 10, 10));
    auto plan = plan_zoom_segments(track, 200'000);
    ASSERT_EQ(plan.size(), 14u);
    EXPECT_EQ(plan.front().start_s, 9.2);
    EXPECT_EQ(plan.back().start_s, 74.2);
    for (const auto& s : plan) EXPECT_EQ(s.mode.kind, ZoomMode::Kind::Auto);
}

TEST(ZoomPlanner, FocusFollowsThePointerBeyondTheDeadZone) {
    CursorTrack track = clicks_at({{10'000, 0, 0}});
    track.events.push_back(CursorEvent::move(10'100, 200, 0));  // 200 px away: moves 111.76 px
    track.events.push_back(CursorEvent::move(10'200, 150, 0));  // within 72 px of 111.76: ignored
    auto plan = plan_zoom_segments(track, 60'000);
    ASSERT_EQ(plan.size(), 1u);
    // The focus of 111.76 is rounded to 112 in the curve, and the final point repeats it so that
    // the view holds there until the window ends.
    EXPECT_EQ(plan[0].focal_curve,
              (std::vector<FocalCurvePoint>{{9.2, 0, 0}, {10.1, 112, 0}, {12.1, 112, 0}}));
}

TEST(ZoomPlanner, FocusIsMappedIntoTheOutputVideo) {
    CursorTrack track = clicks_at({{10'000, 600, 300}});
    // The capture area starts at (100, 50) and is doubled in the output: x is (600 - 100) * 2000 /
    // 1000 = 1000 and y is (300 - 50) * 1000 / 500 = 500.
    track.capture = CaptureViewport::area(100, 50, 1000, 500, 2000, 1000);
    auto plan = plan_zoom_segments(track, 60'000);
    EXPECT_EQ(plan, (std::vector{still_segment(9.2, 12.1, 1000, 500)}));
}

TEST(ZoomPlanner, DisabledPassesRunWhenGivenAnAmount) {
    // A pointer resting for 1.5 s with no click: only the rest pass sees it.
    CursorTrack track;
    // The pointer wobbles between x 400 and 402 every 100 ms, so a rest has to tolerate small
    // movement.
    for (int t = 5'000; t <= 6'500; t += 100) track.events.push_back(CursorEvent::move(t, 400 + (t % 200 ? 2 : 0), 300));
    EXPECT_TRUE(plan_zoom_segments(track, 60'000).empty());
    // Starts from the standard settings and changes one value, so the new segment can come only
    // from that amount.
    ZoomPlannerConfig config = zoom_planner_config();
    config.rest_amount = 1.5;
    auto plan = plan_zoom_segments_with(config, track, 60'000);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].mode, ZoomMode::manual(401, 300));  // midpoint of 400 and 402
    EXPECT_EQ(plan[0].start_s, 4.64);   // 5000 - 0.45 * 800
    EXPECT_EQ(plan[0].end_s, 7.176);    // 6500 + 0.52 * 1300
    EXPECT_FALSE(plan[0].focal_curve);
}

// ---- the zoom file -------------------------------------------------------------

TEST(ZoomFile, WriterFormAndValueFormDifferOnlyInKeyOrder) {
    const ZoomSegment segment = still_segment(1.2, 4.5, 812, 455);
    // The file form is indented, keeps this key order and ends without a newline. Whole numbers
    // keep their ".0", so a reader sees them as floating point.
    EXPECT_EQ(zoom_file_text({segment}), R"([
  {
    "start_s": 1.2,
    "end_s": 4.5,
    "amount": 2.0,
    "ramp_s": 0.8,
    "mode": {
      "kind": "auto"
    },
    "focalCurve": [
      {
        "time_s": 1.2,
        "x": 812.0,
        "y": 455.0
      },
      {
        "time_s": 4.5,
        "x": 812.0,
        "y": 455.0
      }
    ]
  }
])");
    // The value form sorts its keys by name and is printed here without spaces.
    EXPECT_EQ(core::json::to_text(zoom_segment_value(segment)),
              R"({"amount":2.0,"end_s":4.5,"focalCurve":[{"time_s":1.2,"x":812.0,"y":455.0},)"
              R"({"time_s":4.5,"x":812.0,"y":455.0}],"mode":{"kind":"auto"},"ramp_s":0.8,"start_s":1.2})");
    EXPECT_EQ(zoom_file_text({}), "[]");
}

TEST(ZoomFile, ManualSegmentWithoutRampOrCurveAndANonFiniteAmount) {
    ZoomSegment s;
    s.start_s = 0;
    s.end_s = 1;
    s.amount = std::numeric_limits<double>::quiet_NaN();
    s.mode = ZoomMode::manual(3, 4);
    // JSON has no NaN, so the amount is written as null, while the unset ramp and curve leave out
    // their keys altogether.
    EXPECT_EQ(core::json::to_text(to_json(s)),
              R"({"start_s":0.0,"end_s":1.0,"amount":null,"mode":{"kind":"manual","x":3.0,"y":4.0}})");
    // A curve that is set but empty is written as [], which keeps it distinct from the unset one
    // above.
    s.focal_curve = std::vector<FocalCurvePoint>{};
    EXPECT_EQ(core::json::to_text(zoom_segment_value(s)),
              R"({"amount":null,"end_s":1.0,"focalCurve":[],"mode":{"kind":"manual","x":3.0,"y":4.0},"start_s":0.0})");
}

}  // namespace
}  // namespace zolmi::projects
