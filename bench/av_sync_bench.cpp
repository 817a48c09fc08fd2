// Picture and sound together over a long recording on a busy machine: a
// 120 s local recording with microphone and system sound, the program pinned
// to two cores beside two busy loops, with late deliveries and stalls made on
// the way. The speakers play nothing for the first 10 s (their loopback then
// delivers nothing at all, as the system's does), and the last 15 s and the
// stop run on one core beside three busy loops (the program falls behind and
// keeps pace by passing over frames); the stop's answer time is set against
// its goal (5 s). The finished file is read back with the A/V sync reader; the
// figures are set against their goals (the goal is the baseline here):
// |A/V offset| <= 40 ms everywhere, no delivered sound lost, no frame more
// than one frame's time from its capture time.
//
// A fault this build cannot make (its sim line answers an error) is skipped
// and named in the output.
//
// A second phase times the end of short instant recordings with the speakers
// silent against playing: from the stop's call to its answer and to the
// share link. A silent system device should cost nothing there.

#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "support/app_child.hpp"
#include "support/av_sync.hpp"
#include "support/bridge_transcript.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/fake_upload.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kRecordingMs = 120'000;
constexpr double kOffsetGoalMs = 40;

struct Fault {
    std::uint64_t at_ms;
    nlohmann::json line;
};

constexpr std::uint64_t kSilentSpeakersMs = 10'000;
constexpr std::uint64_t kOverloadFromMs = 105'000;
constexpr double kStopGoalS = 5;

const std::vector<Fault>& faults() {
    static const std::vector<Fault> list = {
        {kSilentSpeakersMs, {{"sim", "system_sound"}, {"args", {{"playing", true}}}}},
        {20'000, {{"sim", "hold_audio"}, {"args", {{"device", "system"}, {"ms", 600}}}}},
        {40'000, {{"sim", "hold_audio"}, {"args", {{"device", "microphone"}, {"ms", 600}}}}},
        {60'000, {{"sim", "hold_capture"}, {"args", {{"ms", 300}}}}},
        {70'000, {{"sim", "hold_capture"}, {"args", {{"ms", 1800}}}}},
        {90'000, {{"sim", "hold_pump"}, {"args", {{"ms", 1500}}}}},
    };
    return list;
}

// This process and everything it starts on its first two allowed cores.
bool pin_to_two_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &two);
        ++taken;
    }
    return sched_setaffinity(0, sizeof two, &two) == 0;
}

// The first allowed core of this process.
int first_core() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) return cpu;
    }
    return -1;
}

// Every thread of process `pid` on `cpu` alone (-1: back to this process's cores).
bool pin_process(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu < 0) {
        if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    } else {
        CPU_SET(cpu, &set);
    }
    std::error_code error;
    bool all = true;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        all = sched_setaffinity(tid, sizeof set, &set) == 0 && all;
    }
    return !error && all;
}

class BusyLoops {
public:
    explicit BusyLoops(int count, int cpu = -1) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, cpu] {
                if (cpu >= 0) {
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(cpu, &one);
                    (void)sched_setaffinity(0, sizeof one, &one);
                }
                volatile std::uint64_t spin = 0;
                while (running_.load(std::memory_order_relaxed)) spin = spin + 1;
            });
        }
    }
    ~BusyLoops() {
        running_.store(false);
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> running_{true};
    std::vector<std::thread> threads_;
};

struct Outcome {
    std::optional<test::SyncReport> report;
    std::vector<std::string> skipped;
    std::string error;
    double stop_s = 0;
};

