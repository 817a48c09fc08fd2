// The start-up sequence through real child processes of the executable.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shell/run.hpp"
#include "support/app_child.hpp"
#include "support/call_trace.hpp"
#include "support/crash_envelope.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;
using test::AppChild;
using test::FakeAnswer;
using test::FakeService;

constexpr const char* kRoute = "/api/7/envelope/";

using ::zolmi::test::read_text;

class Startup : public testing::Test {
protected:
    void SetUp() override { receiver_.set_default("POST", kRoute, FakeAnswer::json(200, {{"id", "ok"}})); }

    test::Environment env(test::Environment extra = {}) { return test::profile_environment(home_, std::move(extra)); }
    std::pair<std::string, std::string> dsn() const {
        return {"ZOLMI_DESKTOP_SENTRY_DSN",
                fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/7", receiver_.port())};
    }
    std::vector<nlohmann::json> events_received() {
        std::vector<nlohmann::json> out;
        for (const auto& request : receiver_.requests("POST", kRoute)) {
            auto envelope = test::parse_envelope(request.body);
            if (const auto* item = envelope.find("event")) out.push_back(item->json());
        }
        return out;
    }

    test::TempDir home_;
    FakeService receiver_;
};

TEST_F(Startup, BlankEndpointLeavesCrashReportingOffAndWindowsHidden) {
    const auto log = home_ / "stderr.txt";
    AppChild app({"--bridge=stdio"}, env({{"ZOLMI_DESKTOP_SENTRY_DSN", "   "}, {"ZOLMI_SENTRY_SMOKE_TEST", "1"}}), log);
    app.send({{"id", 1}, {"sim", "windows"}});
    auto windows = app.answer(1);
    app.close_stdin();
    EXPECT_EQ(app.wait_exit().code, 0);

    std::vector<std::string> labels;
    for (const auto& window : windows["ok"]["app"]) {
        // A fresh profile gets the setup window (opening as this runs), not
        // the panel; the declared windows all stay hidden.
        if (window["label"] == "onboarding") continue;
        labels.push_back(window["label"]);
        EXPECT_FALSE(window["visible"]) << window["label"];
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"main", "countdown", "share", "webcam", "webcam-controls",
                                                "stop-controls", "recording-hint", "source-highlight",
                                                "area-select", "cursor-trail"}));
    const std::string text = read_text(log);
    EXPECT_NE(text.find("sentry disabled (no ZOLMI_DESKTOP_SENTRY_DSN) crash_reporting=false"), std::string::npos);
    EXPECT_NE(text.find("Zolmi Sentry smoke test log"), std::string::npos);  // logged, nothing sent
    EXPECT_TRUE(receiver_.requests().empty());
}

TEST_F(Startup, SmokeTestSendsOneEventOnlyForExactlyOne) {
    for (const char* value : {"true", " 1", "11"}) {
        AppChild app({"--bridge=stdio"}, env({dsn(), {"ZOLMI_SENTRY_SMOKE_TEST", value}}));
        app.close_stdin();
        EXPECT_EQ(app.wait_exit().code, 0) << value;
    }
    EXPECT_TRUE(events_received().empty());

    AppChild app({"--bridge=stdio"}, env({dsn(), {"ZOLMI_SENTRY_SMOKE_TEST", "1"},
                                          {"ZOLMI_DESKTOP_SENTRY_ENVIRONMENT", "staging"}}));
    app.close_stdin();
    EXPECT_EQ(app.wait_exit().code, 0);
    ASSERT_TRUE(receiver_.wait_for_requests("POST", kRoute, 1));
    auto events = events_received();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["message"]["formatted"], "Zolmi Sentry smoke test log");
    EXPECT_EQ(events[0]["environment"], "staging");
    EXPECT_EQ(events[0]["release"], "zolmi-desktop@1.1.82");
    EXPECT_EQ(events[0]["tags"]["surface"], "desktop-native");
    EXPECT_EQ(events[0]["extra"]["smoke_test"], true);  // the boolean, not the text
}

