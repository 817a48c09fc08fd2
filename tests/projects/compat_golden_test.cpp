// The exact bytes of the four Oblaro-compatible files of a short, busy
// recording: a viewport change, every kind of event, three kinds of zoom
// segment (one running past the last frame), a camera and both sound sources.
// The expected files live in golden/; the folder is shown as <dir> and file
// times as 0 there.

#include "projects/compat_document.hpp"

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "core/json_partial.hpp"
#include "projects/compat_files.hpp"
#include "projects/studio_files.hpp"
#include "support/checked.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::projects {
namespace {

using ::zolmi::test::read_text;

std::string normalised(std::string text, const std::string& folder) {
    for (std::size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at)) {
        text.replace(at, folder.size(), "<dir>");
    }
    return std::regex_replace(text, std::regex(R"("modifiedEpochMs": \d+)"), R"("modifiedEpochMs": 0)");
}

CursorTrack busy_track() {
    CursorTrack track;
    CursorEvent text_move = CursorEvent::move(60, 500, 300, "Text");
    CursorEvent unnamed = CursorEvent::move(130, 640, 360, std::nullopt);
    CursorEvent placed = CursorEvent::down(70, 1, 505, 305);
    placed.render_x = 611.5;
    placed.render_y = 333.25;
    track.events = {CursorEvent::move(0, 400, 250),
                    CursorEvent::move(30, 450, 275),
                    text_move,
                    placed,
                    CursorEvent::up(95, 1, 505, 305),
                    CursorEvent::scroll(100, 510, 310, 0, -120),
                    CursorEvent::key_down(110, kKeyShift),
                    CursorEvent::key_up(120, kKeyShift),
                    CursorEvent::annotation(125, true),
                    unnamed,
                    CursorEvent::down(150, 2, 700, 400, "pointer"),
                    CursorEvent::move(25, 420, 260)};  // out of order: sorted by time
    track.capture = CaptureViewport::area(100, 50, 1280, 720, 1920, 1080);
    track.capture->screen_width = 2560;
    track.capture->screen_height = 1440;
    track.capture_timeline = {{90, CaptureViewport::area(0, 0, 1280, 720, 1920, 1080)}};
    recording::CaptureSourceMetadataDto source;
    source.source_tab = recording::RecordingSourceTab::Window;
    source.source = recording::CaptureSourceDto{recording::CaptureSourceDto::Window{7}};
    source.window_app_name = "editor \"x\".exe";
    source.window_title = "Notes \xc3\xa9t\xc3\xa9";
    track.capture_source = source;
    return track;
}

std::vector<ZoomSegment> three_segments() {
    ZoomSegment followed;
    followed.start_s = 0.02;
    followed.end_s = 0.1;
    followed.amount = 2.0;
    followed.ramp_s = 0.05;
    followed.focal_curve = std::vector<FocalCurvePoint>{{0.02, 600, 300}, {0.06, 700, 350}, {0.1, 720, 360}};
    ZoomSegment fixed;
    fixed.start_s = 0.11;
    fixed.end_s = 0.14;
    fixed.amount = 1.5;
    fixed.mode = ZoomMode::manual(900.5, 500.25);
    ZoomSegment past_the_end;
    past_the_end.start_s = 0.15;
    past_the_end.end_s = 3.0;
    past_the_end.amount = 2.25;
    past_the_end.ramp_s = 2;
    return {followed, fixed, past_the_end};
}

// The files of a recording named "take" in `dir`.
CompatPaths take_paths(const test::TempDir& dir) {
    return {dir / "take.mp4",          dir / "take.cursor.json",      dir / "take.zoom.json",
            dir / "take.input-events.json", dir / "take.oblaro-project.json",
            dir / "take.record-info.json",  dir / "take.player-props.json", dir / "take.oblaro.json"};
}

TEST(CompatGoldenFiles, BusyShortRecordingGivesTheseBytes) {
    test::TempDir dir;
    const CompatPaths paths = take_paths(dir);
    std::ofstream(paths.recording, std::ios::binary) << "0123456789";
    std::ofstream(paths.cursor, std::ios::binary) << "{}";
    std::ofstream(paths.input_events, std::ios::binary) << "[]";
    const std::filesystem::path camera = dir / "take.camera.webm";
    std::ofstream(camera, std::ios::binary) << "webm";

    const CursorTrack track = busy_track();
    const std::vector<ZoomSegment> segments = three_segments();
    const std::optional<recording::CaptureSourceMetadataDto> no_source;  // the track's own is used
    recording::AudioOptionsDto audio_options;
    audio_options.mic_device_id = "mic \"1\"";
    const std::optional<recording::AudioOptionsDto> audio = audio_options;
    recording::WebcamCaptureDto webcam_options;
    webcam_options.enabled = true;
    webcam_options.layout = recording::WebcamLayoutDto::Left;
    const std::optional<recording::WebcamCaptureDto> webcam = webcam_options;
    const std::optional<std::filesystem::path> camera_path = camera;
    const test::ManualClock clock{core::Instant{}, core::SystemTime{std::chrono::milliseconds(1'700'000'000'000)}};
    // 170 ms: eleven frames.
    write_compat_project(paths, {track, segments, 170, no_source, audio, webcam, camera_path}, clock);

    const std::filesystem::path golden = std::filesystem::path(ZOLMI_PROJECTS_GOLDEN_DIR);
    for (const char* suffix : {".record-info.json", ".player-props.json", ".oblaro-project.json", ".oblaro.json"}) {
        SCOPED_TRACE(suffix);
        const std::string expected = read_text(golden / (std::string("take") + suffix));
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(normalised(read_text(dir / (std::string("take") + suffix)), dir.path().string()), expected);
    }
}

