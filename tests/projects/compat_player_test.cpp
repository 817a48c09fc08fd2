/*
 * Checks the player-properties document, the zoom timeline inside it and the streaming JSON writer
 * that puts such documents on disk. A document is a tree plus writers keyed by path; text_of runs
 * the two through PrettyJsonStream and written parses the result, so the property tests see what a
 * reader of the file would see. The zoom tests call the level, focus and table functions directly,
 * then hold their streamed form against the whole-value form. The last test goes through
 * write_labelled_json to real files and judges it by the log and the folder.
 */
#include "projects/compat_player.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "projects/compat_files.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"
#include "projects/zoom_segments.hpp"

namespace zolmi::projects {
namespace {

using core::json::Value;

using ::zolmi::test::read_text;

// The flush has to come before the size check: text the stream still holds has not reached the
// callback yet. Once flushed, the stream's own byte count must equal what arrived.
std::string text_of(const Value& tree, const StreamedMembers& streamed = {}) {
    std::string text;
    PrettyJsonStream out([&](std::string_view chunk) { text += chunk; });
    write_streamed(out, tree, streamed);
    out.flush();
    EXPECT_EQ(out.size(), text.size());
    return text;
}

// A streamed document as its file holds it.
Value written(const StreamedDocument& document) {
    return CHECKED_VALUE(core::json::parse(text_of(document.tree, document.streamed)));
}

// Models a recording at 60 frames per second: the default 60 frames give 60 * 1000 / 60 = 1000 ms,
// and 0 frames give 0 ms. The document is written and parsed within the return statement because
// its writers run at that point and read from what was passed in, so the locals here must still be
// alive.
Value props_for(std::uint32_t width, std::uint32_t height, bool webcam_on, const CursorTrack& track = {},
                std::uint64_t frames = 60) {
    static const std::vector<ZoomSegment> no_segments;
    const Value audio = build_audio_manifest(std::nullopt);
    std::optional<recording::WebcamCaptureDto> webcam;
    if (webcam_on) {
        webcam.emplace();
        webcam->enabled = true;
    }
    const std::optional<std::filesystem::path> no_camera;
    return written(build_compat_player_props(
        {"/r/rec.mp4", track, no_segments, frames * 1000 / 60, frames, width, height, 0, 0, 1, audio, webcam, no_camera}));
}

TEST(CompatPlayerProps, SizesOfTheFrameAndTheCamera) {
    struct Case {
        std::uint32_t w, h;
        bool webcam;
        double final_w, final_h, inset, camera;
    };
    // The expected width is 1.2 times the source, brought up to an even number: 1000 gives 1200,
    // while 1001 gives 1201.2 and so 1202. A 0 by 0 source still gets a 2 by 2 frame, with an
    // inset of 18 and a camera 220 wide. With the webcam off the camera width is 0 but the inset
    // is still filled in.
    const Case cases[] = {
        {1920, 1080, true, 2304, 1144, 58, 530},
        {1920, 1080, false, 2304, 1144, 58, 0},
        {0, 0, true, 2, 2, 18, 220},
        {1000, 10, false, 1200, 10, 30, 0},
        {1001, 10, false, 1202, 10, 30, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        const Value props = props_for(c.w, c.h, c.webcam);
        EXPECT_EQ(props["finalWidth"], c.final_w);
        EXPECT_EQ(props["finalHeight"], c.final_h);
        EXPECT_EQ(props["cameraLeft"], c.inset);
        EXPECT_EQ(props["cameraWidth"], c.camera);
        EXPECT_EQ(props["showCamera"], false);  // no camera file
        EXPECT_EQ(props["systemSoundOn"], false);
        EXPECT_EQ(props["muteMic"], true);
        EXPECT_EQ(props["oblaroCompat"]["audioTrackMode"], "none");
    }
}

TEST(CompatPlayerProps, ClickFramesAndAnEmptyRecording) {
    CursorTrack track;
    // At 60 frames per second 10 ms is frame 0.6 and 8 ms is frame 0.48, so the pair shows
    // rounding to the nearest frame, not down. The later click comes first on purpose: the clicks
    // keep the order of the events.
    track.events = {CursorEvent::down(10, 1, 0, 0), CursorEvent::down(8, 1, 0, 0)};
    const Value props = props_for(100, 100, false, track);
    EXPECT_EQ(props["clicks"][0]["frame"], 1);
    EXPECT_EQ(props["clicks"][1]["frame"], 0);
    // With no frames the list of intervals still holds one entry, from 0 to 0, and the click that
    // rounded to frame 1 above is held at frame 0.
    const Value empty = props_for(100, 100, false, track, 0);
    EXPECT_EQ(empty["intervals"], Value::array({Value{{"end", 0}, {"playbackSpeed", 1}, {"start", 0}}}));
    EXPECT_EQ(empty["clicks"][0]["frame"], 0);
    EXPECT_EQ(empty["framesData"], Value::array());
}

TEST(CompatTimeline, ZoomLevelsRampsAndFocus) {
    ZoomSegment s;
    s.start_s = 1;
    s.end_s = 5;
    s.amount = 2;
    // With no ramp set, 0.25 s applies at both ends and lies inside the segment: 1.125 is halfway
    // up and 4.875 halfway down to the end at 5, each giving 1 + (2 - 1) / 2 = 1.5. These times
    // are exact in binary, so plain equality will do.
    const std::vector<ZoomSegment> no_ramp{s};
    EXPECT_EQ(zoom_level_at(no_ramp, 0.5), 1.0);
    EXPECT_EQ(zoom_level_at(no_ramp, 1.125), 1.5);  // half of the 0.25 s ramp
    EXPECT_EQ(zoom_level_at(no_ramp, 1.25), 2.0);
    EXPECT_EQ(zoom_level_at(no_ramp, 3), 2.0);
    EXPECT_EQ(zoom_level_at(no_ramp, 4.875), 1.5);
    s.ramp_s = 2;  // clamped to 0.8
    // Half of the clamped ramp is 0.4 s, so 1.4 must read 1.5; an unclamped 2 s ramp would be only
    // a fifth of the way up. Times such as 1.4 are not exact in binary, hence the tolerant
    // comparison.
    EXPECT_DOUBLE_EQ(zoom_level_at({s}, 1.4), 1.5);
    s.ramp_s = 0.01;  // clamped to 0.08
    EXPECT_DOUBLE_EQ(zoom_level_at({s}, 1.04), 1.5);

    // Between two curve points the focus moves in a straight line: at 2 s it is midway from x 100
    // to 300. Past the last point it stays there until the segment ends, and after the end at 5 s
    // there is no focus at all.
    s.focal_curve = std::vector<FocalCurvePoint>{{1, 100, 100}, {3, 300, 100}};
    EXPECT_EQ(zoom_focus_at({s}, 2), (OutputPoint{200, 100}));
    EXPECT_EQ(zoom_focus_at({s}, 4), (OutputPoint{300, 100}));
    EXPECT_FALSE(zoom_focus_at({s}, 6));
    s.focal_curve.reset();
    s.mode = ZoomMode::manual(7, 8);
    EXPECT_EQ(zoom_focus_at({s}, 2), (OutputPoint{7, 8}));

    EXPECT_EQ(cursor_size_for_type("Text"), 87.36);
    EXPECT_EQ(cursor_size_for_type("textcursor"), 87.36);
    EXPECT_EQ(cursor_size_for_type("pointer"), 105.0);
}

TEST(CompatTimeline, FramesDataFollowsTheZoomAndZoomEntriesClampToTheLastFrame) {
    ZoomSegment s;
    s.start_s = 0;
    s.end_s = 10;  // past the last frame
    s.amount = 2;
    s.ramp_s = 0.8;
    s.mode = ZoomMode::automatic();
    s.focal_curve = std::vector<FocalCurvePoint>{{0, 60, 40}};
    const std::vector<ZoomSegment> segments{s};
    const std::vector<CursorSample> samples{{0, 10, 20, "cursor"}};
    const Value frames = build_frames_data({segments, samples, 50, 50, 0, 120});
    // Frame 60 is at 1 s, past the 0.8 s ramp, so the zoom is the full 2. The first two numbers
    // are the focus offset scaled by it: (50 - 60) * 2 = -20 and (50 - 40) * 2 = 20. Then come the
    // zoom, the pointer at 10, 20 and its size of 105.
    EXPECT_EQ(frames[60], Value::array({-20.0, 20.0, 2.0, 10.0, 20.0, 105.0, 0.0, 0.0, "cursor"}));

    // The segment ends at 10 s, which would be frame 600; the last frame passed here, 119, has to
    // cap both the zoom-out and the final scale entry.
    const Value zooms = build_zoom_timeline(segments, {}, {}, 119, 100, 100);
    ASSERT_EQ(zooms.size(), 1u);
    EXPECT_EQ(zooms[0]["zoomOutStartFrame"], 119);
    EXPECT_EQ(zooms[0]["scales"].back()["frame"], 119);
    EXPECT_FALSE(zooms[0].contains("clickFrame"));
    EXPECT_EQ(zooms[0]["position"][0]["frame"], 48);  // no click: 48 frames after the start
    EXPECT_EQ(zooms[0]["followCursor"], true);

    // Streamed, the same text as the whole values.
    auto streamed = [](const StreamedWriter& write) {
        // An empty path stands for the root, so the writer's output takes the place of the null
        // tree and makes up the whole text.
        return text_of(nullptr, {{{}, write}});
    };
    EXPECT_EQ(streamed([&](PrettyJsonStream& o) { write_frames_data(o, {segments, samples, 50, 50, 0, 120}); }),
              core::json::to_pretty_text(frames));
    const std::vector<ClickPoint> clicks{{0.5, 30, 10, 10}};
    const std::vector<PointerSample> positions{{100, 5, 5}, {900, 50, 50}};
    s.focal_curve.reset();
    // Two entries make the streamed list write a separator between them, and the clicks and
    // positions take it through the branches that the call without them above leaves out.
    const std::vector<ZoomSegment> plain{s, s};
    EXPECT_EQ(streamed([&](PrettyJsonStream& o) { write_zoom_timeline(o, plain, clicks, positions, 119, 100, 100); }),
              core::json::to_pretty_text(build_zoom_timeline(plain, clicks, positions, 119, 100, 100)));
    EXPECT_EQ(streamed([&](PrettyJsonStream& o) { write_zoom_timeline(o, {}, clicks, positions, 119, 100, 100); }),
              "[]");
}

// The streamed text is the text of the whole value: members in key order,
// containers empty or not, values placed at any depth, chunks past 64 KiB.
TEST(PrettyJsonStream, WritesTheTextOfTheWholeValue) {
    // The leaf gathers what is easy to get wrong in text: a newline and a quote in a key, a
    // negative and a fractional number, a non-ASCII letter, a null and an empty object.
    const Value leaf = Value{{"a\n\"b", Value::array({1, -2, 0.5, "\xc3\xa9", nullptr})}, {"e", Value::object()}};
    // The nulls mark the places that the writers below fill; "mid" and "z" are ordinary members on
    // either side of the streamed ones and must keep their place in key order.
    Value tree = {{"big", nullptr}, {"deep", {{"list", nullptr}, {"mid", leaf}, {"z", Value::array()}}},
                  {"empty", nullptr}, {"first", true}};
    const std::uint64_t count = 20'000;
    const StreamedMembers streamed{
        {{"big"}, [&](PrettyJsonStream& o) {
             o.begin_array();
             for (std::uint64_t i = 0; i < count; ++i) o.value(Value::array({i, leaf}));
             o.end_array();
         }},
        {{"deep", "list"}, [&](PrettyJsonStream& o) {
             o.begin_array();
             o.value(leaf);
             o.begin_object();
             o.key("k");
             o.value(leaf);
             o.end_object();
             o.end_array();
         }},
        {{"empty"}, [](PrettyJsonStream& o) {
             o.begin_object();
             o.end_object();
         }},
        {{"missing", "x"}, [](PrettyJsonStream& o) { o.value(1); }}};  // no place in the tree: skipped

    Value whole = tree;
    whole["big"] = Value::array();
    for (std::uint64_t i = 0; i < count; ++i) whole["big"].push_back(Value::array({i, leaf}));
    whole["deep"]["list"] = Value::array({leaf, Value{{"k", leaf}}});
    whole["empty"] = Value::object();
    const std::string expected = core::json::to_pretty_text(whole);
    ASSERT_GT(expected.size(), 256u * 1024u);
    EXPECT_EQ(text_of(tree, streamed), expected);
    // A subtree can be written by itself: streamed_under turns the path deep, list into list, so
    // the writer still finds its place when "deep" is the root.
    EXPECT_EQ(text_of(tree["deep"], streamed_under(streamed, {"deep"})), core::json::to_pretty_text(whole["deep"]));
    EXPECT_EQ(text_of(leaf), core::json::to_pretty_text(leaf));
}

// A streamed file that cannot be finished leaves the file it would replace
// and no temporary file; the log says why and how long the text was.
TEST(CompatFiles, FailedStreamedWritesKeepTheOldFile) {
    test::TempDir dir;
    std::vector<std::string> warnings;
    core::log::set_hook([&](const core::log::Record& record) {
        if (record.level == core::log::Level::warn) warnings.push_back(record.message);
    });
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto kept = dir / "kept.json";
    std::ofstream(kept) << "old";
    const Value tree = {{"frames", nullptr}};
    // Fails after more than one 64 KiB chunk has reached the temporary file.
    write_labelled_json(kept, "broken", tree, {{{"frames"}, [](PrettyJsonStream& o) {
                                                    o.begin_array();
                                                    for (int i = 0; i < 20'000; ++i) o.value(Value::array({i, i}));
                                                    throw std::runtime_error("no more frames");
                                                }}});
    // A folder where the file should go: the rename fails.
    std::filesystem::create_directory(dir / "folder.json");
    std::ofstream(dir / "folder.json" / "inside") << "x";
    const StreamedMembers three{{{"frames"}, [](PrettyJsonStream& o) {
                                     o.begin_array();
                                     for (int i = 0; i < 3; ++i) o.value(i);
                                     o.end_array();
                                 }}};
    write_labelled_json(dir / "folder.json", "in the way", tree, three);
    // The hook refers to the local list of warnings, so it is removed before the assertions, one
    // of which can leave the test early.
    core::log::set_hook(nullptr);

    EXPECT_EQ(read_text(kept), "old");
    EXPECT_EQ(names(), (std::vector<std::string>{"folder.json", "kept.json"}));
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "broken serialize failed: no more frames");
    // This text is 41 bytes long, and the second warning must give that length although the file
    // never got its name.
    const std::string text = "{\n  \"frames\": [\n    0,\n    1,\n    2\n  ]\n}";
    EXPECT_TRUE(warnings[1].starts_with("in the way write failed: ")) << warnings[1];
    EXPECT_TRUE(warnings[1].ends_with(fmt::format("({} bytes -> {})", text.size(), (dir / "folder.json").string())))
        << warnings[1];
    // The same target takes a good write after the failed one, which replaces "old".
    write_labelled_json(kept, "three", tree, three);
    EXPECT_EQ(read_text(kept), text);
}

}  // namespace
}  // namespace zolmi::projects
