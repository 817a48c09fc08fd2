// The native studio's lookups over hour-long studio recordings.
//
// Setup: a studio recording of an hour (a cursor track as the bounded
// tracker keeps it, 50,000 events with a click every two seconds, and every
// editor file the stop of a studio recording writes) and 23 of five minutes,
// registered as the recorder registers them; the hour is the newest and the
// controller's current record.
//
// - BM_ShareStatusPollLookup: what a share-status poll does before its
//   request (the record's ids and paths, the camera file looked for), with
//   the baseline BM_BaselineRefreshingLookup, the lookup every studio
//   command used before: every companion read and parsed again and the
//   compat media entries rewritten. Reported: time, bytes of documents read
//   per poll (what the process read, from /proc/self/io), and files whose
//   inode or modification time changed (goal: 0 documents read, 0 files
//   touched).
// - BM_GetStudioRecordingFromDisk: the lookup of the hour-long recording
//   from its files (goal: at most 1.5 s): time, bytes read, peak growth.
// - BM_ListTwentyRecords: `list_native_studio_recordings` with limit 20 over
//   the 24 records (newest first by the listing's times, so the 4 oldest are
//   never read): time and the growth of the process's peak resident memory.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>

#include "projects/sidecar_writer.hpp"
#include "projects/studio_library.hpp"
#include "projects/studio_records.hpp"
#include "recording/recording_controller.hpp"

