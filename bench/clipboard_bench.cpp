// The clipboard history with a full store: recording one copy (image files
// checked, merge, retention, the whole file saved, orphan cleanup) and
// loading the history file at start, each against an empty history as the
// baseline in the same run. Goals: a copy with 10,000 entries commits well
// within one watcher poll (400 ms); loading stays close to the empty start.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "clipboard/clip_files.hpp"
#include "clipboard/clipboard_history.hpp"
#include "clipboard/clipboard_watcher.hpp"

namespace {

namespace clip = zolmi::clipboard;
namespace fs = std::filesystem;

// `count` entries, one in fifty an image with real files, texts of ~200 bytes.
fs::path seeded_history(std::int64_t count) {
    const fs::path dir = zolmi::bench::scratch_dir("zolmi-clip-bench") / std::to_string(count);
    fs::remove_all(dir);
    fs::create_directories(dir / clip::kImagesFolderName);
    std::vector<clip::ClipEntry> entries;
    const std::int64_t now = clip::now_unix_ms();
    for (std::int64_t i = count; i >= 1; --i) {
        clip::ClipEntry e;
        e.id = static_cast<std::uint64_t>(i);
        e.copiedAt = now - (count - i) * 1000;
        e.text = "entry " + std::to_string(i) + std::string(190, 'x');
        if (i % 50 == 0) {
            char hash[65];
            std::snprintf(hash, sizeof hash, "%064llx", static_cast<unsigned long long>(i));
            e.text.clear();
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

void BM_RecordCopy(benchmark::State& state) {
    const fs::path file = seeded_history(state.range(0));
    clip::ClipboardHistory history(file, clip::load_clip_history(file).entries, true);
    std::uint64_t n = 0;
    for (auto _ : state) {
        clip::ClipChange change;
        change.text = "copied text " + std::to_string(n++);
        benchmark::DoNotOptimize(clip::record_clip_change(history, std::move(change), clip::now_unix_ms()));
    }
    state.counters["entries"] = static_cast<double>(clip::list_clip_entries(history).size());
}
BENCHMARK(BM_RecordCopy)->Arg(0)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_LoadHistory(benchmark::State& state) {
    const fs::path file = seeded_history(state.range(0));
    for (auto _ : state) {
        auto loaded = clip::load_clip_history(file);
        benchmark::DoNotOptimize(loaded.entries.data());
    }
}
BENCHMARK(BM_LoadHistory)->Arg(0)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
