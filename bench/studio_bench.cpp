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
//   its files and its answer text made as the bridge writes it, member by
//   member (goal: at most 1.5 s): time, bytes read, the answer's size.
// - BM_ListTwentyRecords: `list_native_studio_recordings` with limit 20 over
//   the twenty hour-long records, asked of the executable (zolmi-desktop
//   beside this program's build folder) through its bridge, in a profile
//   whose recordings folder is this one. Reported: seconds from the call to
//   the end of its answer line (goal: at most 20 s) and the program's CPU
//   seconds for it (user and system), records and the line's
//   size (read as it arrives, never held), and from the program's /proc
//   status: resident memory at idle, its peak above idle while it answers
//   (goal: at most one record's answer + 64 MiB, as the line is written
//   record by record) and what stays above idle after (goal: at most 64 MiB).
// - BM_CameraSaveWithSharePoll: the camera save of the hour-long record
//   while `get_native_studio_share_status` polls a loopback service:
//   the save's seconds, the event's size, the poll's median and slowest
//   answer during the saves (goal: at most 50 ms) beside its slowest answer
//   with nothing else running.
// - BM_GetStudioRecordingMemory: `get_studio_recording` of the hour-long
//   recording found on disk, asked of the executable through its bridge as
//   the list is (a fresh program, so nothing earlier is in its heap);
//   reported from its /proc status: resident memory at idle, its peak above
//   idle while it answers (goal: at most the answer's size + 64 MiB) and what
//   stays above idle after (goal: at most 64 MiB).

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "bench_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "app_context/app_context.hpp"
#include "core/json.hpp"

#include "projects/sidecar_writer.hpp"
#include "projects/studio_library.hpp"
#include "projects/studio_records.hpp"
#include "projects/studio_share.hpp"
#include "recording/recording_controller.hpp"
#include "recording/studio_payload.hpp"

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

// The recordings folder of a profile under the scratch folder, so the
// executable run with that profile lists these recordings.
fs::path recordings() {
    static const fs::path folder = [] {
        const fs::path out = bench::scratch_dir("zolmi-studio-bench") / "data" /
                             std::string(app_context::kIdentifier) / "recordings";
        fs::create_directories(out);
        return out;
    }();
    return folder;
}

// The generated files are gigabytes: they go with the run.
struct ScratchRemover {
    // Taken first, so the folder's name outlives this remover at exit.
    const fs::path root = bench::scratch_dir("zolmi-studio-bench");
    ~ScratchRemover() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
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

// The lookup's answer line as the bridge writes it, member by member with
// the companion texts moved out of the record; its size with the newline.
std::size_t get_answer(const fs::path& folder_path) {
    const auto folder = core::ConfinedDir::open(folder_path).value();
    const auto controller = recording::new_recording_controller("https://zolmi.test");
    auto record = projects::find_studio_recording(controller, std::string("local-hour"), folder);
    if (!record) return 0;
    std::size_t bytes = std::string_view(R"({"id":1,"ok":{)").size();
    auto members = recording::to_json_members(std::move(*record));
    record.reset();
    for (std::size_t i = 0; i < members.size(); ++i) {
        bytes += (i > 0 ? 1 : 0);
        members[i].for_each_part([&](std::string_view part) {
            benchmark::DoNotOptimize(part.data());
            bytes += part.size();
        });
        members[i] = {};  // written: let go, as the bridge does
    }
    return bytes + std::string_view("}}\n").size();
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

// A figure of a process's /proc status in MiB ("VmRSS", "VmHWM").
double process_status_mib(pid_t pid, const std::string& name) {
    return zolmi::bench::status_mib(std::to_string(pid), name);
}

// CPU seconds (user and system) a process has used so far, from its /proc stat.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which ends at the last ')'.
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stod(field);
        if (i == 15) system = std::stod(field);
    }
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The executable of this build (bench/ and app/ are siblings).
fs::path desktop_program() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return self.parent_path().parent_path() / "app" / "zolmi-desktop";
}