Outcome record_long() {
    Outcome outcome;
    test::TempDir home;
    test::FakeService service;
    test::FakeAuth auth{service};
    test::BridgeTranscript bridge;

    const nlohmann::json extra = {{"free_disk_space", {{(home / "data").string(), 20ULL << 30}}}};
    const auto scenario = home / "desktop.json";
    std::ofstream(scenario) << test::measuring_desktop(kRecordingMs / 1000.0 + 180, false, extra).dump();
    test::finish_onboarding_in_profile(home / "data");
    auto app = test::launch_in_profile(home, "--desktop=" + scenario.string(), service.origin(), home / "program.log");
    if (auto signed_in = test::sign_in_through_bridge(*app, bridge, auth, service); !signed_in) {
        outcome.error = std::string("sign-in failed: ") + signed_in.message();
        return outcome;
    }
    const nlohmann::json silent = {{"sim", "system_sound"}, {"args", {{"playing", false}}}};
    if (auto answer = bridge.call(*app, silent); !answer.contains("ok")) {
        outcome.skipped.push_back(silent.dump() + " answered " + answer.dump());
    }

    auto started = bridge.call(*app, {{"cmd", "start_recording"},
                                      {"args",
                                       {{"mode", "local"},
                                        {"countdownSeconds", 0},
                                        {"audio", {{"includeMic", true}, {"includeSystemAudio", true}}}}}});
    if (!started.contains("ok")) {
        outcome.error = "start refused: " + started.dump();
        return outcome;
    }
    std::size_t next_fault = 0;
    std::optional<BusyLoops> overload;
    for (;;) {
        auto state = test::payload_of(bridge.wait_event(*app, "recording-state-changed", 60s));
        if (state.is_null()) {
            outcome.error = "the recording went quiet";
            return outcome;
        }
        if (test::text_member(state, "phase") != "recording" || !state["elapsed_ms"].is_number_unsigned()) continue;
        const auto elapsed_ms = state["elapsed_ms"].get<std::uint64_t>();
        while (next_fault < faults().size() && elapsed_ms >= faults()[next_fault].at_ms) {
            const auto& line = faults()[next_fault++].line;
            auto answer = bridge.call(*app, line);
            if (!answer.contains("ok")) outcome.skipped.push_back(line.dump() + " answered " + answer.dump());
        }
        if (elapsed_ms >= kOverloadFromMs && !overload) {
            // One core for the program and three busy loops beside it.
            const int core = first_core();
            if (core < 0 || !pin_process(app->pid(), core)) {
                outcome.skipped.push_back("the one-core overload: could not pin the program");
            } else {
                overload.emplace(3, core);
            }
        }
        if (elapsed_ms >= kRecordingMs) break;
    }
    const auto stop_called = std::chrono::steady_clock::now();
    auto stopped = bridge.call(*app, {{"cmd", "stop_recording"}});
    outcome.stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_called).count();
    overload.reset();
    (void)pin_process(app->pid(), -1);
    if (!stopped.contains("ok")) {
        outcome.error = "stop refused: " + stopped.dump();
        return outcome;
    }
    const std::filesystem::path file = stopped["ok"].value("file_path", "");
    auto report = test::read_av_sync(file);
    if (!report) {
        outcome.error = "the file could not be measured: " + report.error().chain();
    } else {
        outcome.report = std::move(*report);
    }
    app->close_stdin();
    app->wait_exit();
    return outcome;
}

void BM_AvSyncOverALongBusyRecording(benchmark::State& state) {
    for (auto _ : state) {
        if (!pin_to_two_cores()) {
            state.SkipWithError("could not pin to two cores");
            return;
        }
        BusyLoops busy(2);
        const auto outcome = record_long();
        if (!outcome.report) {
            state.SkipWithError(outcome.error.c_str());
            return;
        }
        const auto& r = *outcome.report;
        for (const auto& s : outcome.skipped) std::cout << "fault skipped: " << s << '\n';
        std::cout << "measured: " << r.summary() << '\n';
        const double lost_ms = r.microphone.missing_ms + r.system.missing_ms;
        const std::size_t frames_off = r.frames_early + r.frames_late;
        std::cout << "largest |A/V offset| " << r.largest_offset_ms << " ms (goal <= " << kOffsetGoalMs
                  << "), sound lost " << lost_ms << " ms (goal 0), frames off by more than a frame " << frames_off
                  << " (goal 0): " << (r.largest_offset_ms <= kOffsetGoalMs && lost_ms == 0 && frames_off == 0
                                           ? "goal met" : "goal missed")
                  << '\n';
        state.counters["offset_ms"] = r.largest_offset_ms;
        state.counters["offset_vs_goal"] = r.largest_offset_ms / kOffsetGoalMs;
        state.counters["sound_lost_ms"] = lost_ms;
        state.counters["frames_early"] = static_cast<double>(r.frames_early);
        state.counters["frames_late"] = static_cast<double>(r.frames_late);
        state.counters["faults_skipped"] = static_cast<double>(outcome.skipped.size());
        std::cout << "stop answered in " << outcome.stop_s << " s on one core beside three busy loops (goal <= "
                  << kStopGoalS << "): " << (outcome.stop_s <= kStopGoalS ? "goal met" : "goal missed") << '\n';
        state.counters["stop_s"] = outcome.stop_s;
        state.counters["stop_vs_goal"] = outcome.stop_s / kStopGoalS;
    }
}
BENCHMARK(BM_AvSyncOverALongBusyRecording)->Iterations(1)->Unit(benchmark::kSecond);

