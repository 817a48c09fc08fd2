// The media stages of local processing on a 10-minute 1080p recording (10 fps) made
// by the project's encoder, each against the ffmpeg command line doing the
// same work on the same file:
//
//   audio copy   extract_transcription_audio      vs  ffmpeg -vn -ac 1 -ar 16000 -c:a aac -b:a 32k
//   30 frames    extract_jpeg_frames (one call)   vs  30 x ffmpeg -ss T -i ... -frames:v 1 -q:v 3
//
// Each side runs in a child process of its own, so wall time, CPU time and
// peak memory (max RSS) are that side's alone. The job's peak memory is
// measured the same way on a child that runs duration probe, audio copy and
// frames in a row, as the processing thread does. The recording is made once
// and kept in the temp folder for later runs.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavutil/log.h>
}

#include "bench_support.hpp"
#include "local/local_media.hpp"
#include "recording/encoder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zolmi;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 10;
constexpr int kSeconds = 600;
constexpr int kMoments = 30;

// Figures of one child process. The times are filled in even when the child fails, so a reader
// must check ok first; a default object, with ok false and zeros, also stands for a benchmark that
// did not run.
struct Measured {
    double wall_s = 0;
    double cpu_s = 0;
    double max_rss_mib = 0;
    bool ok = false;
};

// Runs `body` in a child process; its exit code 0 means success.
Measured in_child(const std::function<int()>& body) {
    Measured out;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) return out;
    // The body works on a copy of the parent's memory, so the exit code is the one thing it hands
    // back. _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be written twice.
    if (child == 0) _exit(body());
    int status = 0;
    rusage usage{};
    // The usage covers the child and the descendants it has itself waited for. That is how an
    // ffmpeg started through run_program is counted: CPU times add up over such processes, while
    // the peak memory is that of the largest single one.
    wait4(child, &status, 0, &usage);
    out.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // User and system time are summed, seconds and microseconds apart: 1.9 s user and 0.3 s system
    // give 1 + 1200000 / 1e6 = 2.2.
    out.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Linux reports ru_maxrss in KiB, hence the division to get MiB.
    out.max_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

// Runs a program found through PATH and waits for it. Returns its exit code, or 1 when the fork
// fails or a signal ends the program.
int run_program(const std::vector<std::string>& arguments) {
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        std::vector<char*> argv;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the list by this null pointer. The other entries point into the
        // strings of `arguments`, which stay alive until the program is replaced.
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if execvp fails; 127 is the shell's code for a command that was not found.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Length and size are written into the name by hand, and main reuses a file that has it. After a
// change to the constants or the pattern, the old file must be deleted or the name changed.
fs::path recording_path() { return fs::temp_directory_path() / "zolmi-bench-local-600s-1080p.mp4"; }

// A moving pattern and syllable-like sound, 10 minutes at 30 fps.
bool make_recording(const fs::path& path) {
    // Written under another name and renamed at the end, so an interrupted run leaves no half-made
    // file that main would take for the recording.
    const fs::path partial = path.string() + ".partial";
    auto opened = recording::open_mp4_encoder(partial, {3500000, kWidth, kHeight, kFps});
    if (!opened) return false;
    auto& encoder = **opened;
    recording::FramePtr bgra(av_frame_alloc());
    bgra->format = AV_PIX_FMT_BGRA;
    bgra->width = kWidth;
    bgra->height = kHeight;
    if (av_frame_get_buffer(bgra.get(), 32) < 0) return false;
    // Each video frame gets one audio frame of the same length. The division is whole, so the
    // sample rate must be a multiple of kFps for sound and picture to stay together.
    const int samples = recording::kEncoderSampleRate / kFps;
    // A screen-like picture: a fixed background with a box that moves, so
    // frames differ the way a desktop recording's do.
    for (int y = 0; y < kHeight; ++y) {
        std::uint8_t* row = bgra->data[0] + static_cast<std::ptrdiff_t>(y) * bgra->linesize[0];
        for (int x = 0; x < kWidth; ++x) {
            row[x * 4 + 0] = static_cast<std::uint8_t>(x / 8 + y / 8);
            row[x * 4 + 1] = static_cast<std::uint8_t>(((x / 64 + y / 64) % 2) * 120);
            row[x * 4 + 2] = static_cast<std::uint8_t>(y / 5);
            row[x * 4 + 3] = 255;
        }
    }
    for (int i = 0; i < kSeconds * kFps; ++i) {
        // The remainder keeps the 200-pixel box inside the picture: box_x is at most 1719, so its
        // last column is 1918. At frame 102 the position wraps, 1734 % 1720 = 14.
        const int box_x = (i * 17) % (kWidth - 200);
        const int box_y = (i * 7) % (kHeight - 200);
        for (int y = box_y; y < box_y + 200; ++y) {
            std::uint8_t* row = bgra->data[0] + static_cast<std::ptrdiff_t>(y) * bgra->linesize[0];
            for (int x = box_x; x < box_x + 200; ++x) {
                row[x * 4 + 0] = static_cast<std::uint8_t>(i);
                row[x * 4 + 1] = static_cast<std::uint8_t>(255 - i);
                row[x * 4 + 2] = 200;
            }
        }
        // Video time is in microseconds: frame 1 is at 100000. The cast comes before the product
        // because 5999 * 1000000 does not fit in 32 bits.
        bgra->pts = static_cast<std::int64_t>(i) * 1'000'000 / kFps;
        // A new audio frame is needed on each pass because push_audio_frame takes it over, while
        // bgra is only lent to convert_frame and painted again on the next pass.
        recording::FramePtr audio(av_frame_alloc());
        audio->nb_samples = samples;
        audio->format = AV_SAMPLE_FMT_FLTP;
        audio->sample_rate = recording::kEncoderSampleRate;
        av_channel_layout_default(&audio->ch_layout, 2);
        if (av_frame_get_buffer(audio.get(), 0) < 0) return false;
        for (int c = 0; c < 2; ++c) {
            float* plane = reinterpret_cast<float*>(audio->extended_data[c]);
            for (int s = 0; s < samples; ++s) {
                // Time counts from the start of the recording, not of the frame, so the waves run
                // on without a jump between frames. The 4 Hz factor, cut off at zero, gives four
                // 125 ms bursts a second with equal silences between; the amplitude stays below
                // 0.25 * 1.5 = 0.375, so nothing clips.
                double t = static_cast<double>(i * samples + s) / recording::kEncoderSampleRate;
                plane[s] = static_cast<float>(0.25 * std::max(0.0, std::sin(2 * M_PI * 4 * t)) *
                                              (std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 360 * t)));
            }
        }
        // Audio time counts samples, unlike the microseconds of the video.
        audio->pts = static_cast<std::int64_t>(i) * samples;
        if (!encoder.push_audio_frame(std::move(audio))) return false;
        auto converted = encoder.convert_frame(*bgra);
        if (!converted || !encoder.send_video_frame(**converted)) return false;
    }
    // The encoder is finished and destroyed before the rename, so the file gets its final name
    // only once nothing here is still writing to it.
    if (!encoder.finish()) return false;
    opened->reset();
    std::error_code ec;
    fs::rename(partial, path, ec);
    return !ec;
}