// The compat document is written only when the studio's reader, with the
// same cap, takes it back: one exactly at its cap is written and read back,
// one a byte past it is not written and leaves the file there as it was.
TEST(CompatGoldenFiles, ADocumentIsWrittenOnlyWithinTheCapItIsReadWith) {
    test::TempDir dir;
    const CompatPaths paths = take_paths(dir);
    std::ofstream(paths.recording, std::ios::binary) << "0123456789";
    const CursorTrack track = busy_track();
    const std::vector<ZoomSegment> segments = three_segments();
    const std::optional<recording::CaptureSourceMetadataDto> no_source;
    const std::optional<recording::AudioOptionsDto> audio;
    const std::optional<recording::WebcamCaptureDto> webcam;
    const std::optional<std::filesystem::path> camera_path;
    const test::ManualClock clock{core::Instant{}, core::SystemTime{std::chrono::milliseconds(1'700'000'000'000)}};
    // A minute: 3600 frames of pointer samples and player properties.
    const StreamedDocument document =
        build_compat_document(paths, {track, segments, 60'000, no_source, audio, webcam, camera_path}, clock);
    const auto folder = CHECKED_VALUE(core::ConfinedDir::open(dir.path()));

    write_labelled_json(dir / "whole.json", "compat", document.tree, document.streamed);
    const std::string whole = read_text(dir / "whole.json");
    ASSERT_GT(whole.size(), 1'000'000u);
    const std::uint64_t cap = whole.size();

    write_labelled_json(dir / "at-cap.json", "compat", document.tree, document.streamed, &folder, cap);
    EXPECT_EQ(read_text(dir / "at-cap.json"), whole);
    const auto read_back = read_studio_json_text(folder, dir / "at-cap.json", cap);
    ASSERT_TRUE(read_back);
    EXPECT_TRUE(core::json::is_text_node(*read_back));
    EXPECT_EQ(core::json::to_text(*read_back), core::json::to_text(CHECKED_VALUE(core::json::parse(whole))));

    write_labelled_json(dir / "past-cap.json", "compat", document.tree, document.streamed, &folder, cap - 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "past-cap.json"));
    std::ofstream(dir / "kept.json", std::ios::binary) << R"({"earlier":true})";
    write_labelled_json(dir / "kept.json", "compat", document.tree, document.streamed, &folder, cap - 1);
    EXPECT_EQ(read_text(dir / "kept.json"), R"({"earlier":true})");
    // Nothing left behind by the refused writes.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 4u);
}

// Every way of reading a companion counts one budget of values and tree
// bytes. The program's own compat document must fit it at any length up to
// the document's cap: a pointer that never moves gives the densest document
// (the shortest numbers), here ten minutes of it against the budget scaled
// down to its size.
TEST(CompatGoldenFiles, TheProgramsOwnDocumentFitsTheReadersBudgetUpToItsCap) {
    test::TempDir dir;
    const CompatPaths paths = take_paths(dir);
    std::ofstream(paths.recording, std::ios::binary) << "0123456789";
    CursorTrack track;
    track.events = {CursorEvent::move(0, 0, 0)};
    // The document is written as it streams: what it reads from stays alive.
    const std::vector<ZoomSegment> segments;
    const std::optional<recording::CaptureSourceMetadataDto> no_source;
    const std::optional<recording::AudioOptionsDto> audio;
    const std::optional<recording::WebcamCaptureDto> webcam;
    const std::optional<std::filesystem::path> camera_path;
    const test::ManualClock clock{core::Instant{}, core::SystemTime{std::chrono::milliseconds(1'700'000'000'000)}};
    const StreamedDocument document = build_compat_document(
        paths, {track, segments, 600'000, no_source, audio, webcam, camera_path}, clock);
    write_labelled_json(dir / "whole.json", "compat", document.tree, document.streamed);
    const std::string whole = read_text(dir / "whole.json");
    const long double share = static_cast<long double>(whole.size()) / kMaxStudioOblaroBytes;
    const core::json::Budget scaled{
        static_cast<std::size_t>(kStudioCompanionBudget.max_nodes * share),
        static_cast<std::size_t>(kStudioCompanionBudget.max_bytes * share)};
    const auto parsed = core::json::parse(whole, scaled);
    EXPECT_TRUE(parsed) << parsed.error().chain();
}

}  // namespace
}  // namespace zolmi::projects
