// The video path end to end: a capture session on the simulated desktop,
// the simulated microphone and the encoder pump, into an MP4 file that
// ffprobe reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "capture/audio_capture.hpp"
#include "capture/capture_target.hpp"
#include "capture/screen_capture.hpp"
#include "core/timer.hpp"
#include "media_probe.hpp"
#include "platform/audio/audio_host.hpp"
#include "platform/capture/screen_capture.hpp"
#include "recording/encoder_pump.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::recording {
namespace {

using namespace std::chrono_literals;

TEST(PumpFromDesktop, CaptureAndSoundBecomeAnMp4WithBothStreams) {
    platform::desktop::Scenario scenario;
    platform::desktop::Monitor monitor;
    monitor.device_name = "\\\\.\\DISPLAY1";
    monitor.bounds = {0, 0, 320, 240};
    monitor.primary = true;
    scenario.monitors.push_back(monitor);
    platform::desktop::DesktopWindow window;
    window.title = "Editor";
    window.app_name = "editor.exe";
    window.process_id = 4100;
    window.rect = {40, 30, 200, 120};
    scenario.windows.push_back(window);
    platform::desktop::Desktop desktop(scenario);
    platform::capture::CaptureHost host(desktop, {.row_padding_bytes = 64});
    const auto handle = desktop.monitors().front().handle;
    host.set_refresh_rate(handle, 30);

    // The start of a recording: support, target, output size, capture, first frame.
    ASSERT_TRUE(capture::ensure_screen_capture_supported(host));
    const OutputSize size = compute_output_size(320, 240, 1080);
    auto [frame_tx, frame_rx] = core::Channel<capture::CapturedFrame>::bounded(capture::kScreenFrameChannelCapacity);
    auto anchor = std::make_shared<capture::FrameAnchor>();
    auto started = capture::start_screen_capture(
        host, {handle, capture::cursor_setting_for_capture(host), capture::border_setting_for_capture(host, false)},
        std::move(frame_tx), anchor);
    ASSERT_TRUE(started) << started.error().chain();
    auto stop_capture = capture::stop_screen_capture(std::move(*started));
    auto first = capture::wait_for_first_frame(*anchor, 5s);
    ASSERT_TRUE(first);

    zolmi::test::TempDir dir;
    const auto path = dir / "recording.mp4";
    auto encoder = open_mp4_encoder(path, EncoderSettings{video_bitrate_bps(1080), size.width, size.height, 30});
    ASSERT_TRUE(encoder) << encoder.error().chain();
    (*encoder)->set_silent_prefill(true);

    auto clock = std::make_shared<RecordingClock>();
    // The simulated microphone, captured as a recording captures it.
    auto audio_host = platform::audio::AudioHost::create(platform::audio::HostSpec::builtin());
    const auto mic_started_at = std::chrono::steady_clock::now();
    auto mic = capture::start_mic_capture(*audio_host, std::nullopt);
    ASSERT_TRUE(mic) << mic.error().chain();
    auto [stop_tx, stop_rx] = core::Oneshot<void>::make();
    EncoderPumpInputs in;
    in.encoder = std::move(*encoder);
    in.recording_id = "desktop-e2e";
    in.output_path = path;
    in.origin = *first;
    in.video = std::move(frame_rx);
    in.clock = clock;
    in.video_counters = VideoCounters(clock->now());
    const auto mic_activity = std::make_shared<MicActivity>();
    in.mic_activity = mic_activity;
    in.mic = std::move(mic->chunks);
    in.stop = std::move(stop_rx);
    in.output_size = size;
    in.noise_reduction = true;
    in.include_mic = true;
    in.mic_started = true;
    auto pump = spawn_encoder_pump(std::move(in));
    ASSERT_TRUE(pump);
    // Sound recorded before the recording's first frame (the newest frame
    // queued while it set up) is not part of it: at most the 10 ms buffers
    // recorded between the microphone's start and the pump taking that frame.
    const auto first_deadline = std::chrono::steady_clock::now() + 60s;
    while (!mic_activity->started.load() && std::chrono::steady_clock::now() < first_deadline) {
        std::this_thread::sleep_for(1ms);  // polling the pump's first frame
    }
    ASSERT_TRUE(mic_activity->started.load());
    const auto before_first_frame = std::chrono::steady_clock::now() - mic_started_at;
    const std::uint64_t recorded_before_first_frame = static_cast<std::uint64_t>(before_first_frame / 10ms) + 1;

    // Record until the capture has delivered 45 more frames (1.5 s at 30 Hz)
    // and the microphone 100 buffers (1 s): on a starved machine the setup
    // above may take longer than that by itself.
    const auto frames_at_start = host.sessions().front().frames_delivered;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((host.sessions().front().frames_delivered < frames_at_start + 45 || mic->chunk_counter->load() < 100) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);  // polling the sources' counts
    }
    const auto chunk_counter = mic->chunk_counter;

    // The stop: video source, then the microphone, then the pump's signal.
    stop_capture();
    capture::stop_mic_capture(std::move(*mic));
    const std::uint64_t mic_delivered = chunk_counter->load();
    ASSERT_GE(mic_delivered, 100u) << "the microphone delivered too little within a minute";
    stop_tx.send();
    auto joined = pump->join();
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << joined->error().chain();
    EXPECT_EQ(**joined, std::filesystem::file_size(path));

    const auto probed = test::probe(path);
    const auto video = test::stream_of(probed, "video");
    const auto audio = test::stream_of(probed, "audio");
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], 320);
    EXPECT_EQ(video["height"], 240);
    EXPECT_EQ(audio["codec_name"], "aac");
    const double video_seconds = std::stod(video["duration"].get<std::string>());
    const double audio_seconds = std::stod(audio["duration"].get<std::string>());

    // Under load the bounded frame channel drops frames, as it is meant to, so
    // the figures are checked against the pump's own counts, not the clock:
    // every frame the pump took is in the file, stamped with its capture time
    // (so the frames span at least their count at the capture's 30 Hz, less
    // the capture's jitter). The sound holds the microphone's buffers (10 ms
    // each), where a late buffer may have been replaced by the silence that
    // keeps the video flowing, and runs past neither source.
    const auto entry = lookup_recording_registry_entry("desktop-e2e");
    ASSERT_TRUE(entry);
    const auto delivered = host.sessions().front().frames_delivered;
    EXPECT_GE(entry->source_video_frames, 1u);
    EXPECT_LE(entry->source_video_frames, delivered);
    EXPECT_EQ(std::to_string(entry->source_video_frames), video["nb_read_frames"].get<std::string>());
    EXPECT_GE(video_seconds, static_cast<double>(entry->source_video_frames - 1) / 30.0 * 0.8);
    // Every buffer the microphone delivered from the first frame to its stop
    // is in the file.
    EXPECT_LE(entry->mic_chunks, mic_delivered);
    EXPECT_GE(entry->mic_chunks + recorded_before_first_frame, mic_delivered);
    const double mic_seconds = static_cast<double>(entry->mic_chunks) * 0.010;
    EXPECT_GE(audio_seconds, std::min(mic_seconds, video_seconds) * 0.5);
    EXPECT_LE(audio_seconds, std::max(mic_seconds, video_seconds) + 0.5);
}

}  // namespace
}  // namespace zolmi::recording
