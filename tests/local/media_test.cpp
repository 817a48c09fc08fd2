// The media operations on real files made by the project's encoder, checked
// with ffprobe, and the JSON entry point around them.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "local/local_fixture.hpp"
#include "local/local_media.hpp"
#include "local/local_ops.hpp"
#include "support/manual_clock.hpp"
#include "support/outside_playlist.hpp"

namespace zolmi::local::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The two recordings are encoded once and shared by the whole suite, since encoding is the slow
// part. Tests also write their results into this folder, so each needs file names of its own. No
// test may create "cancelled" here: the others pass that path as a cancel marker that is absent.
class MediaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new zolmi::test::TempDir();
        // At the default 10 fps this is 60 frames, the last at 5.9 s; the frame tests rely on
        // that.
        make_recording(*dir_ / "with-sound.mp4", {.seconds = 6.0});
        make_recording(*dir_ / "silent.mp4", {.seconds = 2.0, .audio = false});
    }
    static void TearDownTestSuite() { delete dir_; }
    static fs::path path(const char* name) { return *dir_ / name; }
    static zolmi::test::TempDir* dir_;
};
zolmi::test::TempDir* MediaTest::dir_ = nullptr;

// The source has two channels, so a single channel at 16000 Hz shows that the sound was mixed down
// and not just copied.
TEST_F(MediaTest, AudioCopyIsSmallMonoAac) {
    const fs::path out = path("copy.m4a");
    auto copy = extract_transcription_audio(path("with-sound.mp4"), out, path("cancelled"));
    ASSERT_TRUE(copy) << copy.error().chain();
    // Two layers: the outer result tells whether the operation worked, the inner optional whether
    // the video had any sound.
    ASSERT_TRUE(copy->has_value());
    EXPECT_NEAR((*copy)->duration_seconds, 6.0, 0.1);
    EXPECT_EQ((*copy)->bytes, fs::file_size(out));
    json probed = probe(out);
    ASSERT_FALSE(probed.is_null());
    ASSERT_EQ(probed["streams"].size(), 1u);
    EXPECT_EQ(probed["streams"][0]["codec_name"], "aac");
    EXPECT_EQ(probed["streams"][0]["sample_rate"], "16000");
    EXPECT_EQ(probed["streams"][0]["channels"], 1);
    // The tolerance leaves room for whole AAC frames: 1024 samples at 16000 Hz last 64 ms, so the
    // length need not come out at exactly 6 s.
    EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), 6.0, 0.15);
}

// Output names are taken in advance by links to a file that must survive. Writing through either
// link would replace its text, so the test wants the link itself gone and a real file in its
// place.
TEST_F(MediaTest, AudioCopyAndFramesNeverWriteThroughPlantedLinks) {
    const fs::path recording = path("planted");
    fs::create_directories(recording / "audio");
    fs::create_directories(recording / "frames");
    const fs::path victim = path("victim.txt");
    { std::ofstream(victim) << "precious"; }
    fs::create_symlink(victim, recording / "audio" / "recording.m4a");
    fs::create_symlink(victim, recording / "frames" / "000000001000.jpg");

    auto copy = extract_transcription_audio(path("with-sound.mp4"), recording / "audio" / "recording.m4a",
                                            path("cancelled"));
    ASSERT_TRUE(copy) << copy.error().chain();
    EXPECT_FALSE(fs::is_symlink(recording / "audio" / "recording.m4a"));
    // A readable result rules out that the link was merely removed and nothing written.
    EXPECT_FALSE(probe(recording / "audio" / "recording.m4a").is_null());

    auto outcomes = extract_jpeg_frames(path("with-sound.mp4"), {{1.0, recording / "frames" / "000000001000.jpg"}},
                                        path("cancelled"));
    ASSERT_TRUE(outcomes) << outcomes.error().chain();
    ASSERT_TRUE(std::holds_alternative<double>(outcomes->at(0))) << std::get<std::string>(outcomes->at(0));
    EXPECT_FALSE(fs::is_symlink(recording / "frames" / "000000001000.jpg"));
    // Both links lead to the same file, so this one check after both operations covers the sound
    // and the frame.
    EXPECT_EQ(zolmi::test::read_text(victim), "precious");

    // "frames" itself a link to another folder: refused, nothing written there.
    fs::remove_all(recording / "frames");
    fs::create_directory_symlink(path("frames-elsewhere"), recording / "frames");
    // The target must exist; otherwise the frame could fail merely because the folder is missing,
    // and the refusal would prove nothing.
    fs::create_directories(path("frames-elsewhere"));
    auto refused = extract_jpeg_frames(path("with-sound.mp4"), {{1.0, recording / "frames" / "x.jpg"}}, path("cancelled"));
    // The call as a whole succeeds and the refusal sits in the slot of the request, as text in
    // place of a time.
    ASSERT_TRUE(refused);
    EXPECT_TRUE(std::holds_alternative<std::string>(refused->at(0)));
    EXPECT_TRUE(fs::is_empty(path("frames-elsewhere")));
}