// zolmi-desktop driven through its bridge in the scratch profile. Its lines
// are read as they arrive: only the start of each line is kept (to know
// whose answer it is), so a line of a GB is counted, never held.
class DesktopChild {
public:
    DesktopChild() {
        const fs::path scratch = bench::scratch_dir("zolmi-studio-bench");
        fs::create_directories(scratch / "home");
        fs::create_directories(scratch / "run");
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string program = desktop_program().string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::setenv("HOME", (scratch / "home").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (scratch / "run").c_str(), 1);
            ::execl(program.c_str(), program.c_str(), "--bridge=stdio", "--service-origin=http://127.0.0.1:9",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~DesktopChild() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            // The closed input quits it; one that does not go is ended.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                drain(std::chrono::milliseconds(100));
            }
        }
        if (output_ >= 0) ::close(output_);
    }

    pid_t pid() const { return pid_; }

    bool send(const std::string& line) {
        const std::string text = line + "\n";
        return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    struct Answer {
        std::size_t bytes = 0;     // the line with its newline
        std::size_t elements = 0;  // of the "ok" array
        bool ok = false;           // {"id":N,"ok":[ ... ]} or {"id":N,"ok":{ ... }}, and no "err"
        bool object = false;       // the "ok" member is an object
    };
    // Reads lines until the answer to `id` has ended (bounded by `limit`).
    std::optional<Answer> answer(int id, std::chrono::seconds limit) {
        const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!read_some(deadline)) return std::nullopt;
            while (!ended_.empty()) {
                Line line = std::move(ended_.front());
                ended_.erase(ended_.begin());
                if (!line.start.starts_with(prefix)) continue;  // an event or another answer
                Answer out;
                out.bytes = line.bytes;
                out.elements = line.elements;
                out.object = line.start.starts_with(prefix + "\"ok\":{");
                out.ok = (out.object || line.start.starts_with(prefix + "\"ok\":[")) && !line.failed;
                return out;
            }
        }
        return std::nullopt;
    }

