// The native studio's lookups over hour-long studio recordings.
//
// Setup, once per run in a temp folder removed at exit: one studio
// recording of an hour made by the project's own writers (a cursor track as
// the bounded tracker keeps it, 50,000 events with a click every two
// seconds, every editor file the stop of a studio recording writes, and its
// record registered as the recorder registers it), and nineteen more of the
// same hour: their editor files are hard links to the first one's (the
// same bytes under each recording's own names, so the disk holds one copy)
// and their records the first one's text with their own names and paths.
// The first is the newest and the controller's current record.
//
// - BM_ShareStatusPollLookup: what a share-status poll does before its
//   request (the record's ids and paths, the camera file looked for), with
//   the baseline BM_BaselineRefreshingLookup, the lookup every studio
//   command used before: every companion read again and the compat media
//   entries checked. Reported: time, bytes of documents read per poll (what
//   the process read, from /proc/self/io), and files whose inode or
//   modification time changed (goal: 0 documents read, 0 files touched).
// - BM_GetStudioRecordingFromDisk: the lookup of an hour-long recording from
//   its files (goal: at most 1.5 s): time, bytes read, the answer's size.
// - BM_ListTwentyRecords: `list_native_studio_recordings` with limit 20 over
//   the twenty hour-long records (goal: at most 20 s): time, records, the
//   answer's size.
// - BM_*Memory: the same answers in a child process of their own (forked,
//   so no earlier benchmark's heap counts), written as the bridge writes its
//   line; reported from the child's /proc status: resident memory at idle,
//   its peak above idle (goal: at most the answer's size + 64 MiB) and what
//   stays above idle once the answer is gone (goal: at most 64 MiB).

#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "core/json.hpp"

#include "projects/sidecar_writer.hpp"
#include "projects/studio_library.hpp"
#include "projects/studio_records.hpp"
#include "recording/recording_controller.hpp"

namespace {

using namespace zolmi;
namespace fs = std::filesystem;

constexpr std::uint64_t kHourMs = 60ULL * 60 * 1000;
constexpr int kListed = 20;
constexpr double kGetGoalSeconds = 1.5;
constexpr double kListGoalSeconds = 20.0;
constexpr double kMemorySlackMiB = 64.0;
constexpr double kMiB = 1024.0 * 1024.0;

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

// A figure of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with(name + ":")) continue;
        std::istringstream fields(line.substr(name.size() + 1));
        double kib = 0;
        fields >> kib;
        return kib / 1024.0;
    }
    return 0;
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

// The generated files are gigabytes: they go with the run.
struct ScratchRemover {
    ~ScratchRemover() {
        std::error_code ignored;
        fs::remove_all(recordings().parent_path(), ignored);
    }
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// One hour-long studio recording under `stem`, made and registered as the
// recorder does; it becomes the controller's current record.
void make_recording(const recording::RecordingController& controller, const std::string& stem) {
    const projects::CursorTrack track = tracked(kHourMs);
    const fs::path video = recordings() / (stem + ".mp4");
    std::ofstream(video) << "video";
    recording::WebcamCaptureDto webcam;
    webcam.enabled = true;
    projects::write_recording_sidecars(video, track, kHourMs, track.capture, std::nullopt, recording::AudioOptionsDto{},
                                       webcam, std::nullopt, true);
    projects::register_studio_recording(controller, stem, video, 1 << 30, kHourMs,
                                        projects::StudioRemoteInfo{"vid", "rem-" + stem, std::nullopt}, webcam,
                                        recording::AudioOptionsDto{});
}

// Another recording of the same hour under `stem`: the editor files linked,
// the record rewritten for its names.
void copy_recording(const std::string& from, const std::string& stem) {
    for (const auto& entry : fs::directory_iterator(recordings())) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(from + ".") || name == from + ".studio.json") continue;
        fs::create_hard_link(entry.path(), recordings() / (stem + name.substr(from.size())));
    }
    std::ifstream in(recordings() / (from + ".studio.json"), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text = replace_all(std::move(text), "/" + from + ".", "/" + stem + ".");
    for (const char* key : {"\"recording_id\": \"", "\"public_id\": \"local-", "\"remote_public_id\": \"rem-"}) {
        text = replace_all(std::move(text), key + from + "\"", key + stem + "\"");
    }
    std::ofstream(recordings() / (stem + ".studio.json"), std::ios::binary) << text;
}

const recording::RecordingController& library() {
    static ScratchRemover remover;
    static const recording::RecordingController controller = [] {
        auto made = recording::new_recording_controller("https://zolmi.test");
        make_recording(made, "hour");
        const auto base = fs::file_time_type::clock::now() - std::chrono::hours(48);
        for (int i = 1; i < kListed; ++i) {
            const std::string stem = "hour-" + std::to_string(i);
            copy_recording("hour", stem);
            fs::last_write_time(recordings() / (stem + ".studio.json"), base + std::chrono::hours(i));
        }
        fs::last_write_time(recordings() / "hour.studio.json", base + std::chrono::hours(kListed));
        return made;
    }();
    return controller;
}

// The answer as the bridge writes it: one line holding the record.
std::size_t answer_line_bytes(core::json::OrderedValue answer) {
    core::json::OrderedValue line = core::json::OrderedValue::object();
    line["id"] = 1;
    line["ok"] = std::move(answer);
    return core::json::to_text(line).size() + 1;
}

