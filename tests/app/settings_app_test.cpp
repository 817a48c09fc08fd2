// Settings, the setup flow and the what's-new notice through the program and
// its front-end bridge: what a new user sees at the first start, the saved
// share scope on the first upload of a run, the tray's "What's New…" and
// the refusals of a restart while a recording runs.

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/program_test.hpp"
#include "support/sign_in.hpp"
#include "support/fake_upload.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;
using test::AppChild;
using Json = nlohmann::json;

class SettingsThroughTheProgram : public test::ProgramTest {
protected:
    std::unique_ptr<AppChild> launch(const std::string& name, test::Environment env = {}) {
        const auto scenario = home_ / (name + ".json");
        Json doc = {{"monitors",
                     {{{"device_name", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0}, {"width", 320}, {"height", 240}, {"primary", true}}}},
                    {"capture", {{"refresh_hz", 30}}}};
        std::ofstream(scenario) << doc.dump();
        bridge_.clear();
        return test::launch_in_profile_with(home_, {"--desktop=" + scenario.string(), "--service-origin=" + service_.origin()},
                                            std::move(env), home_ / (name + ".log"));
    }
    std::filesystem::path settings_file() const { return home_ / "data" / "com.zolmi.desktopapp" / "settings.json"; }
    void write_settings(const Json& settings) {
        std::filesystem::create_directories(settings_file().parent_path());
        std::ofstream(settings_file()) << settings.dump();
    }
    Json read_settings() const {
        std::ifstream in(settings_file());
        return in ? Json::parse(in) : Json::object();
    }

    // An instant recording started at once; returns when it records.
    void start_recording_now(AppChild& app) {
        auto started = cmd(app, "start_recording", {{"mode", "instant"}, {"countdownSeconds", 0}});
        ASSERT_TRUE(started.contains("ok")) << started.dump();
        while (true) {
            auto state = wait_event(app, "recording-state-changed");
            ASSERT_FALSE(state.is_null());
            if (state["payload"]["phase"] == "recording") return;
        }
    }
    // Records and stops: the "accessMode" the one complete request sent.
    Json access_mode_of_one_recording(AppChild& app) {
        start_recording_now(app);
        auto stopped = cmd(app, "stop_recording");
        EXPECT_TRUE(stopped.contains("ok")) << stopped.dump();
        auto completes = service_.requests("POST", test::kCompletePath);
        EXPECT_EQ(completes.size(), 1u);
        return completes.empty() ? Json() : completes[0].json().value("accessMode", Json());
    }
    Json cmd(AppChild& app, const char* name, Json args = Json::object(), const char* window = "main") {
        return call(app, {{"cmd", name}, {"window", window}, {"args", std::move(args)}});
    }
    // A line whose arguments are written out as text (a repeated key cannot
    // be built as a JSON value); answered like any call.
    Json cmd_text(AppChild& app, const char* name, std::string_view args) {
        const int id = ++bridge_.last_id;
        app.send_text(fmt::format(R"({{"id":{},"window":"main","cmd":"{}","args":{}}})", id, name, args));
        return bridge_.answer(app, id);
    }
    Json wait_event(AppChild& app, std::string_view name) { return bridge_.wait_event(app, name, 60s); }
    // Waits until the store announces `key` with `exists`.
    bool wait_store_change(AppChild& app, std::string_view key, bool exists) {
        while (true) {
            auto change = wait_event(app, "store://change");
            if (change.is_null()) return false;
            if (change["payload"]["key"] == key && change["payload"]["exists"] == exists) return true;
        }
    }
    Json window(AppChild& app, std::string_view label) {
        const auto answer = call(app, {{"sim", "windows"}});
        for (const auto& w : answer["ok"]["app"]) {
            if (w["label"] == label) return w;
        }
        return nullptr;
    }
    void quit(AppChild& app) {
        app.close_stdin();
        EXPECT_EQ(app.wait_exit().code, 0);
    }

    test::FakeUpload upload_{service_};
};