TEST_F(MediaTest, AudioCopyOfASilentVideoIsNoAudioAndNoFile) {
    auto copy = extract_transcription_audio(path("silent.mp4"), path("none.m4a"), path("cancelled"));
    // A video without sound is a success with an empty optional, not an error, and leaves no
    // output behind.
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->has_value());
    EXPECT_FALSE(fs::exists(path("none.m4a")));
}

TEST_F(MediaTest, AudioCopyStopsAtTheCancelMarker) {
    // A folder of its own, because the marker created here must not appear in the shared one. The
    // small picture keeps encoding 120 frames cheap.
    zolmi::test::TempDir dir;
    make_recording(dir / "long.mp4", {.seconds = 12.0, .width = 64, .height = 48});
    // The temporary stream closes at the end of this statement, so the marker is complete on disk
    // before the call.
    std::ofstream(dir / "cancelled") << "cancelled";
    auto copy = extract_transcription_audio(dir / "long.mp4", dir / "a.m4a", dir / "cancelled");
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().to_string(), "Local transcription cancelled.");
}

TEST_F(MediaTest, FramesAreWorkedInTimeOrderAndAnsweredInRequestOrder) {
    const fs::path out = path("frames");
    fs::create_directories(out);
    // Deliberately out of order, with one time before the start and two beyond the end, so that
    // answers given in working order would land in the wrong slots.
    std::vector<FrameRequest> requests = {
        {5.0, out / "a.jpg"}, {1.0, out / "b.jpg"}, {5.5, out / "c.jpg"}, {-3.0, out / "d.jpg"},
        {60.0, out / "e.jpg"}, {61.0, out / "f.jpg"},  // past the end: the last frame, twice
    };
    auto outcomes = extract_jpeg_frames(path("with-sound.mp4"), requests, path("cancelled"));
    ASSERT_TRUE(outcomes) << outcomes.error().chain();
    ASSERT_EQ(outcomes->size(), requests.size());
    std::vector<double> times;
    for (const auto& outcome : *outcomes) {
        ASSERT_TRUE(std::holds_alternative<double>(outcome)) << std::get<std::string>(outcome);
        times.push_back(std::get<double>(outcome));
    }
    // Frames are 0.1 s apart, so 0.11 accepts the frame next to the requested time and no more
    // than that.
    EXPECT_NEAR(times[0], 5.0, 0.11);
    EXPECT_NEAR(times[1], 1.0, 0.11);
    EXPECT_NEAR(times[2], 5.5, 0.11);
    // A negative time is answered with the start of the video.
    EXPECT_NEAR(times[3], 0.0, 0.11);
    // Frame 59 of 60 at 10 fps is at 5.9 s, the nearest there is to 60 s.
    EXPECT_NEAR(times[4], 5.9, 0.15);
    EXPECT_EQ(times[5], times[4]) << "a drained decoder still answers its last frame";
    for (const char* name : {"a.jpg", "b.jpg", "e.jpg", "f.jpg"}) {
        json probed = probe(out / name);
        ASSERT_FALSE(probed.is_null()) << name;
        EXPECT_EQ(probed["streams"][0]["codec_name"], "mjpeg");
        // At 320x240 the picture is under the size limit and even on both sides, so it keeps its
        // size.
        EXPECT_EQ(probed["streams"][0]["width"], 320);
        EXPECT_EQ(probed["streams"][0]["height"], 240);
    }
}

