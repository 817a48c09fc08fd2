// The whole video path against the ffmpeg command line on the same frames.
//
// Project side: 20 s of a 1920x1080 monitor of the simulated desktop captured
// at 30 Hz in real time (capture session, 16-frame channel, encoder pump with
// crop/scale/convert, audio lanes with noise reduction on the microphone,
// mixer, fragmented MP4), with a microphone tone and a system-sound tone
// arriving in real time as 10 ms chunks. Reported: frames the capture
// delivered that never reached the encoder, and process CPU seconds per
// recorded second (desktop rendering included).
//
// Baseline: the same 600 desktop frames (a fresh desktop of the same scenario
// renders the same sequence) piped as raw BGRA into `ffmpeg` together with the
// two tones pre-mixed into one stereo track, same codec settings, fragmented
// MP4, the same x264 settings as the recorder (ultrafast, zerolatency, GOP 60,
// 2 threads). Its CPU is ffmpeg's plus this process's rendering and pipe
// writes; the rendering alone is measured too, since both sides pay it.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"

#include "capture/capture_target.hpp"
#include "capture/screen_capture.hpp"
#include "core/timer.hpp"
#include "platform/capture/screen_capture.hpp"
#include "recording/encoder_pump.hpp"

namespace {

using zolmi::bench::process_cpu_seconds;

using namespace std::chrono_literals;
using namespace zolmi;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFps = 30;
constexpr std::uint64_t kFrames = 20 * kFps;
// Only the ffmpeg arguments read this rate. The pump gets its own from
// video_bitrate_bps(std::nullopt), so the two must agree for the comparison to hold.
constexpr std::uint64_t kBitrate = 8000000;  // no max height

// One side's figures, kept outside the benchmark so that main can set the two sides against each
// other. ok is written last, after a run with no failure; delivered and encoded stay 0 for ffmpeg,
// where nothing sets them.
struct Measured {
    double wall_s = 0;
    double cpu_s = 0;
    double recorded_s = 0;
    std::uint64_t delivered = 0;
    std::uint64_t encoded = 0;
    bool ok = false;
};
Measured g_pump;
Measured g_command_line;
// The simulated desktop's own drawing of the frames, which both sides pay.
double g_render_cpu_s = 0;

// Both benchmarks build their desktop from this, so they draw the same sequence. The single
// monitor sits at the origin with exactly the size that ffmpeg is told to expect for each raw
// frame.
platform::desktop::Scenario scenario() {
    auto s = platform::desktop::Scenario::builtin();
    s.monitors.resize(1);
    s.monitors[0].bounds = {0, 0, static_cast<std::int32_t>(kWidth), static_cast<std::int32_t>(kHeight)};
    return s;
}

std::filesystem::path scratch_dir() { return zolmi::bench::scratch_dir("zolmi-pump-bench"); }

// Sample n of the microphone tone (mono) and of the system-sound tone (stereo).
float mic_sample(std::uint64_t n) {
    // n counts samples at 48 kHz from the start of the sound, so n = 48000 completes 330 cycles.
    // The peaks of 0.2 here and 0.1 in system_sample add up to at most 0.3, which leaves the
    // pre-mixed track far from clipping.
    return static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 330.0 * static_cast<double>(n) / 48000));
}
float system_sample(std::uint64_t n) {
    return static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 523.0 * static_cast<double>(n) / 48000));
}

