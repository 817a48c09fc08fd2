// The launch scan for unfinished recordings over a recordings folder of
// 10,000 files (5,000 saved recordings, each with its cursor side file), all
// younger than the retention, so every pass sees the same folder.
//
// Project side: the purge the scan calls (list, companion checks, metadata
// of each entry without following links, the rows sorted newest first).
// Baseline: the least any scan must do, a plain listing with the entry's own
// status. Reported: time per pass, its ratio to the baseline's passes made
// beside it, and the peak resident memory of a child process that makes one
// pass (the same for the baseline), read with wait4.
//
// Each saved recording is the smallest file the scan counts as one: a
// header box, then a media box holding a sample.
//
// The scan runs on a thread of its own, 4 s after start-up, so whatever it
// costs, it does not delay the first command.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "bench_support.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "recording/purge.hpp"
#include "service/artifact_deletion.hpp"

namespace {

constexpr int kRecordings = 5000;

std::size_t launch_scan_rows(const std::filesystem::path& folder) {
    auto listed = zolmi::recording::purge_expired_recordings(folder, zolmi::core::Clock::system().wall_now(),
                                                             zolmi::service::delete_recording_artifacts);
    return listed ? listed->size() : 0;
}

std::size_t plain_listing(const std::filesystem::path& folder) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.symlink_status().type() == std::filesystem::file_type::regular) ++files;
    }
    return files;
}

// The peak resident memory (KiB) of a child that makes one pass. Forked
// before the runtime's pools have threads (a child has only the forking
// thread, so a pool created before the fork would never run its jobs).
double child_peak_kib(const std::function<std::size_t()>& pass) {
    const pid_t child = fork();
    if (child == 0) {
        benchmark::DoNotOptimize(pass());
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) return -1;
    return static_cast<double>(usage.ru_maxrss);
}


struct ChildPeaks {
    double scan_kib = 0;
    double listing_kib = 0;
};
ChildPeaks g_child_peaks;

const std::filesystem::path& recordings_folder() {
    static const std::filesystem::path folder = [] {
        auto dir = zolmi::bench::scratch_dir("zolmi-recovery-bench") / "recordings";
        std::filesystem::create_directories(dir);
        // "ftyp" (16 bytes), then "mdat" with 4 bytes of media.
        static const char kSavedRecording[] = "\0\0\0\x10" "ftypisom\0\0\0\0"
                                              "\0\0\0\x0c" "mdat\x01\x02\x03\x04";
        for (int i = 0; i < kRecordings; ++i) {
            const std::string id = zolmi::core::new_uuid_v4_text();
            std::ofstream(dir / (id + ".mp4"), std::ios::binary).write(kSavedRecording, sizeof kSavedRecording - 1);
            std::ofstream(dir / (id + ".cursor.json")) << "{}";
        }
        g_child_peaks.scan_kib = child_peak_kib([&] { return launch_scan_rows(dir); });
        g_child_peaks.listing_kib = child_peak_kib([&] { return plain_listing(dir); });
        return dir;
    }();
    return folder;
}

double seconds_of(const std::function<void()>& pass) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LaunchScanPurge(benchmark::State& state) {
    const auto& folder = recordings_folder();
    double scan_s = 0;
    double baseline_s = 0;
    for (auto _ : state) {
        std::size_t rows = 0;
        const double pass_s = seconds_of([&] { rows = launch_scan_rows(folder); });
        state.SetIterationTime(pass_s);
        if (rows != kRecordings) {
            state.SkipWithError("the scan did not list every recording");
            return;
        }
        scan_s += pass_s;
        baseline_s += seconds_of([&] { benchmark::DoNotOptimize(plain_listing(folder)); });
    }
    state.counters["x_plain_listing"] = baseline_s > 0 ? scan_s / baseline_s : 0;
    state.counters["child_peak_rss_KiB"] = g_child_peaks.scan_kib;
    state.counters["x_listing_peak_rss"] =
        g_child_peaks.listing_kib > 0 ? g_child_peaks.scan_kib / g_child_peaks.listing_kib : 0;
}

void BM_PlainListingBaseline(benchmark::State& state) {
    const auto& folder = recordings_folder();
    for (auto _ : state) {
        if (plain_listing(folder) != 2 * kRecordings) {
            state.SkipWithError("the listing did not see every file");
            return;
        }
    }
    state.counters["child_peak_rss_KiB"] = g_child_peaks.listing_kib;
}

}  // namespace

BENCHMARK(BM_PlainListingBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaunchScanPurge)->Unit(benchmark::kMillisecond)->UseManualTime();

BENCHMARK_MAIN();
