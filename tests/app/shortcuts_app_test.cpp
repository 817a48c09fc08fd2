// Global shortcuts through the program and its front-end bridge: a person
// records with the keyboard alone (start, pause, resume, stop), holds keys
// down, presses quickly, and changes the start/stop hotkey and the recorder
// actions' keys, also to keys another program holds.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/program_test.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;
using test::AppChild;

class ShortcutsThroughTheProgram : public test::ProgramTest {
protected:
    // `taken`: shortcuts other programs hold, as {modifiers, key}.
    std::unique_ptr<AppChild> launch(const std::string& name, nlohmann::json taken = nlohmann::json::array()) {
        const auto scenario = home_ / (name + ".json");
        nlohmann::json doc = {
            {"monitors",
             {{{"device_name", "\\\\.\\DISPLAY1"},
               {"x", 0},
               {"y", 0},
               {"width", 1280},
               {"height", 720},
               {"primary", true},
               {"taskbar", "bottom"}}}},
            {"capture", {{"refresh_hz", 30}}},
            {"taken_hotkeys", taken}};
        std::ofstream(scenario) << doc.dump();
        // A user who went through the setup flow: signed out, the panel comes
        // forward at launch.
        test::finish_onboarding_in_profile(home_ / "data");
        bridge_.clear();
        return test::launch_in_profile(home_, "--desktop=" + scenario.string(), service_.origin(), home_ / (name + ".log"));
    }