std::vector<double> moment_seconds() {
    std::vector<double> out;
    // Spreads the moments evenly from 5 s to 595 s, clear of both ends: the step is 590 / 29, so
    // the second is at about 25.345 s. kMoments must be at least 2, or the divisor is zero.
    for (int i = 0; i < kMoments; ++i) out.push_back(5.0 + i * (kSeconds - 10.0) / (kMoments - 1));
    return out;
}

// Set in the parent by the benchmarks and read by main after they have run.
Measured g_audio_project, g_audio_cli, g_frames_project, g_frames_cli, g_job;

fs::path out_dir(const char* name) {
    fs::path dir = bench::scratch_dir("zolmi-local-bench") / name;
    fs::create_directories(dir);
    return dir;
}

void BM_AudioCopyProject(benchmark::State& state) {
    for (auto _ : state) {
        fs::path out = out_dir("audio-project") / "recording.m4a";
        g_audio_project = in_child([&] {
            auto copy = local::extract_transcription_audio(recording_path(), out, out.parent_path() / "cancelled");
            // The result has two levels, and both a failed call and a successful one without a
            // value count as failure.
            return copy && copy->has_value() ? 0 : 1;
        });
        if (!g_audio_project.ok) state.SkipWithError("audio copy failed");
        state.SetIterationTime(g_audio_project.wall_s);
    }
}

void BM_AudioCopyFfmpeg(benchmark::State& state) {
    for (auto _ : state) {
        fs::path out = out_dir("audio-cli") / "recording.m4a";
        g_audio_cli = in_child([&] {
            return run_program({"ffmpeg", "-v", "error", "-y", "-i", recording_path().string(), "-vn", "-ac", "1", "-ar",
                                "16000", "-c:a", "aac", "-b:a", "32k", out.string()});
        });
        if (!g_audio_cli.ok) state.SkipWithError("ffmpeg failed");
        state.SetIterationTime(g_audio_cli.wall_s);
    }
}

