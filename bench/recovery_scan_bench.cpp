// The launch scan for unfinished recordings over a recordings folder of
// 10,000 files (5,000 saved recordings, each with its cursor side file), all
// younger than the retention, so every pass sees the same folder.
//
// Project side: the purge the scan calls (list, companion checks, metadata
// of each entry without following links, the rows sorted newest first).
// Baseline: the least any scan must do, a plain listing with the entry's own
// status. Reported: time per pass, and the peak resident memory of a child
// process that makes one pass (the same for the baseline), read with wait4.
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
        for (int i = 0; i < kRecordings; ++i) {
            const std::string id = zolmi::core::new_uuid_v4_text();
            std::ofstream(dir / (id + ".mp4")) << "saved recording bytes";
            std::ofstream(dir / (id + ".cursor.json")) << "{}";
        }
        g_child_peaks.scan_kib = child_peak_kib([&] { return launch_scan_rows(dir); });
        g_child_peaks.listing_kib = child_peak_kib([&] { return plain_listing(dir); });
        return dir;
    }();
    return folder;
}

void BM_LaunchScanPurge(benchmark::State& state) {
    const auto& folder = recordings_folder();
    std::size_t rows = 0;
    for (auto _ : state) {
        rows = launch_scan_rows(folder);
        benchmark::DoNotOptimize(rows);
    }
    if (rows != kRecordings) state.SkipWithError("the scan did not list every recording");
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["child_peak_rss_KiB"] = g_child_peaks.scan_kib;
}

void BM_PlainListingBaseline(benchmark::State& state) {
    const auto& folder = recordings_folder();
    std::size_t files = 0;
    for (auto _ : state) {
        files = plain_listing(folder);
        benchmark::DoNotOptimize(files);
    }
    state.counters["files"] = static_cast<double>(files);
    state.counters["child_peak_rss_KiB"] = g_child_peaks.listing_kib;
}

}  // namespace

BENCHMARK(BM_PlainListingBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaunchScanPurge)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