TEST_F(Startup, ForcedCrashAbortsBeforeAnyWindowAndTheReporterForwardsIt) {
    AppChild app({"--bridge=stdio"}, env({dsn(), {"ZOLMI_DESKTOP_FORCE_NATIVE_CRASH", "1"}}));
    EXPECT_TRUE(app.next(30s).is_null());  // no bridge output: nothing was built
    EXPECT_EQ(app.wait_exit().signal, SIGABRT);

    // The reporter process sends the native crash after the program died.
    bool native = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!native && std::chrono::steady_clock::now() < deadline) {
        for (const auto& request : receiver_.requests("POST", kRoute)) {
            auto envelope = test::parse_envelope(request.body);
            const auto* event = envelope.find("event");
            const auto* dump = envelope.find("attachment");
            if (event == nullptr || dump == nullptr) continue;
            EXPECT_EQ(event->json()["exception"]["values"][0]["value"], "fatal signal SIGABRT");
            EXPECT_NE(dump->payload.find("signal=6"), std::string::npos);
            native = true;
        }
        if (!native) std::this_thread::sleep_for(50ms);  // polling the receiver's log
    }
    EXPECT_TRUE(native);
}

TEST_F(Startup, CrashReporterServerArgumentNeverBuildsWindows) {
    // With crash reporting on, a reporter process that cannot reach its peer fails arming: exit 1.
    AppChild reporter({"first", "--crash-reporter-server=" + (home_ / "nobody.sock").string()}, env({dsn()}));
    EXPECT_EQ(reporter.wait_exit().code, 1);

    // With crash reporting off it starts like any other process.
    AppChild plain({"--bridge=stdio", "--crash-reporter-server=x"}, env());
    plain.send({{"id", 1}, {"cmd", "ping"}, {"window", "main"}, {"args", nlohmann::json::object()}});
    EXPECT_EQ(plain.answer(1)["ok"], "pong");
    plain.close_stdin();
    EXPECT_EQ(plain.wait_exit().code, 0);
}

TEST_F(Startup, CommandsReachTheDispatcherThroughTheBridge) {
    AppChild app({"--bridge=stdio"}, env());
    const auto args = nlohmann::json::object();
    app.send({{"id", 1}, {"window", "main"}, {"cmd", "ping"}, {"args", args}});
    app.send({{"id", 2}, {"window", "main"}, {"cmd", "no_such_command"}, {"args", args}});
    app.send({{"id", 3}, {"window", "main"}, {"cmd", "get_recording_settings"}, {"args", args}});
    app.send({{"id", 4}, {"window", "main"}, {"cmd", "update_recording_settings"}, {"args", {{"settings", 5}}}});
    EXPECT_EQ(app.answer(1)["ok"], "pong");
    EXPECT_EQ(app.answer(2)["err"], "Command no_such_command not found");
    EXPECT_EQ(app.answer(3)["ok"]["recordingMode"], "instant");
    const std::string refused = app.answer(4)["err"];
    EXPECT_TRUE(refused.starts_with("invalid args `settings` for command `update_recording_settings`")) << refused;
    app.close_stdin();
    EXPECT_EQ(app.wait_exit().code, 0);
}

TEST(StartupPlugins, RegisteredInTheirOrder) {
    std::vector<std::string> names;
    for (const auto& plugin : startup_plugins()) names.emplace_back(plugin->name());
    EXPECT_EQ(names, (std::vector<std::string>{"single-instance", "shell", "deep-link", "dialog", "store",
                                               "clipboard", "notification", "updater", "process", "webview-scale",
                                               "global-shortcut"}));
}

TEST_F(Startup, ASecondLaunchHandsItsLinkToTheFirstAndEnds) {
    const auto first_log = home_ / "first.txt";
    AppChild first({"--bridge=stdio"}, env(), first_log);
    first.send({{"id", 1}, {"window", "main"}, {"cmd", "ping"}, {"args", nlohmann::json::object()}});
    ASSERT_EQ(first.answer(1)["ok"], "pong");

    AppChild second({"--bridge=stdio", "zolmi://open?token=second-launch-secret"}, env());
    EXPECT_TRUE(second.next().is_null());  // no bridge output: it never ran as a program
    second.close_stdin();
    EXPECT_EQ(second.wait_exit().code, 0);

    // The hand-over runs on the first's main thread before this call.
    first.send({{"id", 2}, {"window", "main"}, {"cmd", "ping"}, {"args", nlohmann::json::object()}});
    ASSERT_EQ(first.answer(2)["ok"], "pong");
    bool announced = false;
    for (const auto& event : first.events()) {
        if (event["event"] != "deep-link://new-url") continue;
        EXPECT_EQ(event["payload"], nlohmann::json::array({"zolmi://open?token=second-launch-secret"}));
        announced = true;
    }
    EXPECT_TRUE(announced);
    first.close_stdin();
    EXPECT_EQ(first.wait_exit().code, 0);
    const std::string text = read_text(first_log);
    EXPECT_NE(text.find("second instance args count=1"), std::string::npos) << text;
    EXPECT_EQ(text.find("second-launch-secret"), std::string::npos) << text;
}

}  // namespace
}  // namespace zolmi