// Capture sends frames into a bounded channel that the pump drains, while a separate thread plays
// the two sound devices. The delivered frame count decides when the run ends; the pump is then
// stopped and joined before any result is read.
void BM_PumpFromDesktop(benchmark::State& state) {
    for (auto _ : state) {
        platform::desktop::Desktop desktop(scenario());
        platform::capture::CaptureHost host(desktop, {.row_padding_bytes = 256});
        const auto monitor = desktop.monitors().front().handle;
        host.set_refresh_rate(monitor, kFps);
        const auto path = scratch_dir() / "pump.mp4";

        // Both clocks start before the capture and the encoder are set up, so that work is charged
        // to the pump. recorded_s starts later, once the pump runs.
        const auto wall_start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();

        const auto size = recording::compute_output_size(kWidth, kHeight, std::nullopt);
        auto [frame_tx, frame_rx] =
            core::Channel<capture::CapturedFrame>::bounded(capture::kScreenFrameChannelCapacity);
        auto anchor = std::make_shared<capture::FrameAnchor>();
        auto started = capture::start_screen_capture(host, {monitor}, std::move(frame_tx), anchor);
        if (!started) {
            state.SkipWithError(started.error().chain().c_str());
            return;
        }
        // This yields a callable and consumes the capture handle. Frames must keep arriving until
        // the sound thread has seen all of them, so the call itself comes after the join.
        auto stop_capture = capture::stop_screen_capture(std::move(*started));
        // The capture reports its first frame through the shared anchor. The value becomes the
        // pump's origin, so the pump cannot be set up before this wait has succeeded.
        auto first = capture::wait_for_first_frame(*anchor, 5s);
        if (!first) {
            state.SkipWithError("no first frame");
            return;
        }
        const recording::EncoderSettings settings{recording::video_bitrate_bps(std::nullopt), size.width, size.height,
                                                  kFps};
        auto encoder = recording::open_mp4_encoder(path, settings);
        if (!encoder) {
            state.SkipWithError(encoder.error().chain().c_str());
            return;
        }
        (*encoder)->set_silent_prefill(true);

        auto clock = std::make_shared<recording::RecordingClock>();
        // At 10 ms a chunk, 32 chunks give each sound channel 320 ms of slack if the pump falls
        // behind.
        auto [mic_tx, mic_rx] = core::Channel<capture::AudioChunk>::bounded(32);
        auto [sys_tx, sys_rx] = core::Channel<capture::AudioChunk>::bounded(32);
        auto [stop_tx, stop_rx] = core::Oneshot<void>::make();
        recording::EncoderPumpInputs in;
        in.encoder = std::move(*encoder);
        // The finished run is looked up in the recording registry under this same id, so the two
        // strings must match.
        in.recording_id = "bench";
        in.output_path = path;
        in.origin = *first;
        in.video = std::move(frame_rx);
        in.clock = clock;
        // The counters start from the same clock object that the pump receives, which keeps both
        // on one time base.
        in.video_counters = recording::VideoCounters(clock->now());
        in.mic_activity = std::make_shared<recording::MicActivity>();
        in.mic = std::move(mic_rx);
        in.system_audio = std::move(sys_rx);
        in.stop = std::move(stop_rx);
        in.output_size = size;
        in.noise_reduction = true;
        in.include_mic = true;
        in.include_system_audio = true;
        in.mic_started = true;
        auto pump = recording::spawn_encoder_pump(std::move(in));
        if (!pump) {
            state.SkipWithError("pump thread");
            return;
        }

        // Both sound devices deliver 10 ms chunks in real time until the
        // capture has delivered 20 s of frames.
        const auto recording_start = std::chrono::steady_clock::now();
        // The senders move into the thread's own function object and are destroyed when it ends,
        // so neither sound channel has a sender left here by the time the pump is told to stop.
        std::thread sound([&, mic_tx = std::move(mic_tx), sys_tx = std::move(sys_tx)]() mutable {
            core::Interval ticks(10ms, core::Interval::FirstTick::at_once);
            std::uint64_t n = 0;
            // The length follows the capture, not the number of chunks: 600 frames at 30 Hz take
            // about 20 s, or roughly 2000 ticks. Frames delivered before the pump was spawned
            // count towards the 600 too.
            while (host.sessions().front().frames_delivered < kFrames) {
                const auto at = ticks.tick();
                // Both chunks carry the time of the same tick, so microphone and system sound stay
                // aligned.
                capture::AudioChunk mic{{}, at, 48000, 1};
                capture::AudioChunk sys{{}, at, 48000, 2};
                // 10 ms at 48 kHz is 480 samples. n runs on across chunks, so the second starts at
                // 480 and the tones have no phase jump; sys gets each value twice, as interleaved
                // left and right, 960 floats in all.
                for (int i = 0; i < 480; ++i, ++n) {
                    mic.samples.push_back(mic_sample(n));
                    sys.samples.push_back(system_sample(n));
                    sys.samples.push_back(system_sample(n));
                }
                (void)mic_tx.send(std::move(mic));
                (void)sys_tx.send(std::move(sys));
            }
        });
        sound.join();
        // Taken before the shutdown, so the time the pump needs to finish the file adds to wall
        // and CPU time but not to the recorded seconds.
        const auto recorded = std::chrono::steady_clock::now() - recording_start;
        stop_capture();
        stop_tx.send();
        auto joined = pump->join();
        // There are two results to check: that of the join, and inside it that of the pump's own
        // run.
        if (!joined || !*joined) {
            state.SkipWithError("pump failed");
            return;
        }

        // Read after the join, so the CPU spent on finishing the file is included.
        g_pump.cpu_s = process_cpu_seconds() - cpu_start;
        g_pump.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        g_pump.recorded_s = std::chrono::duration<double>(recorded).count();
        g_pump.delivered = host.sessions().front().frames_delivered;
        g_pump.encoded = recording::lookup_recording_registry_entry("bench")->source_video_frames;
        g_pump.ok = true;
        state.SetIterationTime(g_pump.wall_s);
    }
    state.counters["dropped_frames"] = static_cast<double>(g_pump.delivered - g_pump.encoded);
    state.counters["cpu_s_per_recorded_s"] = g_pump.cpu_s / g_pump.recorded_s;
}