private:
    struct Line {
        std::string start;  // the first bytes
        std::size_t bytes = 0;
        std::size_t elements = 0;
        bool failed = false;  // a top-level "err" member
    };

    void drain(std::chrono::milliseconds limit) { (void)read_some(std::chrono::steady_clock::now() + limit); }

    // Reads what is there (waiting until the deadline for something), and
    // follows each line's nesting to count the elements of its array.
    bool read_some(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{output_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
        const ssize_t got = ::read(output_, buffer_.data(), buffer_.size());
        if (got <= 0) return false;
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buffer_[static_cast<std::size_t>(i)];
            ++current_.bytes;
            if (current_.start.size() < 64) current_.start.push_back(c);
            if (c == '\n') {
                ended_.push_back(std::move(current_));
                current_ = {};
                depth_ = 0;
                continue;
            }
            if (in_string_) {
                if (escaped_) {
                    escaped_ = false;
                } else if (c == '\\') {
                    escaped_ = true;
                } else if (c == '"') {
                    in_string_ = false;
                    if (depth_ == 1 && key_ == "err") current_.failed = true;
                } else if (depth_ == 1) {
                    key_.push_back(c);
                }
                continue;
            }
            if (c == '"') {
                in_string_ = true;
                if (depth_ == 1) key_.clear();
            } else if (c == '{' || c == '[') {
                // Each record is an object right inside the "ok" array.
                if (++depth_ == 3) ++current_.elements;
            } else if (c == '}' || c == ']') {
                --depth_;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::vector<char> buffer_ = std::vector<char>(1 << 20);
    Line current_;
    std::vector<Line> ended_;
    int depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    std::string key_;
};

// Waits until the program's resident size stays put for a second (its
// start-up work, or the end of an answer, done), at most 20 s; answers it in
// MiB.
double settled_resident_mib(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    double last = process_status_mib(pid, "VmRSS");
    int steady_samples = 0;
    while (steady_samples < 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double now = process_status_mib(pid, "VmRSS");
        steady_samples = std::abs(now - last) < 1.0 ? steady_samples + 1 : 0;
        last = now;
    }
    return last;
}

// Whether the program started and answers its bridge (a command it does
// not know is enough); the benchmark is skipped when it does not.
bool answering(DesktopChild& child, benchmark::State& state) {
    const std::string ping = R"({"id":0,"window":"main","cmd":"no_such_command","args":{}})";
    if (child.pid() > 0 && child.send(ping) && child.answer(0, std::chrono::seconds(60))) return true;
    state.SkipWithError("zolmi-desktop did not start (build the zolmi-desktop target)");
    return false;
}

void BM_ListTwentyRecords(benchmark::State& state) {
    (void)library();
    const auto before = identities();
    DesktopChild child;
    if (!answering(child, state)) return;
    const double idle = settled_resident_mib(child.pid());
    // The peak is counted from here on (writing 5 resets VmHWM).
    std::ofstream("/proc/" + std::to_string(child.pid()) + "/clear_refs") << "5";
    std::optional<DesktopChild::Answer> answer;
    const double cpu_before = process_cpu_seconds(child.pid());
    const WallSeconds wall;
    for (auto _ : state) {
        child.send(R"({"id":1,"window":"main","cmd":"list_native_studio_recordings","args":{"limit":20}})");
        answer = child.answer(1, std::chrono::seconds(600));
    }
    const double seconds = wall.per_iteration(state);
    // The program's own CPU time for it: less shaken by a busy machine than the wall clock.
    const double program_cpu_seconds = process_cpu_seconds(child.pid()) - cpu_before;
    const double peak = process_status_mib(child.pid(), "VmHWM");
    // The program hands its freed pages back just after the line ends.
    const double after = settled_resident_mib(child.pid());
    if (!answer || !answer->ok || answer->elements != kListed) {
        state.SkipWithError("the list did not answer twenty records");
        return;
    }
    const double answer_mib = static_cast<double>(answer->bytes) / kMiB;
    state.counters["seconds"] = seconds;
    state.counters["program_cpu_seconds"] = program_cpu_seconds;
    state.counters["goal_seconds"] = kListGoalSeconds;
    state.counters["records"] = static_cast<double>(answer->elements);
    state.counters["answer_MiB"] = answer_mib;
    state.counters["idle_MiB"] = idle;
    state.counters["peak_above_idle_MiB"] = peak - idle;
    state.counters["peak_goal_MiB"] = answer_mib / kListed + kMemorySlackMiB;
    state.counters["after_above_idle_MiB"] = after - idle;
    state.counters["after_goal_MiB"] = kMemorySlackMiB;
    state.counters["files_touched"] = files_changed(before);
}
BENCHMARK(BM_ListTwentyRecords)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_GetStudioRecordingMemory(benchmark::State& state) {
    (void)library();
    DesktopChild child;
    if (!answering(child, state)) return;
    const double idle = settled_resident_mib(child.pid());
    std::ofstream("/proc/" + std::to_string(child.pid()) + "/clear_refs") << "5";
    std::optional<DesktopChild::Answer> answer;
    for (auto _ : state) {
        child.send(R"({"id":1,"window":"main","cmd":"get_studio_recording","args":{"publicId":"local-hour"}})");
        answer = child.answer(1, std::chrono::seconds(120));
    }
    const double peak = process_status_mib(child.pid(), "VmHWM");
    const double after = settled_resident_mib(child.pid());
    if (!answer || !answer->ok || !answer->object) {
        state.SkipWithError("the lookup did not answer the record");
        return;
    }
    const double answer_mib = static_cast<double>(answer->bytes) / kMiB;
    state.counters["idle_MiB"] = idle;
    state.counters["answer_MiB"] = answer_mib;
    state.counters["peak_above_idle_MiB"] = peak - idle;
    state.counters["peak_goal_MiB"] = answer_mib + kMemorySlackMiB;
    state.counters["after_above_idle_MiB"] = after - idle;
    state.counters["after_goal_MiB"] = kMemorySlackMiB;
}
BENCHMARK(BM_GetStudioRecordingMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();


// ---- the camera save, with share-status polls meanwhile ----

// One `get_native_studio_share_status` of the hour-long record against the
// loopback service: its answer time in ms, none when it failed.
std::optional<double> share_status_ms(const recording::RecordingController& controller,
                                      const core::ConfinedDir& folder, const std::string& origin) {
    const auto start = std::chrono::steady_clock::now();
    auto status = projects::get_native_studio_share_status(controller, folder, origin, "local-hour");
    const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
    if (!status || !status->ready) return std::nullopt;
    return spent.count();
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[at];
}

// What `save_webcam_sidecar` does once the camera file is on disk, for the
// hour-long record (the camera attached: its companions read as text, the
// compat files and the record's file rewritten, the event's payload made
// and written as the bridge writes it; the camera alternates between webm
// and mp4 so every save rewrites the compat files), while the share-status
// command is asked again and again against a loopback service. Reported:
// the save's seconds and the event's size, the poll's median and slowest
// answer during the saves (goal: the slowest within 50 ms) and, as the
// baseline, its slowest answer with no save running.
void BM_CameraSaveWithSharePoll(benchmark::State& state) {
    constexpr double kPollGoalMs = 50.0;
    const auto& controller = library();
    const auto folder = core::ConfinedDir::open(recordings()).value();

    httplib::Server service;
    service.Get(R"(/api/videos/([^/]+))", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"processing_status":"ready","video_url":"https://zolmi.test/v.mp4"})",
                             "application/json");
    });
    // Bound and listening from here on: polls queue until the thread serves them.
    const int port = service.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        state.SkipWithError("no loopback port for the service");
        return;
    }
    std::thread serving([&] { service.listen_after_bind(); });
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);

    std::vector<double> idle;
    std::vector<double> during;
    std::size_t failed_polls = 0;
    for (int i = 0; i < 20; ++i) {
        if (auto ms = share_status_ms(controller, folder, origin)) idle.push_back(*ms); else ++failed_polls;
    }
    double save_seconds = 0;
    std::size_t event_bytes = 0;
    bool saved = true;
    int round = 0;
    for (auto _ : state) {
        const fs::path camera = recordings() / (round++ % 2 == 0 ? "hour.camera.webm" : "hour.camera.mp4");
        std::ofstream(camera) << "camera";
        std::atomic<bool> done = false;
        std::thread save([&] {
            const auto start = std::chrono::steady_clock::now();
            auto updated = projects::attach_studio_webcam_sidecar(controller, folder, "local-hour", camera);
            if (updated) {
                event_bytes = core::json::to_text(recording::studio_record_payload(std::move(*updated))).size();
            } else {
                saved = false;
            }
            save_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            done = true;
        });
        // Polled as the editor polls, often enough to meet every stage of the save.
        while (!done) {
            if (auto ms = share_status_ms(controller, folder, origin)) during.push_back(*ms); else ++failed_polls;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        save.join();
        fs::remove(camera);
    }
    service.stop();
    serving.join();
    if (!saved) state.SkipWithError("the camera was not attached to the hour-long record");
    if (failed_polls > 0) state.SkipWithError("a share-status poll failed");

    state.counters["save_seconds"] =
        save_seconds / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["event_MiB"] = static_cast<double>(event_bytes) / kMiB;
    state.counters["polls_during_saves"] = static_cast<double>(during.size());
    state.counters["poll_median_ms"] = percentile(during, 0.5);
    state.counters["poll_max_ms"] = percentile(during, 1.0);
    state.counters["baseline_idle_poll_max_ms"] = percentile(idle, 1.0);
    state.counters["goal_poll_max_ms"] = kPollGoalMs;
}
BENCHMARK(BM_CameraSaveWithSharePoll)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