TEST_F(MediaTest, CancelMarkerAndUnusableInputs) {
    // A clock that never moves never runs out of budget.
    zolmi::test::ManualClock clock;
    auto outcomes = extract_jpeg_frames(path("with-sound.mp4"), {{1.0, path("x.jpg")}}, path("cancelled"), clock);
    ASSERT_TRUE(outcomes);
    EXPECT_TRUE(std::holds_alternative<double>(outcomes->at(0)));
    std::ofstream(path("stop")) << "cancelled";
    // Unlike the sound copy, which fails as a whole, cancelled frame extraction succeeds and
    // reports the cancellation once per request.
    auto stopped = extract_jpeg_frames(path("with-sound.mp4"), {{1.0, path("y.jpg")}, {2.0, path("z.jpg")}}, path("stop"));
    ASSERT_TRUE(stopped);
    // `std::get` throws if the slot holds a time, so a frame that was extracted after all fails
    // the test too.
    for (const auto& outcome : *stopped) EXPECT_EQ(std::get<std::string>(outcome), "Local frame extraction cancelled.");
    EXPECT_FALSE(fs::exists(path("y.jpg")));
    auto none = extract_jpeg_frames(path("missing.mp4"), {}, path("cancelled"));
    ASSERT_TRUE(none) << "no requests: the video is not opened";
    EXPECT_TRUE(none->empty());
    // With one request the same missing file has to be opened, and now the whole call fails
    // instead of a single slot.
    auto missing = extract_jpeg_frames(path("missing.mp4"), {{1.0, path("w.jpg")}}, path("cancelled"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "open " + path("missing.mp4").string());
    // Produces a valid file with sound alone, which opens well and so gets as far as the check for
    // a video track.
    ASSERT_TRUE(extract_transcription_audio(path("with-sound.mp4"), path("sound-only.m4a"), path("cancelled")));
    auto no_video = extract_jpeg_frames(path("sound-only.m4a"), {{0.0, path("v.jpg")}}, path("cancelled"));
    ASSERT_FALSE(no_video);
    EXPECT_EQ(no_video.error().to_string(), "Recording has no video track.");
}

// The video is opened beneath its folder as a regular file and read through
// that descriptor: a video that is a link, a recording folder that is a
// link, or a FIFO (which would block the open for ever) is refused, and
// nothing is written where the link points.
TEST_F(MediaTest, TheVideoIsNeverReachedThroughALinkOrAFifo) {
    const fs::path real = path("real");
    fs::create_directories(real);
    fs::copy_file(path("with-sound.mp4"), real / "recording.mp4");
    fs::create_directories(path("linked-video"));
    fs::create_symlink(real / "recording.mp4", path("linked-video") / "recording.mp4");
    fs::create_directory_symlink(real, path("linked-folder"));
    fs::create_directories(path("fifo"));
    // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the
    // test rather than fail it.
    ASSERT_EQ(::mkfifo((path("fifo") / "recording.mp4").c_str(), 0600), 0);

    // The real file must be readable first, or the refusals below could have some other cause.
    auto probed = probe_duration_seconds(real / "recording.mp4");
    ASSERT_TRUE(probed) << probed.error().chain();
    EXPECT_NEAR(*probed, 6.0, 0.1);
    for (const char* folder : {"linked-video", "linked-folder", "fifo"}) {
        SCOPED_TRACE(folder);
        const fs::path video = path(folder) / "recording.mp4";
        auto seconds = probe_duration_seconds(video);
        ASSERT_FALSE(seconds);
        EXPECT_EQ(seconds.error().to_string(), "open " + video.string());
        // For "linked-folder" these outputs would land inside `real`, which is what the listing at
        // the end looks for.
        EXPECT_FALSE(extract_transcription_audio(video, path(folder) / "audio" / "recording.m4a", path("cancelled")));
        EXPECT_FALSE(extract_jpeg_frames(video, {{1.0, path(folder) / "frames" / "a.jpg"}}, path("cancelled")));
    }
    std::vector<std::string> left;
    // The walk also reports folders, so even an empty "audio" or "frames" made through the link
    // would show up.
    for (const auto& entry : fs::recursive_directory_iterator(real)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"recording.mp4"});
}