TEST_F(SettingsThroughTheProgram, AFreshProfileStartsWithTheSetupFlowInsteadOfThePanel) {
    auto app = launch("fresh");
    ASSERT_TRUE(wait_store_change(*app, "onboarding_resume", true));
    auto setup = window(*app, "onboarding");
    ASSERT_FALSE(setup.is_null());
    EXPECT_TRUE(setup["visible"]);
    EXPECT_EQ(setup["title"], "Welcome to Zolmi");
    EXPECT_FALSE(window(*app, "main")["visible"]);
    // A fresh installation is no update, and records the version it runs.
    auto notice = cmd(*app, "get_whats_new_state")["ok"];
    EXPECT_EQ(notice["updated"], false);
    EXPECT_EQ(notice["previousVersion"], nullptr);

    // The user closes the setup window: a dismissal, and the panel comes.
    EXPECT_EQ(cmd(*app, "plugin:window|close", Json::object(), "onboarding")["ok"], nullptr);
    ASSERT_TRUE(wait_store_change(*app, "onboarding_dismissed", true));
    EXPECT_TRUE(window(*app, "onboarding").is_null());
    EXPECT_TRUE(window(*app, "main")["visible"]);
    EXPECT_EQ(cmd(*app, "offer_onboarding_window")["ok"], false);

    // Commands that read no argument ignore a repeated key; the others refuse it.
    EXPECT_EQ(cmd_text(*app, "ping", R"({"a":1,"a":2})")["ok"], "pong");
    EXPECT_EQ(cmd_text(*app, "update_show_in_dock", R"({"enabled":true,"enabled":false})")["err"],
              "invalid args `enabled` for command `update_show_in_dock`: duplicate field `enabled`");
    quit(*app);
    auto stored = read_settings();
    EXPECT_EQ(stored["onboarding_dismissed"], true);
    EXPECT_FALSE(stored.contains("onboarding_resume"));
    EXPECT_EQ(stored["whats_new_seen_version"], "1.1.82");

    // Not finished: the next start opens it again and forgets the dismissal.
    app = launch("again");
    ASSERT_TRUE(wait_store_change(*app, "onboarding_dismissed", false));
    EXPECT_FALSE(window(*app, "main")["visible"]);
    EXPECT_EQ(cmd(*app, "finish_onboarding", Json::object(), "onboarding")["ok"], nullptr);
    EXPECT_FALSE(wait_event(*app, "onboarding-complete").is_null());
    EXPECT_TRUE(window(*app, "onboarding").is_null());
    EXPECT_TRUE(window(*app, "main")["visible"]);

    // Restarting into the flow brings it back although it was finished.
    EXPECT_EQ(cmd(*app, "relaunch_into_setup")["ok"], nullptr);
    app->wait_exit();
    EXPECT_EQ(read_settings()["onboarding_resume"], true);
    app = launch("resumed");
    ASSERT_TRUE(wait_store_change(*app, "onboarding_resume", false));
    ASSERT_TRUE(wait_store_change(*app, "onboarding_resume", true));
    EXPECT_TRUE(window(*app, "onboarding")["visible"]);
    EXPECT_FALSE(window(*app, "main")["visible"]);
    quit(*app);
    EXPECT_EQ(read_settings()["onboarding_completed"], true);
}

TEST_F(SettingsThroughTheProgram, TheSavedShareScopeReachesTheFirstUploadOfARun) {
    write_settings({{"onboarding_completed", true}, {"recording_settings", {{"shareScope", "private"}}}});
    upload_.set_complete_ids("video-9", "pub-9");
    auto app = launch("private");
    sign_in(*app);
    start_recording_now(*app);
    // A restart now would lose the recording.
    EXPECT_EQ(cmd(*app, "relaunch_app")["err"], "A recording is in progress. Stop it before restarting.");
    EXPECT_EQ(cmd(*app, "relaunch_into_setup")["err"], "A recording is in progress. Stop it before restarting.");

    auto stopped = cmd(*app, "stop_recording");
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    auto completes = service_.requests("POST", test::kCompletePath);
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0].json()["accessMode"], "private");
    quit(*app);
}