    nlohmann::json wait_event(AppChild& app, std::string_view name) { return bridge_.wait_event(app, name, 60s); }
    nlohmann::json press(AppChild& app, std::string_view shortcut, std::string_view action = "tap") {
        return call(app, {{"sim", "press_shortcut"}, {"args", {{"shortcut", shortcut}, {"action", action}}}})["ok"];
    }
    nlohmann::json command(AppChild& app, std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
        return call(app, {{"cmd", cmd}, {"window", "main"}, {"args", std::move(args)}});
    }
    bool wait_phase(AppChild& app, std::string_view phase) {
        while (true) {
            auto event = wait_event(app, "recording-state-changed");
            if (event.is_null()) return false;
            if (event["payload"]["phase"] == phase) return true;
        }
    }
    std::size_t count(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& e : bridge_.lines) n += e.value("event", "") == name;
        return n;
    }
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& event : bridge_.lines) {
            if (event.value("event", "") != "recording-state-changed") continue;
            const std::string phase = test::text_member(test::payload_of(event), "phase");
            if (out.empty() || out.back() != phase) out.push_back(phase);
        }
        return out;
    }
    bool main_visible(AppChild& app) {
        const auto answer = call(app, {{"sim", "windows"}});
        for (const auto& w : answer["ok"]["app"]) {
            if (w["label"] == "main") return w["visible"].get<bool>();
        }
        return false;
    }
    // Waits (generously) for the panel to come forward.
    bool main_comes_up(AppChild& app) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (main_visible(app)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void start_local_recording(AppChild& app) {
        auto started = command(app, "start_recording",
                               {{"mode", "local"}, {"countdownSeconds", 0}, {"audio", {{"includeMic", true}}}});
        ASSERT_TRUE(started.contains("ok")) << started.dump();
        ASSERT_TRUE(wait_phase(app, "recording"));
    }
    std::string log_text(const std::string& name) const {
        std::ifstream in(home_ / (name + ".log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Waits (generously) for the program's log to show the text.
    bool log_shows(const std::string& name, std::string_view text) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log_text(name).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    nlohmann::json settings_file() const {
        std::ifstream in(home_ / "data" / "com.zolmi.desktopapp" / "settings.json");
        return nlohmann::json::parse(in, nullptr, false);
    }
    static std::size_t occurrences(const std::string& text, std::string_view part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

TEST_F(ShortcutsThroughTheProgram, KeyboardAloneStartsPausesResumesAndStops) {
    auto app = launch("keyboard");
    // Signed out the hotkey brings the panel forward.
    ASSERT_EQ(call(*app, {{"sim", "click_tray_icon"}})["ok"], nullptr);  // put the panel away first
    ASSERT_FALSE(main_visible(*app));
    EXPECT_EQ(press(*app, "Control+Alt+KeyR"), true);
    ASSERT_TRUE(main_comes_up(*app));
    EXPECT_EQ(count("request-source-picker"), 0u);

    sign_in(*app);
    // Idle: the recording actions do nothing; the area screenshot asks the panel.
    EXPECT_EQ(press(*app, "Control+Alt+KeyP"), true);
    EXPECT_EQ(press(*app, "Alt+Shift+Digit2"), true);
    auto screenshot = wait_event(*app, "screenshot-shortcut");
    ASSERT_FALSE(screenshot.is_null());
    EXPECT_EQ(screenshot["target"], "main");
    EXPECT_EQ(screenshot["payload"], "area");

    // Held down for a while (the keyboard repeats the press): one start, so
    // the source picker is asked for twice, not twice per repeat.
    EXPECT_EQ(press(*app, "Control+Alt+KeyR", "press"), true);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(press(*app, "Control+Alt+KeyR", "press"), true);
    EXPECT_EQ(press(*app, "Control+Alt+KeyR", "release"), true);
    ASSERT_FALSE(wait_event(*app, "request-source-picker").is_null());
    ASSERT_FALSE(wait_event(*app, "request-source-picker").is_null());
    EXPECT_TRUE(main_visible(*app));

    // The page starts the recording it was asked for.
    start_local_recording(*app);
    EXPECT_EQ(count("request-source-picker"), 2u);
    EXPECT_EQ(press(*app, "Alt+Shift+Digit2"), true);  // no screenshots while recording

    // Pause held down toggles once; two quick presses toggle twice.
    EXPECT_EQ(press(*app, "Control+Alt+KeyP", "press"), true);
    for (int i = 0; i < 3; ++i) press(*app, "Control+Alt+KeyP", "press");
    press(*app, "Control+Alt+KeyP", "release");
    ASSERT_TRUE(wait_phase(*app, "paused"));
    EXPECT_EQ(press(*app, "Control+Alt+KeyP"), true);
    ASSERT_TRUE(wait_phase(*app, "recording"));
    EXPECT_EQ(press(*app, "Control+Alt+KeyP"), true);
    EXPECT_EQ(press(*app, "Control+Alt+KeyP"), true);
    ASSERT_TRUE(wait_phase(*app, "paused"));
    ASSERT_TRUE(wait_phase(*app, "recording"));

    // Two quick mic presses: muted, then unmuted.
    EXPECT_EQ(press(*app, "Control+Alt+KeyM"), true);
    EXPECT_EQ(press(*app, "Control+Alt+KeyM"), true);
    ASSERT_TRUE(log_shows("keyboard", "mic mute toggled requested=false"));

    // The start/stop hotkey stops the recording.
    EXPECT_EQ(press(*app, "Control+Alt+KeyR"), true);
    ASSERT_TRUE(wait_phase(*app, "idle"));
    // The order of the phases was followed above, press by press; the state
    // ticker's own events may repeat an older phase on a loaded machine, so
    // only the end is compared here.
    const auto seen = phases();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()), (std::vector<std::string>{"stopping", "idle"}));
    EXPECT_EQ(count("recorder-action-error"), 0u);
    EXPECT_EQ(count("screenshot-shortcut"), 1u);
    app->close_stdin();
    EXPECT_EQ(app->wait_exit().code, 0);

    const auto log = log_text("keyboard");
    EXPECT_EQ(occurrences(log, "mic mute toggled requested=true"), 1u) << log;
    EXPECT_EQ(occurrences(log, "mic mute toggled requested=false"), 1u) << log;
    EXPECT_EQ(occurrences(log, "hotkey stop failed"), 0u) << log;
    EXPECT_NE(log.find("notification permission state=Granted"), std::string::npos);
}

TEST_F(ShortcutsThroughTheProgram, ChangingTheHotkeyAndActionKeys) {
    // Control+Shift+KeyT (0x8 | 0x200) belongs to another program.
    auto app = launch("change", {{{"modifiers", 0x208}, {"key", "KeyT"}}});
    EXPECT_EQ(command(*app, "update_hotkey", {{"hotkey", "Control+Alt+KeyP"}})["err"],
              "This shortcut is used by a recording control");
    EXPECT_EQ(command(*app, "update_hotkey", {{"hotkey", "Control+KeyR+Alt"}})["err"],
              "invalid hotkey: Control+KeyR+Alt");
    // The same hotkey spelt otherwise stores nothing.
    EXPECT_EQ(command(*app, "update_hotkey", {{"hotkey", "Ctrl+Option+KeyR"}})["ok"], nullptr);
    EXPECT_EQ(settings_file()["hotkey"], "Control+Alt+KeyR");
    EXPECT_EQ(command(*app, "update_hotkey", {{"hotkey", "Control+Shift+KeyT"}})["err"],
              "failed to register shortcut: Shift+Control+KeyT is already registered by another program");
    EXPECT_EQ(press(*app, "Control+Alt+KeyR"), true);  // the old one still works

    EXPECT_EQ(command(*app, "update_hotkey", {{"hotkey", "Shift+Alt+KeyS"}})["ok"], nullptr);
    EXPECT_EQ(settings_file()["hotkey"], "Shift+Alt+KeyS");
    EXPECT_EQ(press(*app, "Control+Alt+KeyR"), false);  // let go: the keys go to other programs
    EXPECT_EQ(press(*app, "Alt+Shift+KeyS"), true);

    // An action's key another program holds: refused, the old key keeps working.
    EXPECT_EQ(command(*app, "set_recorder_shortcut", {{"action", "pause"}, {"hotkey", "Control+Shift+KeyT"}})["err"],
              "failed to register shortcut: Shift+Control+KeyT is already registered by another program");
    EXPECT_EQ(press(*app, "Control+Alt+KeyP"), true);
    EXPECT_EQ(command(*app, "set_recorder_shortcut", {{"action", "pause"}, {"hotkey", " Alt+Shift+KeyP "}})["ok"],
              nullptr);
    EXPECT_EQ(press(*app, "Control+Alt+KeyP"), false);
    EXPECT_EQ(press(*app, "Alt+Shift+KeyP"), true);
    auto rows = command(*app, "get_recorder_shortcuts")["ok"];
    EXPECT_EQ(rows[0].dump(), R"({"action":"pause","hotkey":"Alt+Shift+KeyP","registered":true})");
    EXPECT_EQ(rows.size(), 7u);
    app->close_stdin();
    EXPECT_EQ(app->wait_exit().code, 0);

    // The next launch registers what was stored.
    app = launch("change-again");
    EXPECT_EQ(press(*app, "Alt+Shift+KeyS"), true);
    EXPECT_EQ(press(*app, "Control+Alt+KeyR"), false);
    EXPECT_EQ(press(*app, "Alt+Shift+KeyP"), true);
    app->close_stdin();
    EXPECT_EQ(app->wait_exit().code, 0);
}

TEST_F(ShortcutsThroughTheProgram, TheStartStopHotkeyAndAnActionNeverTakeTheSameKeyAtOnce) {
    // The hotkey's change runs on the command pool, the action's on the
    // delivering thread: written together, each checks the other's key while
    // the other is still changing it. One of them must refuse.
    auto app = launch("same-key");
    for (const char* key : {"KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ",
                            "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyQ", "KeyU", "KeyV", "KeyW", "KeyY"}) {
        SCOPED_TRACE(key);
        const std::string hotkey = std::string("Shift+Alt+") + key;
        const int hotkey_id = bridge_.send(*app, {{"cmd", "update_hotkey"}, {"window", "main"},
                                                  {"args", {{"hotkey", hotkey}}}});
        const int action_id = bridge_.send(*app, {{"cmd", "set_recorder_shortcut"}, {"window", "main"},
                                                  {"args", {{"action", "pause"}, {"hotkey", hotkey}}}});
        const auto by_hotkey = bridge_.answer(*app, hotkey_id);
        const auto by_action = bridge_.answer(*app, action_id);
        ASSERT_FALSE(by_hotkey.is_null());
        ASSERT_FALSE(by_action.is_null());
        EXPECT_FALSE(by_hotkey.contains("ok") && by_action.contains("ok")) << by_hotkey.dump() << by_action.dump();
    }
    app->close_stdin();
    EXPECT_EQ(app->wait_exit().code, 0);
}

TEST_F(ShortcutsThroughTheProgram, AChangeLetsGoOfTheRegisteredFallback) {
    const auto folder = home_ / "data" / "com.zolmi.desktopapp";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "settings.json")
        << R"({"hotkey":"Control+Alt+Bogus","hotkey_default_migration":"Control+Alt+KeyR"})";
    auto app = launch("fallback");
    EXPECT_EQ(press(*app, "Control+Alt+KeyR"), true);  // the fallback serves the text that does not parse
    EXPECT_EQ(command(*app, "set_recorder_shortcut", {{"action", "mic"}, {"hotkey", "Control+Alt+KeyR"}})["err"],
              "That is the start/stop shortcut");
    EXPECT_EQ(command(*app, "update_hotkey", {{"hotkey", "Shift+Alt+KeyS"}})["ok"], nullptr);
    EXPECT_EQ(press(*app, "Control+Alt+KeyR"), false);
    EXPECT_EQ(press(*app, "Shift+Alt+KeyS"), true);
    app->close_stdin();
    EXPECT_EQ(app->wait_exit().code, 0);
}

}  // namespace
}  // namespace zolmi