void BM_FfmpegCommandLine(benchmark::State& state) {
    for (auto _ : state) {
        // The sound both devices played, pre-mixed: what the mixer hands the encoder.
        const auto tones = scratch_dir() / "tones.f32";
        {
            // The inner scope closes the stream, which flushes the track before ffmpeg opens it.
            // All this happens before the clocks start, so ffmpeg is not charged for it.
            std::ofstream out(tones, std::ios::binary);
            // 600 / 30 * 48000 gives 960,000 sample times. Each is written as two equal floats, 8
            // bytes, so the file holds 7,680,000 bytes.
            for (std::uint64_t n = 0; n < kFrames / kFps * 48000; ++n) {
                const float v = mic_sample(n) + system_sample(n);
                out.write(reinterpret_cast<const char*>(&v), sizeof v);
                out.write(reinterpret_cast<const char*>(&v), sizeof v);
            }
        }
        const auto path = scratch_dir() / "command_line.mp4";
        // Raw video has no header, so format, size and rate must stand before the -i they
        // describe. -nostdin keeps ffmpeg from taking frame bytes as keyboard commands. The GOP is
        // 2 * 30 = 60 frames and the maximum rate 12,000,000 bits per second.
        const std::vector<std::string> arguments = {
            "ffmpeg", "-nostdin", "-v", "error", "-y",
            "-f", "rawvideo", "-pix_fmt", "bgra", "-s", fmt::format("{}x{}", kWidth, kHeight),
            "-r", std::to_string(kFps), "-i", "pipe:0",
            "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", tones.string(),
            "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
            "-g", std::to_string(2 * kFps), "-keyint_min", std::to_string(2 * kFps),
            "-threads", "2", "-thread_type", "0",
            "-b:v", std::to_string(kBitrate), "-maxrate", std::to_string(kBitrate * 3 / 2),
            "-pix_fmt", "nv12", "-sws_flags", "fast_bilinear",
            "-c:a", "aac", "-b:a", "192k",
            "-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof+skip_trailer",
            "-frag_duration", "1000000", "-flush_packets", "1", path.string()};

        platform::desktop::Desktop desktop(scenario());
        const auto bounds = desktop.monitors().front().bounds;
        const auto wall_start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();
        auto child_process = zolmi::bench::start_piped_child(arguments);
        if (!child_process) {
            state.SkipWithError("could not start the baseline command");
            return;
        }
        const pid_t child = child_process->pid;
        bool write_failed = false;
        for (std::uint64_t i = 0; i < kFrames && !write_failed; ++i) {
            const double render_start = process_cpu_seconds();
            auto frame = desktop.read_screen(bounds);
            // This adds up over the frames and is never reset, so it matches recorded_s only while
            // the benchmark makes a single pass.
            g_render_cpu_s += process_cpu_seconds() - render_start;
            if (!frame) {
                write_failed = true;
                break;
            }
            std::size_t left = frame->bgra.size();
            // A pipe may accept less than was offered. Of a frame's 8,294,400 bytes, a first write
            // of 65,536 leaves 8,228,864, and the next one starts at offset 65,536.
            while (left > 0) {
                const ssize_t wrote = write(child_process->input, frame->bgra.data() + (frame->bgra.size() - left), left);
                if (wrote <= 0) {
                    write_failed = true;
                    break;
                }
                left -= static_cast<std::size_t>(wrote);
            }
        }
        // ffmpeg sees the end of its video only when this end closes. Waiting first would hang,
        // each process waiting for the other. Failed runs pass here too, so the child is still
        // reaped.
        close(child_process->input);
        const double feeder_cpu = process_cpu_seconds() - cpu_start;
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        g_command_line.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        // Seconds and microseconds are summed apart: user 12 s 700,000 us and system 1 s 500,000
        // us give 13 + 1.2 = 14.2 s, on top of the feeder's own CPU.
        g_command_line.cpu_s = feeder_cpu + static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        // The length of the material, 600 / 30 = 20 s, not the time taken: ffmpeg is fed as fast
        // as it reads.
        g_command_line.recorded_s = static_cast<double>(kFrames) / kFps;
        if (write_failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        g_command_line.ok = true;
        state.SetIterationTime(g_command_line.wall_s);
    }
    state.counters["cpu_s_per_recorded_s"] = g_command_line.cpu_s / g_command_line.recorded_s;
}

// One iteration already lasts about 20 s of real time, and the results in the globals describe a
// single pass. Manual time takes the wall time set in the loop, leaving out the preparation before
// it.
BENCHMARK(BM_PumpFromDesktop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegCommandLine)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // If a filter leaves one side out or a side fails, its ok stays false and the summary is
    // skipped, which also avoids dividing by a recorded time of 0.
    if (g_pump.ok && g_command_line.ok) {
        std::printf("\n%llu frames %ux%u at %u fps with microphone and system sound (noise reduction on)\n",
                    static_cast<unsigned long long>(kFrames), kWidth, kHeight, kFps);
        std::printf("pump:              recorded %.2f s, frames delivered %llu, encoded %llu, dropped %llu\n",
                    g_pump.recorded_s, static_cast<unsigned long long>(g_pump.delivered),
                    static_cast<unsigned long long>(g_pump.encoded),
                    static_cast<unsigned long long>(g_pump.delivered - g_pump.encoded));
        std::printf("pump:              cpu %.2f s, %.3f cpu s per recorded s\n", g_pump.cpu_s,
                    g_pump.cpu_s / g_pump.recorded_s);
        std::printf("ffmpeg (baseline): wall %.2f s, cpu %.2f s, %.3f cpu s per recorded s\n", g_command_line.wall_s,
                    g_command_line.cpu_s, g_command_line.cpu_s / g_command_line.recorded_s);
        std::printf("ratio pump/ffmpeg cpu per recorded second: %.3f\n",
                    (g_pump.cpu_s / g_pump.recorded_s) / (g_command_line.cpu_s / g_command_line.recorded_s));
        // Rendering 600 frames costs the same on both sides; without it:
        const double render_per_s = g_render_cpu_s / g_command_line.recorded_s;
        // Rendering is measured on the ffmpeg side alone and taken off both. With 0.60 for the
        // pump, 0.50 for ffmpeg and 0.10 for rendering, the ratio moves from 1.20 to 0.50 / 0.40 =
        // 1.25.
        std::printf("desktop rendering: %.3f cpu s per recorded s; ratio without it: %.3f\n", render_per_s,
                    (g_pump.cpu_s / g_pump.recorded_s - render_per_s) /
                        (g_command_line.cpu_s / g_command_line.recorded_s - render_per_s));
    }
    // With an error code the removal does not throw on a file system error, so a failed cleanup
    // leaves the printed results and the exit status as they are.
    std::error_code ignored;
    std::filesystem::remove_all(scratch_dir(), ignored);
    return 0;
}