std::size_t get_answer(const fs::path& folder_path) {
    const auto folder = core::ConfinedDir::open(folder_path).value();
    const auto controller = recording::new_recording_controller("https://zolmi.test");
    auto record = projects::find_studio_recording(controller, std::string("local-hour"), folder);
    if (!record) return 0;
    auto answer = recording::to_json(*record);
    record.reset();
    return answer_line_bytes(std::move(answer));
}

std::size_t list_answer(const fs::path& folder_path) {
    auto list = projects::list_native_studio_recordings(folder_path.parent_path(), kListed);
    if (!list || list->size() != kListed) return 0;
    core::json::OrderedValue answer = core::json::OrderedValue::array();
    for (auto& record : *list) {
        answer.push_back(recording::to_json(record));
        record = {};
    }
    list->clear();
    return answer_line_bytes(std::move(answer));
}

struct MemoryFigures {
    double idle_mib = 0;
    double peak_above_idle_mib = 0;
    double after_above_idle_mib = 0;
    double answer_mib = 0;
};

constexpr std::string_view kChildFlag = "--measure-answer=";

// In the child: one answer ("get" or "list") over the folder, its memory
// figures written to standard output.
int measure_here(std::string_view which, const fs::path& folder) {
    MemoryFigures figures;
    figures.idle_mib = status_mib("VmRSS");
    const std::size_t bytes = which == "get" ? get_answer(folder) : list_answer(folder);
    figures.answer_mib = static_cast<double>(bytes) / kMiB;
    figures.peak_above_idle_mib = status_mib("VmHWM") - figures.idle_mib;
    figures.after_above_idle_mib = status_mib("VmRSS") - figures.idle_mib;
    std::printf("%f %f %f %f\n", figures.idle_mib, figures.peak_above_idle_mib, figures.after_above_idle_mib,
                figures.answer_mib);
    return bytes > 0 ? 0 : 1;
}

// Runs one answer in a fresh process of this program (no earlier heap in it)
// and reads the figures it prints.
std::optional<MemoryFigures> measure_in_child(std::string_view which) {
    int ends[2];
    if (::pipe(ends) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[0]);
        ::close(ends[1]);
        const std::string flag = std::string(kChildFlag) + std::string(which);
        const std::string folder = recordings().string();
        ::execl("/proc/self/exe", "studio_bench", flag.c_str(), folder.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ends[1]);
    std::string output;
    char buffer[256];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(got));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    MemoryFigures figures;
    std::istringstream fields(output.substr(output.rfind('\n', output.size() - 2) + 1));
    fields >> figures.idle_mib >> figures.peak_above_idle_mib >> figures.after_above_idle_mib >> figures.answer_mib;
    if (!fields) return std::nullopt;
    return figures;
}

void report_memory(benchmark::State& state, std::string_view which) {
    (void)library();
    std::optional<MemoryFigures> figures;
    for (auto _ : state) figures = measure_in_child(which);
    if (!figures) {
        state.SkipWithError("the child did not answer");
        return;
    }
    state.counters["idle_MiB"] = figures->idle_mib;
    state.counters["answer_MiB"] = figures->answer_mib;
    state.counters["peak_above_idle_MiB"] = figures->peak_above_idle_mib;
    state.counters["peak_goal_MiB"] = figures->answer_mib + kMemorySlackMiB;
    state.counters["after_above_idle_MiB"] = figures->after_above_idle_mib;
    state.counters["after_goal_MiB"] = kMemorySlackMiB;
}

// Seconds a run of the loop took on the wall clock, per iteration.
class WallSeconds {
public:
    double per_iteration(const benchmark::State& state) const {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start_;
        return spent.count() / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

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
// every companion read for the answer.
void BM_GetStudioRecordingFromDisk(benchmark::State& state) {
    (void)library();
    const double read_before = bytes_read_so_far();
    std::size_t answer = 0;
    const WallSeconds wall;
    for (auto _ : state) {
        answer = get_answer(recordings());
        if (answer == 0) state.SkipWithError("the hour-long record was not found");
    }
    state.counters["bytes_read_per_lookup"] =
        (bytes_read_so_far() - read_before) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["answer_MiB"] = static_cast<double>(answer) / kMiB;
    state.counters["seconds"] = wall.per_iteration(state);
    state.counters["goal_seconds"] = kGetGoalSeconds;
}
BENCHMARK(BM_GetStudioRecordingFromDisk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ListTwentyRecords(benchmark::State& state) {
    (void)library();
    const auto before = identities();
    std::size_t answer = 0;
    const WallSeconds wall;
    for (auto _ : state) {
        answer = list_answer(recordings());
        if (answer == 0) state.SkipWithError("the list did not hold twenty records");
    }
    state.counters["records"] = answer > 0 ? kListed : 0;
    state.counters["answer_MiB"] = static_cast<double>(answer) / kMiB;
    state.counters["files_touched"] = files_changed(before);
    state.counters["seconds"] = wall.per_iteration(state);
    state.counters["goal_seconds"] = kListGoalSeconds;
}
BENCHMARK(BM_ListTwentyRecords)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_GetStudioRecordingMemory(benchmark::State& state) { report_memory(state, "get"); }
BENCHMARK(BM_GetStudioRecordingMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ListTwentyRecordsMemory(benchmark::State& state) { report_memory(state, "list"); }
BENCHMARK(BM_ListTwentyRecordsMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]).starts_with(kChildFlag)) {
        return measure_here(std::string_view(argv[1]).substr(kChildFlag.size()), argv[2]);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
