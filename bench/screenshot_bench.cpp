// A 3840x2160 screenshot: the grab to a PNG on disk and the picture on the
// clipboard, against the ffmpeg command line encoding the same pixels to a
// PNG. Each side runs in a child process of its own, so wall time, CPU time
// and peak memory (max RSS) are that side's alone; the project's peak is also
// given in frames (one frame = 3840 x 2160 x 4 bytes) above the child's
// memory before the grab. Goals: time at most ffmpeg's, at most three
// frames' worth of memory.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/desktop/desktop.hpp"
#include "screenshot/capture.hpp"
#include "screenshot/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zolmi;

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;
constexpr double kFrameMib = kWidth * kHeight * 4 / (1024.0 * 1024.0);

struct Measured {
    double wall_s = 0;
    double cpu_s = 0;
    double max_rss_mib = 0;
    double before_mib = 0;  // the child's own peak before the measured work (project side)
    double phases_s[3] = {0, 0, 0};  // project: screen read, grab to file, clipboard copy
    bool ok = false;
};

Measured g_project;
Measured g_ffmpeg;

double max_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Runs `body` in a child; its exit code 0 means success. The child writes the
// peak it had before its measured work into `before_pipe`.
Measured in_child(const std::function<int(int)>& body) {
    Measured out;
    int ends[2];
    if (pipe(ends) != 0) return out;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) return out;
    if (child == 0) {
        close(ends[0]);
        _exit(body(ends[1]));
    }
    close(ends[1]);
    double report[4] = {0, 0, 0, 0};
    if (read(ends[0], report, sizeof report) == sizeof report) {
        out.before_mib = report[0];
        for (int i = 0; i < 3; ++i) out.phases_s[i] = report[i + 1];
    }
    close(ends[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    out.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    out.max_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

platform::desktop::Scenario uhd_desktop() {
    platform::desktop::Scenario scenario = platform::desktop::Scenario::builtin();
    scenario.monitors.resize(1);
    scenario.monitors[0].bounds = {0, 0, kWidth, kHeight};
    scenario.monitors[0].work_area = {0, 0, kWidth, kHeight - 40};
    scenario.monitors[0].primary = true;
    scenario.windows.clear();  // the whole screen is the moving pattern
    return scenario;
}

void BM_ScreenshotProject(benchmark::State& state) {
    for (auto _ : state) {
        g_project = in_child([](int report) {
            platform::desktop::Desktop desktop(uhd_desktop());
            const fs::path folder = bench::scratch_dir("zolmi-screenshot-bench") / "project";
            fs::create_directories(folder);
            double phases[4] = {max_rss_mib(), 0, 0, 0};
            auto since = [](auto start) {
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            };
            auto t0 = std::chrono::steady_clock::now();
            (void)desktop.read_screen({0, 0, kWidth, kHeight});  // the stand-in's own drawing, for the breakdown
            phases[1] = since(t0);
            t0 = std::chrono::steady_clock::now();
            auto path = screenshot::grab_screen_rect(desktop, {0, 0, kWidth, kHeight}, folder, 1);
            phases[2] = since(t0);
            t0 = std::chrono::steady_clock::now();
            const bool copied = path && screenshot::copy_screenshot_image(desktop, *path);
            phases[3] = since(t0);
            (void)!write(report, phases, sizeof phases);
            close(report);
            if (!path) return 1;
            return copied ? 0 : 2;
        });
        state.SetIterationTime(g_project.wall_s);
    }
}

void BM_ScreenshotFfmpeg(benchmark::State& state) {
    // The same pixels, read before the clock starts, piped to ffmpeg.
    platform::desktop::Desktop desktop(uhd_desktop());
    auto bitmap = desktop.read_screen({0, 0, kWidth, kHeight});
    const fs::path out = bench::scratch_dir("zolmi-screenshot-bench") / "ffmpeg.png";
    for (auto _ : state) {
        g_ffmpeg = in_child([&](int report) {
            close(report);
            auto child = bench::start_piped_child({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                                                   "bgra", "-s", std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                                   "-i", "-", "-frames:v", "1", "-pix_fmt", "rgba", out.string()});
            if (!child) return 1;
            std::size_t sent = 0;
            while (sent < bitmap->bgra.size()) {
                const ssize_t n = write(child->input, bitmap->bgra.data() + sent, bitmap->bgra.size() - sent);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            close(child->input);
            int status = 0;
            waitpid(child->pid, &status, 0);
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
        });
        state.SetIterationTime(g_ffmpeg.wall_s);
    }
}

BENCHMARK(BM_ScreenshotProject)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenshotFfmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void print(const char* name, const Measured& m) {
    std::printf("%-28s %s wall %.3f s, cpu %.3f s, max RSS %.1f MiB\n", name, m.ok ? "ok    " : "FAILED", m.wall_s,
                m.cpu_s, m.max_rss_mib);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%dx%d screenshot to PNG on disk and the clipboard\n", kWidth, kHeight);
    print("project (grab, PNG, clipboard)", g_project);
    print("ffmpeg (PNG of the same pixels)", g_ffmpeg);
    if (g_project.ok && g_ffmpeg.ok) {
        std::printf("ratio project/ffmpeg: wall %.3f, cpu %.3f (goal: at most 1)\n", g_project.wall_s / g_ffmpeg.wall_s,
                    g_project.cpu_s / g_ffmpeg.cpu_s);
        std::printf("project phases: screen read alone %.3f s, grab to PNG file %.3f s, clipboard copy %.3f s\n",
                    g_project.phases_s[0], g_project.phases_s[1], g_project.phases_s[2]);
        std::printf("grab + copy without the stand-in's drawing: %.3f s vs ffmpeg %.3f s\n",
                    g_project.phases_s[1] + g_project.phases_s[2] - g_project.phases_s[0], g_ffmpeg.wall_s);
        std::printf("project peak above its start: %.2f frames (goal: at most 3)\n",
                    (g_project.max_rss_mib - g_project.before_mib) / kFrameMib);
    }
    std::error_code ignored;
    fs::remove_all(bench::scratch_dir("zolmi-screenshot-bench"), ignored);
    return 0;
}