namespace {

using namespace zolmi;
namespace fs = std::filesystem;

constexpr std::uint64_t kHourMs = 60ULL * 60 * 1000;
// The listed records besides the hour: an answer holds every record's
// parsed documents, so twenty hour-long ones would not fit a shared machine.
constexpr std::uint64_t kShortMs = 5ULL * 60 * 1000;

// Bytes this process has read through read() and its kin so far ("rchar").
double bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    double value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

projects::CursorTrack tracked(std::uint64_t duration_ms) {
    projects::CursorTrack track;
    const int events = static_cast<int>(50'000 * duration_ms / kHourMs);
    const double step_ms = static_cast<double>(duration_ms) / events;
    const int kEvents = events;
    for (int i = 0; i < kEvents; ++i) {
        const double at = i * step_ms;
        const auto x = static_cast<std::int32_t>(i % 1920);
        const auto y = static_cast<std::int32_t>((i / 7) % 1080);
        track.events.push_back(projects::CursorEvent::move(at, x, y));
        if (i % 28 == 0) {
            track.events.push_back(projects::CursorEvent::down(at + 1, 1, x, y));
            track.events.push_back(projects::CursorEvent::up(at + 60, 1, x, y));
        }
    }
    track.capture = projects::CaptureViewport::area(0, 0, 1920, 1080, 1920, 1080);
    return track;
}

fs::path recordings() {
    static const fs::path folder = [] {
        const fs::path out = bench::scratch_dir("zolmi-studio-bench") / "recordings";
        fs::create_directories(out);
        return out;
    }();
    return folder;
}

// Writes one hour-long studio recording under `stem` and registers it with
// `controller`; the last one registered is the controller's current record.
void make_recording(const recording::RecordingController& controller, const std::string& stem,
                    std::uint64_t duration_ms, fs::file_time_type written_at) {
    const projects::CursorTrack track = tracked(duration_ms);
    const fs::path video = recordings() / (stem + ".mp4");
    std::ofstream(video) << "video";
    recording::WebcamCaptureDto webcam;
    webcam.enabled = true;
    projects::write_recording_sidecars(video, track, duration_ms, track.capture, std::nullopt, recording::AudioOptionsDto{},
                                       webcam, std::nullopt, true);
    projects::register_studio_recording(controller, stem, video, 1 << 30, duration_ms,
                                        projects::StudioRemoteInfo{"vid", "rem-" + stem, std::nullopt}, webcam,
                                        recording::AudioOptionsDto{});
    fs::last_write_time(recordings() / (stem + ".studio.json"), written_at);
}

const recording::RecordingController& library() {
    static const recording::RecordingController controller = [] {
        auto made = recording::new_recording_controller("https://zolmi.test");
        const auto base = fs::file_time_type::clock::now() - std::chrono::hours(48);
        for (int i = 0; i < 23; ++i) {
            make_recording(made, "short-" + std::to_string(i), kShortMs, base + std::chrono::hours(i));
        }
        make_recording(made, "hour", kHourMs, base + std::chrono::hours(30));
        return made;
    }();
    return controller;
}

std::map<std::string, std::pair<ino_t, std::int64_t>> identities() {
    std::map<std::string, std::pair<ino_t, std::int64_t>> out;
    for (const auto& entry : fs::directory_iterator(recordings())) {
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) != 0) continue;
        out[entry.path().filename().string()] = {info.st_ino, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
    }
    return out;
}

double files_changed(const std::map<std::string, std::pair<ino_t, std::int64_t>>& before) {
    double changed = 0;
    for (const auto& [name, identity] : identities()) {
        auto found = before.find(name);
        if (found == before.end() || found->second != identity) ++changed;
    }
    return changed;
}

void BM_ShareStatusPollLookup(benchmark::State& state) {
    const auto& controller = library();
    const auto folder = core::ConfinedDir::open(recordings()).value();
    const std::string id = "local-hour";
    const auto before = identities();
    std::size_t answered = 0;
    const double read_before = bytes_read_so_far();
    for (auto _ : state) {
        auto record = projects::current_studio_record_paths(controller, folder, id);
        answered += record ? projects::studio_remote_public_id(*record).size() : 0;
        benchmark::DoNotOptimize(record);
    }
    state.counters["documents_read_bytes_per_poll"] =
        (bytes_read_so_far() - read_before) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["files_touched"] = files_changed(before);
    state.counters["answered"] = answered > 0 ? 1 : 0;
}
BENCHMARK(BM_ShareStatusPollLookup)->Unit(benchmark::kMicrosecond);

void BM_BaselineRefreshingLookup(benchmark::State& state) {
    const auto& controller = library();
    const auto folder = core::ConfinedDir::open(recordings()).value();
    const std::string id = "local-hour";
    const auto before = identities();
    const double read_before = bytes_read_so_far();
    for (auto _ : state) {
        auto record = projects::current_studio_recording(controller, folder, id);
        benchmark::DoNotOptimize(record);
    }
    state.counters["documents_read_bytes_per_poll"] =
        (bytes_read_so_far() - read_before) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["files_touched"] = files_changed(before);
}
BENCHMARK(BM_BaselineRefreshingLookup)->Unit(benchmark::kMillisecond)->Iterations(3);

// `get_studio_recording` of the hour-long recording found on disk (no
// current record): its record read with the embedded copies skipped, then
// every companion read and parsed for the answer.
void BM_GetStudioRecordingFromDisk(benchmark::State& state) {
    (void)library();
    const auto folder = core::ConfinedDir::open(recordings()).value();
    const double rss_before = peak_rss_mib();
    const double read_before = bytes_read_so_far();
    for (auto _ : state) {
        const auto controller = recording::new_recording_controller("https://zolmi.test");
        auto record = projects::find_studio_recording(controller, std::string("local-hour"), folder);
        if (!record) state.SkipWithError("the hour-long record was not found");
        benchmark::DoNotOptimize(record);
    }
    state.counters["bytes_read_per_lookup"] =
        (bytes_read_so_far() - read_before) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["peak_rss_growth_MiB"] = peak_rss_mib() - rss_before;
    state.SetLabel("goal: at most 1.5 s");
}
BENCHMARK(BM_GetStudioRecordingFromDisk)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ListTwentyRecords(benchmark::State& state) {
    (void)library();
    const fs::path data = recordings().parent_path();
    const auto before = identities();
    const double rss_before = peak_rss_mib();
    std::size_t listed = 0;
    for (auto _ : state) {
        auto list = projects::list_native_studio_recordings(data, 20);
        listed = list ? list->size() : 0;
        benchmark::DoNotOptimize(list);
    }
    state.counters["records"] = static_cast<double>(listed);
    state.counters["files_touched"] = files_changed(before);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["peak_rss_growth_MiB"] = peak_rss_mib() - rss_before;
}
BENCHMARK(BM_ListTwentyRecords)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