TEST_F(SettingsThroughTheProgram, TheShareScopeInForceIsTheOneSavedAtStartUp) {
    // The setup step hands the saved scope to the recorder: a value put into
    // the store afterwards without going through the settings' writer (and
    // never saved) is not the user's choice and does not reach the upload.
    write_settings({{"onboarding_completed", true}, {"recording_settings", {{"shareScope", "private"}}}});
    upload_.set_complete_ids("video-8", "pub-8");
    auto app = launch("saved-at-start");
    sign_in(*app);
    const auto store = cmd(*app, "plugin:store|load", {{"path", "settings.json"}});
    ASSERT_TRUE(store.contains("ok")) << store.dump();
    ASSERT_TRUE(cmd(*app, "plugin:store|set",
                    {{"rid", store["ok"]}, {"key", "recording_settings"}, {"value", {{"shareScope", "public"}}}})
                    .contains("ok"));
    EXPECT_EQ(access_mode_of_one_recording(*app), "private");
    quit(*app);
}

TEST_F(SettingsThroughTheProgram, TheTrayItemOpensWhatsNewAndAcknowledgesThePreviewedUpdate) {
    write_settings({{"onboarding_completed", true}, {"whats_new_seen_version", "1.1.82"}});
    auto app = launch("preview", {{"ZOLMI_DESKTOP_WHATS_NEW_FROM", " 1.0 "}});
    auto notice = cmd(*app, "get_whats_new_state")["ok"];
    EXPECT_EQ(notice["previousVersion"], "1.0");
    EXPECT_EQ(notice["updated"], true);
    EXPECT_EQ(notice["pending"], true);

    EXPECT_EQ(call(*app, {{"sim", "click_tray_item"}, {"args", {{"id", "whats_new"}}}})["ok"], nullptr);
    auto changed = wait_event(*app, "whats-new-changed");
    ASSERT_FALSE(changed.is_null());
    EXPECT_EQ(changed["payload"]["pending"], false);
    auto shown = window(*app, "whats-new");
    ASSERT_FALSE(shown.is_null());
    EXPECT_TRUE(shown["visible"]);
    EXPECT_EQ(shown["title"], "What's new in Zolmi");

    // The camera look is stored clamped and announced to every window.
    EXPECT_EQ(cmd(*app, "update_camera_look",
                  {{"look", {{"touchUpEnabled", false}, {"touchUpStrength", 1.7}, {"autoLighting", true}}}})["ok"],
              nullptr);
    auto look = wait_event(*app, "camera-look-changed");
    ASSERT_FALSE(look.is_null());
    EXPECT_EQ(look["payload"], Json::parse(R"({"touchUpEnabled":false,"touchUpStrength":1,"autoLighting":true})"));
    // The wire keeps the answer's key order.
    const int id = ++bridge_.last_id;
    app->send_text(fmt::format(R"({{"id":{},"window":"main","cmd":"get_app_settings","args":{{}}}})", id));
    EXPECT_EQ(app->answer_text(id),
              fmt::format(R"({{"id":{},"ok":{{"showInDock":true,"hotkey":"Control+Alt+KeyR","showRecordingControls":true,)"
                          R"("openLocalArec":true,"touchUpEnabled":false,"touchUpStrength":1.0,"autoLighting":true,)"
                          R"("persistWebcamPosition":true,"screenshotEditor":true}}}})",
                          id));
    quit(*app);
    EXPECT_EQ(read_settings()["camera_touch_up_strength"], 1.0);
}

// A front end's cache past the store's cap: the save is refused and the
// file keeps every setting, so the next start finds them.
TEST_F(SettingsThroughTheProgram, AStoreTooLargeToReadBackIsNotSavedAndTheNextStartKeepsEverySetting) {
    write_settings({{"onboarding_completed", true}});
    auto app = launch("cap");
    ASSERT_EQ(cmd(*app, "update_show_in_dock", {{"enabled", false}})["ok"], nullptr);
    const auto rid = cmd(*app, "plugin:store|load", {{"path", "settings.json"}})["ok"];
    ASSERT_TRUE(rid.is_number()) << rid.dump();
    ASSERT_EQ(cmd(*app, "plugin:store|set",
                  {{"rid", rid}, {"key", "frontend_cache"}, {"value", std::string(4'194'314, 'x')}})["ok"],
              nullptr);
    const auto saved = cmd(*app, "plugin:store|save", {{"rid", rid}});
    ASSERT_TRUE(saved.contains("err")) << saved.dump().substr(0, 200);
    EXPECT_TRUE(saved["err"].get<std::string>().starts_with("the store would be larger than 4194304 bytes and was not saved"))
        << saved["err"];
    quit(*app);
    EXPECT_LE(std::filesystem::file_size(settings_file()), 4'194'304u);
    EXPECT_EQ(read_settings()["show_in_dock"], false);
    EXPECT_EQ(read_settings()["onboarding_completed"], true);

    app = launch("cap-again");
    EXPECT_EQ(cmd(*app, "get_app_settings")["ok"]["showInDock"], false);
    EXPECT_TRUE(window(*app, "onboarding").is_null());
    quit(*app);
    for (const auto& entry : std::filesystem::directory_iterator(settings_file().parent_path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("settings.json.bad-")) << entry.path();
    }
}