void BM_FramesProject(benchmark::State& state) {
    for (auto _ : state) {
        fs::path dir = out_dir("frames-project");
        g_frames_project = in_child([&] {
            std::vector<local::FrameRequest> requests;
            // The file name is the moment in milliseconds, padded to 12 digits: 25.345 s becomes
            // 000000025345.jpg.
            for (double s : moment_seconds()) requests.push_back({s, dir / fmt::format("{:012}.jpg", std::llround(s * 1000))});
            auto outcomes = local::extract_jpeg_frames(recording_path(), requests, dir / "cancelled");
            if (!outcomes) return 1;
            for (const auto& o : *outcomes) {
                // A request succeeded only if its outcome holds a double, so one missed frame
                // fails the whole run.
                if (!std::holds_alternative<double>(o)) return 2;
            }
            return 0;
        });
        if (!g_frames_project.ok) state.SkipWithError("frames failed");
        state.SetIterationTime(g_frames_project.wall_s);
    }
}

void BM_FramesFfmpeg(benchmark::State& state) {
    for (auto _ : state) {
        fs::path dir = out_dir("frames-cli");
        g_frames_cli = in_child([&] {
            for (double s : moment_seconds()) {
                // With -ss before -i, ffmpeg seeks in the input instead of decoding everything up
                // to the moment.
                int rc = run_program({"ffmpeg", "-v", "error", "-y", "-ss", fmt::format("{:.3f}", s), "-i",
                                      recording_path().string(), "-frames:v", "1", "-q:v", "3", "-pix_fmt", "yuvj420p",
                                      (dir / fmt::format("{:012}.jpg", std::llround(s * 1000))).string()});
                if (rc != 0) return rc;
            }
            return 0;
        });
        if (!g_frames_cli.ok) state.SkipWithError("ffmpeg failed");
        state.SetIterationTime(g_frames_cli.wall_s);
    }
}

void BM_JobMediaStages(benchmark::State& state) {
    for (auto _ : state) {
        fs::path dir = out_dir("job");
        // Exit codes 1 to 3 follow the order of the stages: probe, audio copy, frames.
        g_job = in_child([&] {
            if (!local::probe_duration_seconds(recording_path())) return 1;
            fs::create_directories(dir / "audio");
            auto copy = local::extract_transcription_audio(recording_path(), dir / "audio" / "recording.m4a", dir / "cancelled");
            if (!copy) return 2;
            std::vector<local::FrameRequest> requests;
            for (double s : moment_seconds()) requests.push_back({s, dir / fmt::format("{:012}.jpg", std::llround(s * 1000))});
            return local::extract_jpeg_frames(recording_path(), requests, dir / "cancelled") ? 0 : 3;
        });
        if (!g_job.ok) state.SkipWithError("job failed");
        state.SetIterationTime(g_job.wall_s);
    }
}

// Manual time makes the library report the child's wall time given to SetIterationTime.
BENCHMARK(BM_AudioCopyProject)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioCopyFfmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramesProject)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramesFfmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobMediaStages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void print(const char* name, const Measured& m) {
    std::printf("%-26s wall %7.3f s, cpu %7.3f s, peak RSS %7.1f MiB\n", name, m.wall_s, m.cpu_s, m.max_rss_mib);
}

}  // namespace

int main(int argc, char** argv) {
    // Set before any fork, so the children inherit the level.
    av_log_set_level(AV_LOG_ERROR);
    if (!fs::exists(recording_path())) {
        std::printf("making the 10-minute 1080p recording (once)...\n");
        if (!make_recording(recording_path())) {
            std::printf("could not make the recording\n");
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%d s of %dx%d at %d fps, %d moments\n", kSeconds, kWidth, kHeight, kFps, kMoments);
    print("audio copy (project)", g_audio_project);
    print("audio copy (ffmpeg)", g_audio_cli);
    print("30 frames (project)", g_frames_project);
    print("30 frames (ffmpeg x30)", g_frames_cli);
    print("job media stages", g_job);
    // Ratios need both sides: one left out by a filter has zero times and would be divided by.
    if (g_audio_project.ok && g_audio_cli.ok) {
        std::printf("ratio audio project/ffmpeg: wall %.3f, cpu %.3f (goal: at most 1.0)\n",
                    g_audio_project.wall_s / g_audio_cli.wall_s, g_audio_project.cpu_s / g_audio_cli.cpu_s);
    }
    if (g_frames_project.ok && g_frames_cli.ok) {
        std::printf("ratio frames project/ffmpeg: wall %.3f, cpu %.3f\n", g_frames_project.wall_s / g_frames_cli.wall_s,
                    g_frames_project.cpu_s / g_frames_cli.cpu_s);
    }
    // With an error code, a failed clean-up does not throw and the printed results stand.
    std::error_code ignored;
    fs::remove_all(bench::scratch_dir("zolmi-local-bench"), ignored);
    return 0;
}