// The video is read as our own MP4 only: a playlist saved under its name,
// naming a file outside the store, is refused by every reader, which neither
// opens the outside file nor writes anything from it.
TEST_F(MediaTest, APlaylistSavedAsTheVideoOpensNothingOutsideTheStore) {
    const fs::path folder = path("playlist");
    const fs::path video = folder / "recording.mp4";
    zolmi::test::OutsidePlaylist playlist(video, path("elsewhere"));
    // If the setup failed, the refusals below would mean nothing, so the test stops here.
    ASSERT_TRUE(playlist.ok()) << playlist.failure();

    auto seconds = probe_duration_seconds(video);
    // The value is read just when the expectation fails, which is when there is one.
    EXPECT_FALSE(seconds) << *seconds;
    auto copy = extract_transcription_audio(video, folder / "audio" / "recording.m4a", path("cancelled"));
    EXPECT_FALSE(copy);
    auto frames = extract_jpeg_frames(video, {{0.5, folder / "frames" / "000000000500.jpg"}}, path("cancelled"));
    EXPECT_FALSE(frames);
    // Asked after all three readers have run, so it answers for each of them.
    EXPECT_FALSE(playlist.outside_opened());
    EXPECT_FALSE(fs::exists(folder / "audio" / "recording.m4a"));
    EXPECT_FALSE(fs::exists(folder / "frames" / "000000000500.jpg"));

    // The same folder with our own MP4 in place reads as before.
    fs::copy_file(path("with-sound.mp4"), video, fs::copy_options::overwrite_existing);
    // Same path, different content: success here shows that the earlier refusals were due to what
    // the file held and not to where it lay.
    auto probed = probe_duration_seconds(video);
    ASSERT_TRUE(probed) << probed.error().chain();
    EXPECT_NEAR(*probed, 6.0, 0.1);
}

TEST(JpegSize, LongSideAtMost1920EvenAndAtLeastTwo) {
    struct Case {
        int w, h;
        std::uint32_t want_w, want_h;
    };
    // 3840x2160 is halved. 1921x1081 shrinks by 1920/1921, which gives 1080.4 and so 1080.
    // 1280x721 needs no scaling but loses a row to become even. In 1080x1920 the height is the
    // long side and just fits. Sizes of 1 and 0 are raised to 2, so the encoder is not handed an
    // empty picture.
    for (const Case& c : std::vector<Case>{{3840, 2160, 1920, 1080}, {1921, 1081, 1920, 1080}, {1280, 721, 1280, 720},
                                           {1, 1, 2, 2}, {1080, 1920, 1080, 1920}, {0, 0, 2, 2}}) {
        EXPECT_EQ(jpeg_output_size(c.w, c.h), std::make_pair(c.want_w, c.want_h)) << c.w << "x" << c.h;
    }
}

