// A camera recording end to end: the simulated webcam with background blur,
// through the camera thread, segmentation and compositing, into the encoder
// pump and an MP4 file that ffprobe reads.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "capture/webcam_capture.hpp"
#include "core/process.hpp"
#include "core/thread.hpp"
#include "recording/encoder_pump.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::capture {
namespace {

namespace mf = platform::camera;
using namespace std::chrono_literals;

// Runs the camera thread and the encoder pump against each other and checks the finished file from
// outside. The camera thread answers once on the reply channel and sends its frames over a bounded
// channel, whose receiving end is handed to the pump. The shutdown order matters: the camera is
// stopped and joined, then the pump is told to stop and joined, and after that ffprobe reads the
// file. The app object given to the camera swallows its events and runs main-thread jobs at once
// on the calling thread, so no event loop is needed.
class SilentApp final : public CameraApp {
public:
    core::Status emit(std::string_view, const core::json::OrderedValue&) const override { return {}; }
    core::Status emit_to(std::string_view, std::string_view, const core::json::OrderedValue&) const override {
        return {};
    }
    core::Status run_on_main_thread(std::function<void()> job) const override {
        job();
        return {};
    }
    void hide_native_webcam_preview() const override {}
};

TEST(CameraRecording, BlurredCameraBecomesAnMp4) {
    test::TempDir dir;
    CameraEffectsHost host{[&]() -> core::Result<std::filesystem::path> { return dir / "data"; },
                           [](const core::json::OrderedValue&) -> core::Status { return {}; }};
    // This is the shared store, not one owned by the test, so the effects must be in place before
    // the camera thread is spawned.
    ASSERT_TRUE(camera_effects_store().set(host, {Background::blur, Canvas::ink, Frame::coral, {0, 0, 0}}));
    std::ofstream(dir / "model.onnx") << platform::segmentation::model_file_text({1, 3, 64, 64});

    platform::desktop::Scenario scenario = platform::desktop::Scenario::builtin();
    platform::desktop::Camera webcam;
    webcam.name = "Integrated Webcam";
    webcam.symbolic_link = "cam-1";
    // 30/1 frames per second at 320 x 240, the same size and rate that the encoder is opened with
    // below.
    webcam.modes = {{320, 240, 30, 1, "NV12"}};
    scenario.cameras = {webcam};
    platform::desktop::Desktop desktop(scenario);

    auto [reply_tx, reply_rx] = core::Oneshot<CameraStartReply>::make();
    auto [frames_tx, frames_rx] = core::Channel<CapturedFrame>::bounded(kCameraFrameChannelCapacity);
    CameraThreadConfig config;
    config.app = std::make_shared<SilentApp>();
    config.model_path = dir / "model.onnx";
    config.start_reply = std::make_shared<CameraStartReplySlot>(std::move(reply_tx));
    config.frames_out = std::move(frames_tx);
    config.media = std::make_shared<mf::MediaFoundation>(desktop);  // paced at 30 fps
    config.ml = std::make_shared<platform::segmentation::WindowsMl>();
    // Taken before config is moved into the thread. It is the test's handle on the flag that ends
    // the camera loop.
    auto stop = config.stop;
    // The lambda owns the config and must be mutable, because it moves the config on into
    // camera_thread_main.
    auto thread = core::spawn_thread({.name = "zolmi-camera"},
                                     [c = std::move(config)]() mutable { camera_thread_main(std::move(c)); });
    ASSERT_TRUE(thread);
    // The wait is bounded, so a camera that does not start fails the test instead of hanging it.
    // The next two checks tell "no answer" from "answered with an error".
    auto reply = reply_rx.recv_for(30s);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(*reply) << reply->error();

    const auto path = dir / "camera.mp4";
    auto encoder = recording::open_mp4_encoder(
        path, recording::EncoderSettings{recording::video_bitrate_bps(1080), 320, 240, 30});
    ASSERT_TRUE(encoder) << encoder.error().chain();
    auto clock = std::make_shared<recording::RecordingClock>();
    auto [stop_tx, stop_rx] = core::Oneshot<void>::make();
    recording::EncoderPumpInputs in;
    in.encoder = std::move(*encoder);
    in.recording_id = "camera-e2e";
    in.output_path = path;
    // The recording's origin is the instant the camera reported in its reply, which is also what
    // the polling loop below measures from.
    in.origin = (*reply)->captured_at;
    in.video = std::move(frames_rx);
    in.clock = clock;
    in.video_counters = recording::VideoCounters(clock->now());
    in.mic_activity = std::make_shared<recording::MicActivity>();
    in.stop = std::move(stop_rx);
    // The 1080 limit does not enlarge a small camera: the file is expected to stay at 320 x 240.
    in.output_size = recording::compute_output_size(320, 240, 1080);
    auto pump = recording::spawn_encoder_pump(std::move(in));
    ASSERT_TRUE(pump);

    // Record for a second and a half of real time (the camera is paced).
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);  // polling the recording's length
        // Time counts from the camera's reply, so the time spent opening the encoder and starting
        // the pump is part of the 1.5 seconds.
        if (std::chrono::steady_clock::now() - (*reply)->captured_at > 1500ms) break;
    }
    stop->store(true);
    ASSERT_TRUE(thread->join_for(30s));
    stop_tx.send();
    auto joined = pump->join();
    ASSERT_TRUE(joined);
    // join() succeeding says that the pump thread ended; the inner result says whether the
    // recording itself worked.
    ASSERT_TRUE(*joined) << joined->error().chain();

    core::ProcessCommand ffprobe;
    ffprobe.program = "ffprobe";
    // -count_frames makes ffprobe read through the stream and count, so nb_read_frames reflects
    // the frames really present rather than a number in the header.
    ffprobe.args = {"-v", "error", "-count_frames", "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                    "-of", "json", path.string()};
    auto probed = core::run_process(ffprobe);
    ASSERT_TRUE(probed);
    ASSERT_TRUE(probed->status.success()) << probed->standard_error;
    const auto doc = nlohmann::json::parse(probed->standard_output);
    const auto& video = doc["streams"][0];
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], 320);
    EXPECT_EQ(video["height"], 240);
    // How many frames a second and a half holds depends on the machine's load;
    // every frame the pump took must be in the file.
    const auto entry = recording::lookup_recording_registry_entry("camera-e2e");
    ASSERT_TRUE(entry);
    EXPECT_GE(entry->source_video_frames, 1u);
    // ffprobe prints this count as a JSON string, unlike width and height, so the registry's
    // number is turned into text for the comparison.
    EXPECT_EQ(std::to_string(entry->source_video_frames), video["nb_read_frames"].get<std::string>());

    // The shared store outlives this test, so the default effects are put back while the temporary
    // folder still exists.
    ASSERT_TRUE(camera_effects_store().set(host, {}));
}

}  // namespace
}  // namespace zolmi::capture
