// The stand-in desktop's screen read, and what it allows a recording.
//
// Screen read: a 1920x1080 read of the built-in desktop (three application
// windows) with the cursor trail's transparent overlay over the whole monitor
// drawing a full trail, against the baseline of copying the same frame's
// bytes once (memory speed), measured in the same rounds. CPU time per read;
// goal: at most 5 ms.
//
// Recording: a 20 s studio recording of the built-in 1080p desktop through
// the executable (microphone and system sound on), the program on four
// cores; the frames in the finished file over its duration. Goal: at least
// 55 frames a second (the goal is the baseline here).

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/page_view.hpp"
#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/fake_upload.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;
namespace desktop = platform::desktop;
namespace framework = platform::framework;

constexpr double kReadGoalMs = 5.0;
constexpr double kFpsGoal = 55.0;
constexpr std::uint64_t kRecordingMs = 20'000;

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The built-in desktop with the trail overlay as the program makes it: a
// transparent window over the whole monitor whose page draws the trail.
struct TrailDesktop {
    std::shared_ptr<desktop::Desktop> screen = std::make_shared<desktop::Desktop>();
    std::shared_ptr<framework::PageView> page;

    TrailDesktop() {
        framework::WindowConfig config;
        config.label = "cursor-trail";
        config.url = "index.html#cursor-trail";
        config.transparent = true;
        page = framework::make_page_view(config, screen);
        desktop::DesktopWindow overlay;
        overlay.title = "Zolmi — Annotation";
        overlay.rect = {0, 0, 1920, 1080};
        overlay.transparent = true;
        overlay.ex_style = desktop::kExStyleTopmost;
        overlay.painter = std::make_shared<const desktop::WindowPainter>(
            [page = page](const desktop::Rect& rect) { return page->picture(rect); });
        screen->create_window(overlay);
        // A full trail: a stroke across much of the screen.
        for (std::size_t i = 0; i < framework::kTrailPoints; ++i) {
            const double x = 300.0 + 50.0 * static_cast<double>(i);
            const double y = 200.0 + 25.0 * static_cast<double>(i);
            page->receive("cursor-trail-point", nlohmann::json{{"x", x}, {"y", y}, {"visible", true}}.dump());
        }
    }
};

void BM_ScreenRead1080p(benchmark::State& state) {
    TrailDesktop scene;
    const desktop::Rect screen{0, 0, 1920, 1080};
    std::vector<std::uint8_t> source(1920u * 1080u * 4u, 0x5A), copy(source.size());
    double read_s = 0, copy_s = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        double at = thread_cpu_seconds();
        std::memcpy(copy.data(), source.data(), source.size());
        benchmark::DoNotOptimize(copy.data());
        const double copied = thread_cpu_seconds();
        auto bitmap = scene.screen->read_screen(screen);
        const double read = thread_cpu_seconds();
        if (!bitmap || bitmap->bgra.size() != source.size()) {
            state.SkipWithError("the screen read failed");
            return;
        }
        benchmark::DoNotOptimize(bitmap->bgra.data());
        copy_s += copied - at;
        read_s += read - copied;
        ++rounds;
        state.SetIterationTime(read - copied);
    }
    const double read_ms = read_s * 1000.0 / static_cast<double>(rounds);
    const double copy_ms = copy_s * 1000.0 / static_cast<double>(rounds);
    state.counters["read_cpu_ms"] = read_ms;
    state.counters["copy_cpu_ms"] = copy_ms;
    state.counters["read_vs_copy"] = copy_ms > 0 ? read_ms / copy_ms : 0;
    state.counters["read_vs_goal"] = read_ms / kReadGoalMs;
    std::cout << "screen read " << read_ms << " ms of CPU (a frame's copy " << copy_ms << " ms; goal <= "
              << kReadGoalMs << " ms): " << (read_ms <= kReadGoalMs ? "goal met" : "goal missed") << '\n';
}
BENCHMARK(BM_ScreenRead1080p)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

// This process and everything it starts on its first four allowed cores.
bool pin_to_four_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    cpu_set_t four;
    CPU_ZERO(&four);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 4; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &four);
        ++taken;
    }
    return taken == 4 && sched_setaffinity(0, sizeof four, &four) == 0;
}

// Frames in the file's video over its duration; 0 when ffprobe cannot say.
double frames_per_second(const std::filesystem::path& file) {
    const std::string command = "ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                "stream=nb_read_packets:format=duration -of json '" + file.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    pclose(pipe);
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return 0;
    try {
        const double frames = std::stod(parsed.at("streams").at(0).at("nb_read_packets").get<std::string>());
        const double duration = std::stod(parsed.at("format").at("duration").get<std::string>());
        return duration > 0 ? frames / duration : 0;
    } catch (...) {
        return 0;
    }
}

// Whether the child has exited (a zombie not yet reaped counts) within `limit`.
bool exits_within(pid_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return true;
        const auto close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

void BM_StudioRecording1080p(benchmark::State& state) {
    for (auto _ : state) {
        if (!pin_to_four_cores()) {
            state.SkipWithError("could not pin to four cores");
            return;
        }
        test::TempDir home;
        test::FakeService service;
        test::FakeAuth auth{service};
        test::FakeUpload upload{service};  // a studio recording streams its file as it grows
        test::BridgeTranscript bridge;
        test::finish_onboarding_in_profile(home / "data");
        auto app = test::launch_in_profile_with(home, {"--service-origin=" + service.origin()}, {}, home / "program.log");
        if (auto signed_in = test::sign_in_through_bridge(*app, bridge, auth, service); !signed_in) {
            state.SkipWithError("sign-in failed");
            return;
        }
        auto started = bridge.call(*app, {{"cmd", "start_recording"},
                                          {"args",
                                           {{"mode", "studio"},
                                            {"countdownSeconds", 0},
                                            {"audio", {{"includeMic", true}, {"includeSystemAudio", true}}}}}});
        if (!started.contains("ok")) {
            state.SkipWithError(("start refused: " + started.dump()).c_str());
            return;
        }
        if (!bridge.wait_recorded(*app, kRecordingMs)) {
            state.SkipWithError("the recording went quiet");
            return;
        }
        std::cerr << "recorded " << kRecordingMs << " ms; stopping\n";
        auto stopped = bridge.call(*app, {{"cmd", "stop_recording"}});
        std::cerr << "stop answered " << stopped.dump().substr(0, 200) << '\n';
        // The studio recording's file stays in the profile's recordings.
        std::filesystem::path file;
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home / "data", ec)) {
            if (entry.path().extension() == ".mp4") file = entry.path();
        }
        const double fps = file.empty() ? 0 : frames_per_second(file);
        app->close_stdin();
        // After a studio recording the program has been seen to stay up
        // with its input closed; the figure is taken, so it is ended.
        if (!exits_within(app->pid(), std::chrono::seconds(30))) {
            std::cerr << "the program did not exit within 30 s of its input closing; ending it\n";
            ::kill(app->pid(), SIGTERM);
        }
        app->wait_exit();
        if (fps == 0) {
            state.SkipWithError(("no readable file: " + stopped.dump()).c_str());
            return;
        }
        state.counters["frames_per_second"] = fps;
        state.counters["fps_vs_goal"] = fps / kFpsGoal;
        std::cout << "studio 1080p recording: " << fps << " frames a second (goal >= " << kFpsGoal
                  << "): " << (fps >= kFpsGoal ? "goal met" : "goal missed") << '\n';
    }
}
BENCHMARK(BM_StudioRecording1080p)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zolmi

BENCHMARK_MAIN();