TEST_F(MediaTest, DurationProbe) {
    auto seconds = probe_duration_seconds(path("with-sound.mp4"));
    ASSERT_TRUE(seconds);
    EXPECT_NEAR(*seconds, 6.0, 0.1);
    auto missing = probe_duration_seconds(path("missing.mp4"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "open " + path("missing.mp4").string());
}

// The cases share one desktop and one thread and run in the order listed, so the background mode
// set by one is still in force for the next. Names are case-sensitive, and an `op` that is absent
// or not a string is reported like an empty name.
TEST(LocalOps, RequestsAndAnswers) {
    platform::desktop::Desktop desktop;
    struct Case {
        json request;
        std::string answer_or_failure;
    };
    for (const Case& c : std::vector<Case>{
             {{{"op", "check"}, {"authorize", true}}, R"({"locale":"","onDevice":false})"},
             {{{"op", "frames"}}, R"({"frames":[]})"},
             {{{"op", "Trash"}}, "Unknown local operation: Trash"},
             {json::object(), "Unknown local operation: "},
             {{{"op", 7}}, "Unknown local operation: "},
             {{{"op", "background"}}, "{}"},
             {{{"op", "background"}}, "{}"},  // already in background mode: still {}
             {{{"op", "foreground"}}, "{}"},
         }) {
        auto answer = run_local_op(desktop, c.request);
        // Success and failure are compared as text in one column; an answer that fails when it
        // should succeed shows its message here.
        EXPECT_EQ(answer ? core::json::to_text(*answer) : answer.error().to_string(), c.answer_or_failure)
            << c.request.dump();
    }
    auto journal = desktop.thread_modes().journal();
    // The journal shows what the answers hide: the second background request failed in the system
    // although its caller got the same answer as the first.
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_TRUE(journal[0].succeeded);
    EXPECT_FALSE(journal[1].succeeded) << "the second background request is refused by the system";
    // Background mode belongs to the thread, so the last case has to bring this very thread back.
    EXPECT_FALSE(desktop.thread_modes().current_thread_in_background());
}

TEST(LocalOps, TrashMovesTheFolderOrSaysWhyNot) {
    zolmi::test::TempDir dir;
    platform::desktop::Scenario scenario = platform::desktop::Scenario::builtin();
    scenario.trash_folder = dir / "bin";
    platform::desktop::Desktop desktop(scenario);
    fs::create_directories(dir / "rec");
    std::ofstream(dir / "rec" / "status.json") << "{}";
    auto moved = run_local_op(desktop, {{"op", "trash"}, {"directory", (dir / "rec").string()}});
    ASSERT_TRUE(moved) << moved.error().chain();
    EXPECT_EQ(core::json::to_text(*moved), "{}");
    // The folder arrives whole and under its own name, with its content.
    EXPECT_TRUE(fs::exists(dir / "bin" / "rec" / "status.json"));
    fs::create_directories(dir / "other");
    // From here on the desktop refuses to recycle, so a second folder is needed: the first has
    // already gone.
    desktop.fail_recycle(true);
    auto refused = run_local_op(desktop, {{"op", "trash"}, {"directory", (dir / "other").string()}});
    ASSERT_FALSE(refused);
    // The message joins the operation's own wording with the reason and code given by the system,
    // so both reach the user.
    EXPECT_EQ(refused.error().to_string(),
              "Could not move the recording to the Recycle Bin: The Recycle Bin refused the operation (code 0x78)");
}

TEST_F(MediaTest, FramesOperationAnswersOneResultPerRequest) {
    platform::desktop::Desktop desktop;
    // Laid out as a recording folder is ("<folder>/frames/<name>.jpg"), so
    // the frame is written beneath this test's own folder.
    const fs::path frames = path("op") / "frames";
    fs::create_directories(frames);
    // The first request leaves out the time and the second cannot be saved. One bad request must
    // not spoil its neighbour or the operation.
    json request = {{"op", "frames"},
                    {"video", path("with-sound.mp4").string()},
                    {"cancel", path("cancelled").string()},
                    {"frames", json::array({{{"output", (frames / "op0.jpg").string()}}, {{"seconds", 2.5}, {"output", ""}}})}};
    auto answer = run_local_op(desktop, request);
    ASSERT_TRUE(answer) << answer.error().chain();
    const json& answered = (*answer)["frames"];
    // Results are matched to requests by position, so a failed request still takes up its place.
    ASSERT_EQ(answered.size(), 2u);
    ASSERT_TRUE(answered[0].contains("seconds")) << answered.dump();
    EXPECT_NEAR(answered[0]["seconds"].get<double>(), 0.0, 0.11) << "a request with only an output asks for 0 s";
    EXPECT_TRUE(fs::is_regular_file(frames / "op0.jpg"));
    // Compared as a whole object: a failed entry has the error text and no `seconds` beside it.
    EXPECT_EQ(answered[1], (json{{"error", "Could not save local frame."}}));
}

}  // namespace
}  // namespace zolmi::local::test
