/*
 * Pins the exact JSON text of a cursor track. The track's own file keeps its members in the order
 * they are declared, while the value forms used for the compat documents have sorted keys, so the
 * two cannot stand in for each other in a text comparison. The tests build tracks in memory and
 * compare whole strings, which also fixes number forms and which empty members are left out. A
 * change to any of these strings is a change of file format.
 */
#include "projects/cursor_track.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zolmi::projects {
namespace {

TEST(CursorTrackFile, EmptyTrackHasExactlyThreeKeys) {
    // The optional parts, such as the capture and the click elements, are left out when empty, but
    // the events list is written even with nothing in it.
    EXPECT_EQ(cursor_track_to_pretty_text(CursorTrack{}),
              "{\n"
              "  \"events\": [],\n"
              "  \"sample_hz\": 60,\n"
              "  \"coord_space\": \"physical_windows\"\n"
              "}");
}

TEST(CursorTrackFile, EveryKindAndEveryOptionalMemberInDeclaredOrder) {
    CursorTrack track;
    track.events.push_back(CursorEvent::move(0, 100, 200));
    CursorEvent down = CursorEvent::down(16, 1, 100, 200);
    down.render_x = 50.5;
    down.render_y = 100.25;
    track.events.push_back(down);
    // The explicit nullopt takes the place of the default type "cursor", and the member then
    // disappears from the text instead of becoming null.
    track.events.push_back(CursorEvent::up(48.5, 1, 100, 200, std::nullopt));
    track.events.push_back(CursorEvent::scroll(100, -5, 7, 0, -120));
    track.events.push_back(CursorEvent::key_down(101, 56));
    track.events.push_back(CursorEvent::key_up(117, 56));
    track.events.push_back(CursorEvent::annotation(133, true));
    CaptureViewport capture = CaptureViewport::area(0, 0, 1920, 1080, 1280, 720);
    capture.screen_width = 1920;
    capture.screen_height = 1080;
    track.capture = capture;
    track.capture_timeline.push_back({50, CaptureViewport::area(10, 20, 640, 480, 640, 480)});
    // Inside the capture source the rule is the other way round: members without a value are
    // written as null, and the names are in camel case.
    recording::CaptureSourceMetadataDto source;
    source.source_tab = recording::RecordingSourceTab::Window;
    source.window_app_name = "notepad.exe";
    track.capture_source = source;
    track.click_elements.push_back({16, std::nullopt, "OK"});

    // Times and viewport areas are written as floating-point numbers even when whole, as in
    // 1920.0, while pixel positions, output sizes and codes stay integers.
    EXPECT_EQ(cursor_track_to_pretty_text(track), R"({
  "events": [
    {
      "kind": "move",
      "time_ms": 0.0,
      "x": 100,
      "y": 200,
      "cursor_type": "cursor"
    },
    {
      "kind": "down",
      "time_ms": 16.0,
      "button": 1,
      "x": 100,
      "y": 200,
      "cursor_type": "cursor",
      "render_x": 50.5,
      "render_y": 100.25
    },
    {
      "kind": "up",
      "time_ms": 48.5,
      "button": 1,
      "x": 100,
      "y": 200
    },
    {
      "kind": "scroll",
      "time_ms": 100.0,
      "x": -5,
      "y": 7,
      "delta_x": 0,
      "delta_y": -120,
      "cursor_type": "cursor"
    },
    {
      "kind": "key_down",
      "time_ms": 101.0,
      "key_code": 56
    },
    {
      "kind": "key_up",
      "time_ms": 117.0,
      "key_code": 56
    },
    {
      "kind": "annotation",
      "time_ms": 133.0,
      "active": true
    }
  ],
  "sample_hz": 60,
  "coord_space": "physical_windows",
  "capture": {
    "x": 0.0,
    "y": 0.0,
    "width": 1920.0,
    "height": 1080.0,
    "output_width": 1280,
    "output_height": 720,
    "screen_width": 1920.0,
    "screen_height": 1080.0
  },
  "capture_timeline": [
    {
      "time_ms": 50.0,
      "x": 10.0,
      "y": 20.0,
      "width": 640.0,
      "height": 480.0,
      "output_width": 640,
      "output_height": 480
    }
  ],
  "capture_source": {
    "sourceTab": "window",
    "source": null,
    "windowAppName": "notepad.exe",
    "windowTitle": null,
    "controlledEvidence": null
  },
  "click_elements": [
    {
      "time_ms": 16.0,
      "label": "OK"
    }
  ]
})");
}

TEST(CursorTrackFile, DownWithoutRenderValuesAndNonFiniteTimes) {
    CursorTrack track;
    // JSON has no form for NaN or infinity, so both times come out as null and the event itself is
    // kept. The render members are absent here because they were never set.
    track.events.push_back(CursorEvent::down(std::numeric_limits<double>::quiet_NaN(), 2, 1, 2));
    track.events.push_back(CursorEvent::key_down(std::numeric_limits<double>::infinity(), 59));
    EXPECT_EQ(core::json::to_text(to_json(track)),
              R"({"events":[{"kind":"down","time_ms":null,"button":2,"x":1,"y":2,"cursor_type":"cursor"},)"
              R"({"kind":"key_down","time_ms":null,"key_code":59}],"sample_hz":60,"coord_space":"physical_windows"})");
}

TEST(CursorTrackFile, ValueFormsForTheCompatDocuments) {
    // Here the keys are sorted: height comes first although x is the first argument.
    EXPECT_EQ(core::json::to_text(capture_viewport_value(CaptureViewport::area(1, 2, 3, 4, 5, 6))),
              R"({"height":4.0,"output_height":6,"output_width":5,"width":3.0,"x":1.0,"y":2.0})");
    EXPECT_EQ(core::json::to_text(coord_space_value(CoordSpace::LogicalMacos)), R"("logical_macos")");
    // The entry's time sits among the viewport's members in one flat object, sorted with them, and
    // not in an object around them.
    EXPECT_EQ(core::json::to_text(capture_timeline_value({{5, CaptureViewport::area(0, 0, 1, 1, 1, 1)}})),
              R"([{"height":1.0,"output_height":1,"output_width":1,"time_ms":5.0,"width":1.0,"x":0.0,"y":0.0}])");
}

}  // namespace
}  // namespace zolmi::projects
