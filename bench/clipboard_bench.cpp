// The clipboard history with a full store, each figure printed beside its goal.
//
// Copy: one copy recorded by the watcher's road (image files checked, merge,
// retention, the whole file written, the files of dropped entries removed)
// with a full history: 10,000 texts of 2.6 KB (26 MB, inside the text
// budget) and 10,000 image entries with their 20,000 files. Figure: process
// CPU time per copy; goal at most 100 ms. Baseline in the same run: the same
// list written through a document tree and the whole image folder listed, as
// every copy did before.
//
// Start: the setup step's share of starting the history (the history made,
// its thread started with the load handed to it), full against empty; goal:
// within 20 ms of the empty start. Beside it, the load itself (which the
// setup step used to wait for) on the history's thread.
//
// Thumbnail: one of a 1 x 4,000,000 image, whose working memory used to
// grow with the source's height; figure: peak resident memory above the
// image itself, against the resize it used before.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "clipboard/clip_files.hpp"
#include "clipboard/clip_images.hpp"
#include "clipboard/clipboard_history.hpp"
#include "clipboard/clipboard_watcher.hpp"
#include "core/json.hpp"

namespace {

namespace clip = zolmi::clipboard;
namespace fs = std::filesystem;

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Registered first, so the process's peak is still the image's own.
void BM_TallThumbnail(benchmark::State& state) {
    zolmi::core::RgbaImage image{1, 4'000'000, std::vector<std::uint8_t>(16'000'000, 0x80)};
    const long before = peak_rss_kib();
    for (auto _ : state) benchmark::DoNotOptimize(clip::make_clip_thumbnail(image));
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024;
    state.counters["goal_MiB"] = 16;
}
BENCHMARK(BM_TallThumbnail)->Iterations(3)->Unit(benchmark::kMillisecond);

// Baseline: the separable resize the thumbnail used before, whose middle
// buffer holds target width x source height pixels.
void BM_TallThumbnailBaselineResize(benchmark::State& state) {
    zolmi::core::RgbaImage image{1, 4'000'000, std::vector<std::uint8_t>(16'000'000, 0x80)};
    const long before = peak_rss_kib();
    for (auto _ : state) benchmark::DoNotOptimize(zolmi::core::resize_area(image, 1, 480));
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024;
}
BENCHMARK(BM_TallThumbnailBaselineResize)->Iterations(3)->Unit(benchmark::kMillisecond);

enum Kind : std::int64_t { kEmpty = 0, kTexts = 1, kImages = 2 };

// A history as the program writes it: 10,000 texts of 2.6 KB, or 10,000
// image entries with real files, or nothing.
fs::path seeded_history(std::int64_t kind) {
    const fs::path dir = zolmi::bench::scratch_dir("zolmi-clip-bench") / std::to_string(kind);
    fs::remove_all(dir);
    fs::create_directories(dir / clip::kImagesFolderName);
    std::vector<clip::ClipEntry> entries;
    const std::int64_t now = clip::now_unix_ms();
    const std::int64_t count = kind == kEmpty ? 0 : 10'000;
    for (std::int64_t i = count; i >= 1; --i) {
        clip::ClipEntry e;
        e.id = static_cast<std::uint64_t>(i);
        e.copiedAt = now - (count - i) * 1000;
        if (kind == kTexts) {
            e.text = "entry " + std::to_string(i) + "\n" + std::string(2'600, 'x');
        } else {
            char hash[65];
            std::snprintf(hash, sizeof hash, "%064llx", static_cast<unsigned long long>(i));
            e.image = clip::ClipImage{hash, 64, 64, 2048};
            for (const char* suffix : {".png", "-thumb.png"}) {
                std::FILE* f = std::fopen((dir / clip::kImagesFolderName / (std::string(hash) + suffix)).c_str(), "wb");
                std::fputs("png", f);
                std::fclose(f);
            }
        }
        entries.push_back(std::move(e));
    }
    clip::ClipboardHistory history(dir / clip::kHistoryFileName, {}, true);
    auto locked = history.lock_entries();
    if (!clip::commit_clip_entries(locked, std::move(entries))) std::abort();
    return dir / clip::kHistoryFileName;
}

const char* kind_name(std::int64_t kind) { return kind == kEmpty ? "empty" : kind == kTexts ? "10k texts" : "10k images"; }

void BM_RecordCopy(benchmark::State& state) {
    const fs::path file = seeded_history(state.range(0));
    clip::ClipboardHistory history(file, clip::load_clip_history(file).entries, true);
    std::uint64_t n = 0;
    double cpu = 0;
    for (auto _ : state) {
        clip::ClipChange change;
        change.text = "copied text " + std::to_string(n++);
        const double before = zolmi::bench::process_cpu_seconds();
        benchmark::DoNotOptimize(clip::record_clip_change(history, std::move(change), clip::now_unix_ms()));
        cpu += zolmi::bench::process_cpu_seconds() - before;
    }
    state.counters["cpu_ms_per_copy"] = cpu * 1000 / static_cast<double>(state.iterations());
    state.counters["goal_ms"] = 100;
    state.SetLabel(kind_name(state.range(0)));
}
BENCHMARK(BM_RecordCopy)->Arg(kEmpty)->Arg(kTexts)->Arg(kImages)->MinTime(3)->Unit(benchmark::kMillisecond);

// What a copy cost before: the list as a document tree, written, and the
// image folder listed in full.
void BM_RecordCopyBaselineTreeAndListing(benchmark::State& state) {
    const fs::path file = seeded_history(state.range(0));
    clip::ClipboardHistory history(file, clip::load_clip_history(file).entries, true);
    double cpu = 0;
    for (auto _ : state) {
        const double before = zolmi::bench::process_cpu_seconds();
        auto locked = history.lock_entries();
        const std::string text = zolmi::core::json::to_text(clip::clip_entries_json(locked.entries()));
        if (!clip::files::write_atomic(file.parent_path(), file, text, true)) std::abort();
        benchmark::DoNotOptimize(clip::remove_orphan_clip_images(locked, locked.entries()));
        cpu += zolmi::bench::process_cpu_seconds() - before;
    }
    state.counters["cpu_ms_per_copy"] = cpu * 1000 / static_cast<double>(state.iterations());
    state.SetLabel(kind_name(state.range(0)));
}
BENCHMARK(BM_RecordCopyBaselineTreeAndListing)->Arg(kTexts)->Arg(kImages)->Unit(benchmark::kMillisecond);

// The setup step's share: the history made and its thread given the load.
// The thread is joined outside the timing.
void BM_StartStep(benchmark::State& state) {
    const fs::path file = seeded_history(state.range(0));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto history = std::make_shared<clip::ClipboardHistory>(file, true, clip::ClipboardHistory::Deferred{});
        std::thread loader([history] { clip::load_clip_history_in_background(*history); });
        const auto returned = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(returned - start).count());
        state.PauseTiming();
        loader.join();
        benchmark::DoNotOptimize(clip::list_clip_entries(*history).size());
        state.ResumeTiming();
    }
    state.counters["goal_ms_above_empty"] = 20;
    state.SetLabel(kind_name(state.range(0)));
}
BENCHMARK(BM_StartStep)->Arg(kEmpty)->Arg(kTexts)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The load on the history's thread (what the setup step used to wait for).
void BM_LoadHistory(benchmark::State& state) {
    const fs::path file = seeded_history(state.range(0));
    for (auto _ : state) {
        auto loaded = clip::load_clip_history(file);
        benchmark::DoNotOptimize(loaded.entries.data());
    }
    state.SetLabel(kind_name(state.range(0)));
}
BENCHMARK(BM_LoadHistory)->Arg(kEmpty)->Arg(kTexts)->Iterations(3)->Unit(benchmark::kMillisecond);


}  // namespace

BENCHMARK_MAIN();