// A folder holding the settings' name: the settings open empty, the folder
// goes aside whole at the first save, and every setting saves again.
TEST_F(SettingsThroughTheProgram, AFolderNamedLikeTheSettingsIsMovedAsideAndSavingGoesOn) {
    std::filesystem::create_directories(settings_file());
    std::ofstream(settings_file() / "note.txt") << "mine";
    auto app = launch("folder");
    // The setup flow of this fresh profile opens first, as a person sees it,
    // so its finish comes from a window that is there.
    ASSERT_TRUE(wait_store_change(*app, "onboarding_resume", true));
    EXPECT_EQ(cmd(*app, "update_show_in_dock", {{"enabled", false}})["ok"], nullptr);
    EXPECT_TRUE(cmd(*app, "get_recording_settings")["ok"].is_object());
    EXPECT_EQ(cmd(*app, "update_recording_settings", {{"settings", cmd(*app, "get_recording_settings")["ok"]}})["ok"],
              nullptr);
    EXPECT_EQ(cmd(*app, "finish_onboarding", Json::object(), "onboarding")["ok"], nullptr);
    quit(*app);
    ASSERT_TRUE(std::filesystem::is_regular_file(settings_file()));
    EXPECT_EQ(read_settings()["show_in_dock"], false);
    EXPECT_EQ(read_settings()["onboarding_completed"], true);
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(settings_file().parent_path())) {
        if (!entry.path().filename().string().starts_with("settings.json.bad-")) continue;
        ++aside;
        std::ifstream note(entry.path() / "note.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(note), {}), "mine");
    }
    EXPECT_EQ(aside, 1);

    app = launch("folder-again");
    EXPECT_EQ(cmd(*app, "get_app_settings")["ok"]["showInDock"], false);
    EXPECT_TRUE(window(*app, "onboarding").is_null());
    quit(*app);
}

// Names the product's platform reads as the program's own files, as the
// settings, or through a link out of the data folder.
TEST_F(SettingsThroughTheProgram, StoreNamesAreComparedAsThePlatformComparesThem) {
    write_settings({{"onboarding_completed", true}});
    const auto data = settings_file().parent_path();
    std::filesystem::create_directories(home_ / "outside");
    std::filesystem::create_directory_symlink(home_ / "outside", data / "linkout");
    auto app = launch("names");
    for (const char* path : {"recordings.", "recordings ", "session.json.", "session.json ", "recordings\\x.json"}) {
        const auto answer = cmd(*app, "plugin:store|load", {{"path", path}});
        ASSERT_TRUE(answer.contains("err")) << path << ": " << answer.dump();
        EXPECT_TRUE(answer["err"].get<std::string>().starts_with("store path names the program's own ")) << answer["err"];
    }
    const auto settings = cmd(*app, "plugin:store|load", {{"path", "settings.json"}})["ok"];
    ASSERT_TRUE(settings.is_number());
    for (const char* path : {"Settings.json", "SETTINGS.JSON.", "settings.json "}) {
        EXPECT_EQ(cmd(*app, "plugin:store|load", {{"path", path}})["ok"], settings) << path;
    }
    const auto linked = cmd(*app, "plugin:store|load", {{"path", "linkout/new.json"}});
    ASSERT_TRUE(linked.contains("err")) << linked.dump();
    EXPECT_TRUE(linked["err"].get<std::string>().starts_with("store path leads through a link")) << linked["err"];
    quit(*app);
    EXPECT_TRUE(std::filesystem::is_empty(home_ / "outside"));
    EXPECT_FALSE(std::filesystem::exists(data / "Settings.json"));
}

}  // namespace
}  // namespace zolmi