// ---- the share link with silent speakers ---------------------------------------

constexpr int kShareRounds = 4;
constexpr std::uint64_t kShareRecordingMs = 3000;

struct StopTimes {
    double answer_s = 0;
    double link_s = 0;
};

// One instant recording of `kShareRecordingMs` with the speakers playing or
// not, stopped: the times from the stop's call to its answer and to the
// share link. Nothing on error (named in `error`).
std::optional<StopTimes> time_instant_stop(bool speakers_playing, std::string& error) {
    test::TempDir home;
    test::FakeService service;
    test::FakeAuth auth{service};
    test::FakeUpload upload{service};
    test::BridgeTranscript bridge;
    upload.set_complete_ids("video-share", "pub-share");

    const nlohmann::json extra = {{"free_disk_space", {{(home / "data").string(), 20ULL << 30}}}};
    const auto scenario = home / "desktop.json";
    std::ofstream(scenario) << test::measuring_desktop(60, false, extra).dump();
    test::finish_onboarding_in_profile(home / "data");
    auto app = test::launch_in_profile(home, "--desktop=" + scenario.string(), service.origin(), home / "program.log");
    if (auto signed_in = test::sign_in_through_bridge(*app, bridge, auth, service); !signed_in) {
        error = std::string("sign-in failed: ") + signed_in.message();
        return std::nullopt;
    }
    const nlohmann::json speakers = {{"sim", "system_sound"}, {"args", {{"playing", speakers_playing}}}};
    if (auto answer = bridge.call(*app, speakers); !answer.contains("ok")) {
        error = speakers.dump() + " answered " + answer.dump();
        return std::nullopt;
    }
    auto started = bridge.call(*app, {{"cmd", "start_recording"},
                                      {"args",
                                       {{"mode", "instant"},
                                        {"countdownSeconds", 0},
                                        {"audio", {{"includeMic", true}, {"includeSystemAudio", true}}}}}});
    if (!started.contains("ok")) {
        error = "start refused: " + started.dump();
        return std::nullopt;
    }
    if (!bridge.wait_recorded(*app, kShareRecordingMs)) {
        error = "the recording went quiet";
        return std::nullopt;
    }
    const auto stop_called = std::chrono::steady_clock::now();
    auto stopped = bridge.call(*app, {{"cmd", "stop_recording"}});
    StopTimes times;
    times.answer_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_called).count();
    if (!stopped.contains("ok")) {
        error = "stop refused: " + stopped.dump();
        return std::nullopt;
    }
    // The link is announced before the answer or after it; one read along
    // with the answer counts at the answer's time.
    if (bridge.wait_event(*app, "share-link-ready", 60s).is_null()) {
        error = "no share link";
        return std::nullopt;
    }
    times.link_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_called).count();
    app->close_stdin();
    app->wait_exit();
    return times;
}

void BM_InstantShareLinkWithSilentSpeakers(benchmark::State& state) {
    for (auto _ : state) {
        for (const bool playing : {true, false}) {
            double answer_sum = 0, link_sum = 0, answer_max = 0, link_max = 0;
            for (int round = 0; round < kShareRounds; ++round) {
                std::string error;
                const auto times = time_instant_stop(playing, error);
                if (!times) {
                    state.SkipWithError(error.c_str());
                    return;
                }
                answer_sum += times->answer_s;
                link_sum += times->link_s;
                answer_max = std::max(answer_max, times->answer_s);
                link_max = std::max(link_max, times->link_s);
            }
            const char* name = playing ? "playing" : "silent";
            std::cout << "speakers " << name << ": stop answered in " << answer_sum / kShareRounds << " s (largest "
                      << answer_max << "), share link at " << link_sum / kShareRounds << " s (largest " << link_max
                      << ") after the stop's call, " << kShareRounds << " rounds\n";
            state.counters[std::string(name) + "_stop_s"] = answer_sum / kShareRounds;
            state.counters[std::string(name) + "_link_s"] = link_sum / kShareRounds;
        }
    }
}
BENCHMARK(BM_InstantShareLinkWithSilentSpeakers)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zolmi

BENCHMARK_MAIN();