namespace zolmi {
namespace {

using test::CallTrace;
using test::TracedCall;

// The setup step's debug lines, by number, in the order they were logged.
std::vector<int> setup_steps_logged(const std::string& log) {
    std::vector<int> steps;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("setup step ");
        if (at != std::string::npos) steps.push_back(std::stoi(line.substr(at + 11)));
    }
    return steps;
}

const std::vector<int> kSetupSteps = {3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

// What one setup step leaves behind, as the system saw it: a call the main
// thread made (the step runs there), or for a step that hands its work to
// another thread, a call of that thread.
struct StepEffect {
    int step;
    std::string what;
    std::function<bool(const CallTrace&, const TracedCall&)> matches;
};

bool names_file(const TracedCall& call, std::string_view name) {
    const std::string path = call.path();
    return path == name || std::string_view(path).ends_with("/" + std::string(name));
}

StepEffect opens(int step, std::string name) {
    return {step, "opens " + name, [name](const CallTrace& trace, const TracedCall& call) {
                return call.tid == trace.main_tid && call.name.starts_with("openat") && names_file(call, name);
            }};
}

StepEffect looks_up(int step, std::string name) {
    return {step, "looks up " + name, [name](const CallTrace& trace, const TracedCall& call) {
                return call.tid == trace.main_tid && (call.name == "newfstatat" || call.name == "readlink") &&
                       names_file(call, name);
            }};
}

StepEffect starts_thread(int step, std::string name) {
    return {step, "starts thread " + name, [name](const CallTrace& trace, const TracedCall& call) {
                return call.tid == trace.main_tid && trace.started_thread(call) == name;
            }};
}

// A thread started here that then opens `name`: the work handed to it.
StepEffect starts_thread_opening(int step, std::string name) {
    return {step, "starts the thread that opens " + name, [name](const CallTrace& trace, const TracedCall& call) {
                if (call.tid != trace.main_tid || !call.name.starts_with("clone") || !call.result) return false;
                return std::ranges::any_of(trace.calls, [&](const TracedCall& later) {
                    return later.tid == *call.result && later.name.starts_with("openat") && names_file(later, name);
                });
            }};
}

// A log line (standard error) holding `text`, from any thread.
StepEffect logs(int step, std::string text) {
    return {step, "logs " + text, [text](const CallTrace&, const TracedCall& call) {
                return call.name == "write" && call.text.starts_with("(2, ") && call.text.find(text) != std::string::npos;
            }};
}

// A bridge line (standard output) for the event, from the main thread.
StepEffect emits(int step, std::string event) {
    return {step, "emits " + event, [event](const CallTrace& trace, const TracedCall& call) {
                return call.tid == trace.main_tid && call.name == "write" && call.text.starts_with("(1, ") &&
                       call.text.find(R"(\"event\":\")" + event + R"(\")") != std::string::npos;
            }};
}

// The main thread saves the settings file with the keys `with` and without
// the keys `without`: the file as it stands after this step and before the
// next that changes it. (Store changes are also announced as events, but
// any thread that changes the store may be the one to announce them.)
StepEffect saves_settings(int step, std::vector<std::string> with, std::vector<std::string> without) {
    auto has = [](const TracedCall& call, const std::string& key) {
        return call.text.find(R"(\")" + key + R"(\": )") != std::string::npos;
    };
    return {step, fmt::format("saves the settings with {} and without {}", fmt::join(with, ","), fmt::join(without, ",")),
            [=](const CallTrace& trace, const TracedCall& call) {
                if (call.tid != trace.main_tid || call.name != "write" || call.text.starts_with("(1, ") ||
                    call.text.starts_with("(2, ") || call.text.find(R"(, "{\n  \")") == std::string::npos)
                    return false;
                return std::ranges::all_of(with, [&](const auto& key) { return has(call, key); }) &&
                       std::ranges::none_of(without, [&](const auto& key) { return has(call, key); });
            }};
}

// Whether every effect shows in the trace so far: the threads a step starts
// name themselves, and do their first work, only once they get to run.
bool all_present(const CallTrace& trace, const std::vector<StepEffect>& effects) {
    return std::ranges::all_of(effects, [&](const StepEffect& effect) {
        return std::ranges::any_of(trace.calls, [&](const TracedCall& call) { return effect.matches(trace, call); });
    });
}

// The effects come in the order of their steps, each after the one before
// it: moving a step past a neighbour moves its effect past the neighbour's.
// (An effect several steps share, such as reading the settings file, is
// taken at its first place after the step before.)
void expect_in_step_order(const CallTrace& trace, const std::vector<StepEffect>& effects) {
    std::size_t index = 0;
    std::string found;
    for (const auto& effect : effects) {
        while (index < trace.calls.size() && !effect.matches(trace, trace.calls[index])) ++index;
        if (index == trace.calls.size()) {
            ADD_FAILURE() << "step " << effect.step << " never " << effect.what << " after the steps before it:" << found;
            return;
        }
        found += fmt::format("\n  step {} {} at call {}", effect.step, effect.what, index);
        ++index;
    }
}

// Fresh and signed in, every step runs in its order, and neither shows the
// panel (the first has the setup window, the second waits for the tray).
TEST_F(Startup, TheSetupStepRunsInItsOrderSignedOutAndSignedIn) {
    ASSERT_TRUE(test::call_tracer_available()) << "the order is read with strace";
    const auto data = home_ / "data";
    auto launch = [&](const std::string& name) {
        return test::launch_traced_in_profile(home_, {{"SPDLOG_LEVEL", "debug"}}, home_ / (name + ".txt"), home_ / (name + ".trace"));
    };
    auto visible = [](AppChild& app, int id, std::string_view label) {
        app.send({{"id", id}, {"sim", "windows"}});
        const auto answer = app.answer(id);
        for (const auto& window : answer["ok"]["app"]) {
            if (window.value("label", "") == label) return window.value("visible", false);
        }
        return false;
    };
    auto pressed = [](AppChild& app, int id, std::string_view shortcut) {
        app.send({{"id", id}, {"sim", "press_shortcut"}, {"args", {{"shortcut", shortcut}}}});
        return app.answer(id)["ok"];
    };
    {
        auto fresh = launch("fresh");
        // The setup window's own opening is followed in the settings tests.
        EXPECT_FALSE(visible(*fresh, 1, "main"));
        // Steps 15, 21 and 24: the tray, the start/stop hotkey and the
        // recorder actions' keys are in place.
        fresh->send({{"id", 2}, {"sim", "tray"}});
        EXPECT_FALSE(fresh->answer(2)["ok"].empty());
        EXPECT_EQ(pressed(*fresh, 3, "Control+Alt+KeyR"), true);
        EXPECT_EQ(pressed(*fresh, 4, "Control+Alt+KeyP"), true);
        // Only a first run records its version (step 23).
        const std::vector<StepEffect> effects = {
            starts_thread(4, "webcam-controls"),
            starts_thread_opening(5, "local-recordings"),
            starts_thread(6, "zolmi-recovery-"),
            looks_up(9, "segmentation"),
            logs(11, "agent bridge: unsupported"),
            starts_thread(12, "zolmi-auth-exp"),
            starts_thread(13, "zolmi-ping"),
            saves_settings(21, {"hotkey_default_migration"}, {"whats_new_seen_version"}),
            starts_thread(22, "clipboard-histo"),
            saves_settings(23, {"whats_new_seen_version"}, {}),
            starts_thread(28, "zolmi-updater"),
            starts_thread(29, "zolmi-policy"),
            logs(30, "notification permission state="),
        };
        const auto trace = home_ / "fresh.trace";
        EXPECT_TRUE(test::eventually([&] { return all_present(test::read_call_trace(trace), effects); }));
        fresh->close_stdin();
        EXPECT_EQ(fresh->wait_exit().code, 0);
        EXPECT_EQ(setup_steps_logged(read_text(home_ / "fresh.txt")), kSetupSteps);
        expect_in_step_order(test::read_call_trace(trace), effects);
    }
    {
        std::ofstream(data / "com.zolmi.desktopapp" / "session.json")
            << R"({"token":"tok-1","expires_at":"2999-01-01T00:00:00Z",)"
            << R"("user":{"id":"u1","email":"a@b.c","name":"Ann","avatar_url":null}})";
        // A finished setup flow whose window was once dismissed (step 27 tidies
        // that away), an update install to report (step 14) and a hotkey from
        // before the default changed (step 21).
        std::ofstream(data / "com.zolmi.desktopapp" / "settings.json")
            << R"({"onboarding_completed":true,"onboarding_dismissed":true,"hotkey":"Control+Shift+KeyR",)"
            << R"("update_install_report":{"event_id":"e1","timestamp":"2026-01-01T00:00:00Z",)"
            << R"("from_version":"1.1.81","to_version":"1.1.82"}})";
        // An unfinished recording (a header box, then media) for step 6.
        const auto recordings = data / "com.zolmi.desktopapp" / "recordings";
        std::filesystem::create_directories(recordings);
        static const char kSaved[] = "\0\0\0\x10" "ftypisom\0\0\0\0" "\0\0\0\x0c" "mdat\x01\x02\x03\x04";
        std::ofstream(recordings / "3f2a9c1e-0000-4000-8000-000000000001.mp4", std::ios::binary)
            .write(kSaved, sizeof kSaved - 1);
        // Camera effects chosen in an earlier run, for step 7.
        std::ofstream(data / "com.zolmi.desktopapp" / "camera-effects.json")
            << R"({"background":"blur","canvas":"ink","frame":"none","canvasRgb":[0,0,0]})";
        // A local recording long past its keeping time, for step 5.
        const auto expired = data / "com.zolmi.desktopapp" / "local-recordings" / "5b1e7d2a-0000-4000-8000-000000000005";
        std::filesystem::create_directories(expired);
        std::ofstream(expired / "status.json") << nlohmann::json{{"updated_at_ms", 1},
                                                                 {"id", "5b1e7d2a-0000-4000-8000-000000000005"},
                                                                 {"stage", "ready"},
                                                                 {"message", "done"},
                                                                 {"directory", expired.string()}}
                                                      .dump();
        auto signed_in = launch("signed-in");
        EXPECT_FALSE(signed_in->wait_event("panel-dismissed").is_null());
        EXPECT_FALSE(visible(*signed_in, 1, "main"));
        // Step 3: the session is the restored one.
        signed_in->send({{"id", 2}, {"cmd", "get_auth_state"}, {"window", "main"}, {"args", nlohmann::json::object()}});
        EXPECT_EQ(signed_in->answer(2)["ok"]["signed_in"], true);
        // Step 7: the saved camera effects are the ones in force.
        signed_in->send({{"id", 1000}, {"cmd", "get_camera_effects"}, {"window", "main"}, {"args", nlohmann::json::object()}});
        EXPECT_EQ(signed_in->answer(1000)["ok"]["background"], "blur");
        // Step 6: the scan tells of the saved recording (it waits 4 s first).
        bool notified = false;
        nlohmann::json shown;
        for (int id = 3; !notified && id < 3 + 600; ++id) {
            signed_in->send({{"id", id}, {"sim", "notifications"}});
            shown = signed_in->answer(id);
            notified = shown.dump().find("An unfinished recording is still saved") != std::string::npos;
            if (!notified) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(notified) << shown.dump();
        // Step 5: the expired local recording went with the launch's sweep.
        EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(expired); }));
        // Steps 15 to 17, 19, 20, 25 and 26 change only the program's own
        // memory (tray, windows, listeners, shortcut and scheme tables): they
        // are checked through the bridge above and in their own tests.
        // The settings file is read once, at the store's first open (step 8):
        // the later steps that use the store read it from memory.
        const std::string settings = "settings.json";
        const std::vector<StepEffect> effects = {
            opens(3, "session.json"),
            starts_thread(4, "webcam-controls"),
            starts_thread_opening(5, "local-recordings"),
            starts_thread(6, "zolmi-recovery-"),
            opens(7, "camera-effects.json"),
            opens(8, settings),
            looks_up(9, "segmentation"),
            logs(11, "agent bridge: unsupported"),
            starts_thread(12, "zolmi-auth-exp"),
            starts_thread(13, "zolmi-ping"),
            saves_settings(14, {"onboarding_dismissed"},
                           {"update_install_report", "hotkey_default_migration"}),
            saves_settings(21, {"hotkey_default_migration", "onboarding_dismissed"},
                           {"update_install_report"}),
            starts_thread(22, "clipboard-histo"),
            saves_settings(27, {"hotkey_default_migration"}, {"onboarding_dismissed"}),
            emits(27, "panel-dismissed"),
            starts_thread(28, "zolmi-updater"),
            starts_thread(29, "zolmi-policy"),
            logs(30, "notification permission state="),
        };
        const auto trace = home_ / "signed-in.trace";
        EXPECT_TRUE(test::eventually([&] { return all_present(test::read_call_trace(trace), effects); }));
        signed_in->close_stdin();
        EXPECT_EQ(signed_in->wait_exit().code, 0);
        expect_in_step_order(test::read_call_trace(trace), effects);
        const auto log = read_text(home_ / "signed-in.txt");
        EXPECT_EQ(setup_steps_logged(log), kSetupSteps);
        EXPECT_NE(log.find("restored desktop auth session user_id=u1"), std::string::npos);
    }
}

}  // namespace
}  // namespace zolmi
