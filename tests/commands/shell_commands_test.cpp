// The settings page, the what's-new notice, the setup flow and the small
// command bodies, through the command bridge.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "capture/camera_effects.hpp"
#include "commands/webview_errors.hpp"
#include "core/fs.hpp"
#include "platform/desktop/desktop.hpp"
#include "recording/recording_controller.hpp"
#include "shell/log_capture.hpp"
#include "shell/onboarding.hpp"
#include "shell/settings.hpp"
#include "shell/whats_new.hpp"
#include "support/checked.hpp"

namespace zolmi::commands {
namespace {

using Kind = fw::InvokeResponse::Kind;
using test::BridgeTest;
using Json = nlohmann::json;

// Runs commands through the bridge and compares each answer with what it left behind: stored
// values, emitted events, windows, started programs and the camera look used for capture. The
// fixture's helpers read that state from the running application, so a second start() in a test
// gives a new run with an empty event log on the same data folder. Settings of an earlier run have
// to be on disk before the start, and an injected save failure lasts until it is switched off. The
// plain tests beside them check version parsing and text cutting without an application.
class AppSettingsTest : public BridgeTest {
protected:
    // A value of the settings store; a store that cannot be opened fails the
    // test with its reason.
    std::optional<core::json::OrderedValue> stored(std::string_view key) {
        auto store = shell::open_settings_store(app());
        if (!store) {
            ADD_FAILURE() << "settings store not open: " << store.error().chain();
            return std::nullopt;
        }
        // An absent key comes back as an empty optional, so EXPECT_FALSE(stored(...)) below means
        // that the key is not there, not that it holds false.
        return (*store)->get(key);
    }
    // The failure stays in force for later saves until this is called with false. ENOSPC gives the
    // "No space left" text that the camera look test searches for.
    void fail_saves(bool on) {
        app().state<fw::StoreCollection>().inject_save_failure(on ? std::optional(core::io_error(ENOSPC))
                                                                   : std::nullopt);
    }
    std::filesystem::path data_dir() { return dir_ / "com.zolmi.desktopapp"; }
    // The settings an earlier run left, then a fresh start on them.
    void start_with_settings(const Json& settings) {
        std::filesystem::create_directories(data_dir());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before start() can read it.
        std::ofstream(data_dir() / "settings.json") << settings.dump();
        start();
    }
    // Collects matching events in the order they were sent, counted from the start of the current
    // application. Counts therefore add up within one run: a test that expects "one more" has to
    // include the earlier ones.
    std::vector<fw::EmittedEvent> events(std::string_view name) {
        std::vector<fw::EmittedEvent> out;
        for (auto& event : app().emitted_events()) {
            if (event.name == name) out.push_back(std::move(event));
        }
        return out;
    }
    // Registers a controller on first use and returns that same one afterwards, so phase, upload
    // slot and start gate are shared between the helper calls of a run. After start() the new
    // application gets its own.
    std::shared_ptr<recording::RecordingController> controller() {
        if (auto registered = app().try_state<recording::RecordingController>()) return registered;
        app().manage(std::make_shared<recording::RecordingController>("https://zolmi.test"));
        return app().try_state<recording::RecordingController>();
    }
    // Changes only the phase; no recording is started. That is enough for commands which decide by
    // the phase alone.
    void set_phase(recording::RecordingPhase phase) {
        controller()->state().with([&](recording::RecordingStateDto& state) { state.phase = phase; });
    }
};

TEST_F(AppSettingsTest, AFreshProfileAnswersEveryDefaultInOrderAndMigratesTheHotkeyOnce) {
    auto first = call("get_app_settings");
    ASSERT_EQ(first.kind, Kind::Json);
    // Comparing the dumped text checks the order of the keys as well as their values, which a
    // comparison of JSON objects would not.
    EXPECT_EQ(first.value.dump(),
              R"({"showInDock":true,"hotkey":"Control+Alt+KeyR","showRecordingControls":true,"openLocalArec":true,)"
              R"("touchUpEnabled":false,"touchUpStrength":0.5,"autoLighting":false,"persistWebcamPosition":true,)"
              R"("screenshotEditor":true})");
    // The first read may write, so the count is taken after it. An equal count after the second
    // read shows that reading settings does not keep writing them.
    const auto changes = events("store://change").size();
    EXPECT_GT(changes, 0u);  // the migrated default was written
    EXPECT_EQ(call("get_app_settings").value, first.value);
    EXPECT_EQ(events("store://change").size(), changes);  // and only once
}

TEST_F(AppSettingsTest, CameraLookIsClampedStoredAppliedAndAnnouncedOnlyOnceSaved) {
    EXPECT_EQ(call("update_camera_look", {{"look", {{"touchUpEnabled", true}, {"touchUpStrength", 1.7}, {"autoLighting", true}}}})
                  .value,
              nullptr);
    // 1.7 lies above the range and is stored as 1.0. The event and the capture state below must
    // carry the clamped value too, not the one that was sent.
    EXPECT_EQ(stored("camera_touch_up_strength"), 1.0);
    auto announced = events("camera-look-changed");
    ASSERT_EQ(announced.size(), 1u);
    // Both sides are parsed again so that key order does not matter and the number 1 equals 1.0.
    EXPECT_EQ(Json::parse(announced[0].payload.dump()),
              Json::parse(R"({"touchUpEnabled":true,"touchUpStrength":1,"autoLighting":true})"));
    EXPECT_EQ(capture::camera_look_snapshot().strength, 1.0f);
    EXPECT_TRUE(capture::camera_look_snapshot().auto_lighting);

    // Touch-up off: the picture gets no touch-up, the stored strength stays.
    call("update_camera_look", {{"look", {{"touchUpEnabled", false}, {"touchUpStrength", 0.3}, {"autoLighting", false}}}});
    // The stored strength and the applied one part here: the store and the settings answer keep
    // 0.3 for when touch-up is switched on again, while the compositor gets 0.
    EXPECT_EQ(stored("camera_touch_up_strength"), 0.3);
    EXPECT_EQ(capture::camera_look_snapshot().strength, 0.0f);
    EXPECT_EQ(call("get_app_settings").value["touchUpStrength"], 0.3);

    // A failed save answers the error, keeps memory as it was, applies and
    // announces nothing.
    fail_saves(true);
    auto refused = call("update_camera_look",
                        {{"look", {{"touchUpEnabled", true}, {"touchUpStrength", 0.9}, {"autoLighting", true}}}});
    EXPECT_EQ(refused.kind, Kind::Rejected);
    EXPECT_NE(refused.value.get<std::string>().find("No space left"), std::string::npos) << refused.value;
    EXPECT_EQ(stored("camera_touch_up_strength"), 0.3);
    EXPECT_EQ(stored("camera_touch_up_enabled"), false);
    EXPECT_EQ(capture::camera_look_snapshot().strength, 0.0f);
    // The two events belong to the two successful updates above; the refused one added none.
    EXPECT_EQ(events("camera-look-changed").size(), 2u);
    fail_saves(false);

    // Saves work again by now, so this rejection comes from reading the arguments. The missing
    // field is reported although the strength of 2 is also out of range.
    EXPECT_EQ(rejection("update_camera_look", {{"look", {{"touchUpEnabled", true}, {"touchUpStrength", 2}}}}),
              "invalid args `look` for command `update_camera_look`: missing field `autoLighting`");
}

TEST_F(AppSettingsTest, TheStoredCameraLookReachesTheCompositorAtStart) {
    start_with_settings({{"camera_touch_up_enabled", true}, {"camera_touch_up_strength", -3}, {"camera_auto_lighting", true}});
    // Sets a look that differs from both expected values, 0 and true, so the checks can pass only
    // if the stored look was really applied. The look belongs to the process, not to one
    // application.
    capture::set_camera_look(0.7f, false);
    shell::apply_stored_camera_look(app());
    EXPECT_EQ(capture::camera_look_snapshot().strength, 0.0f);  // -3 clamps to 0
    EXPECT_TRUE(capture::camera_look_snapshot().auto_lighting);

    // This file has no auto-lighting key. The look still holds true from the first half, so the
    // false below shows that a missing key resets it to the default instead of leaving it alone.
    start_with_settings({{"camera_touch_up_enabled", true}, {"camera_touch_up_strength", "0.8"}});
    shell::apply_stored_camera_look(app());
    EXPECT_EQ(capture::camera_look_snapshot().strength, 0.5f);  // not a number: the default
    EXPECT_FALSE(capture::camera_look_snapshot().auto_lighting);
}

TEST_F(AppSettingsTest, FlagWritersStoreAndAFailedSaveLeavesMemoryAsItWas) {
    struct Case {
        const char* command;
        const char* key;
        const char* answered_as;
    };
    // Each row pairs the name in the store with the name in the settings answer. All three flags
    // default to true, so writing false first gives a value that cannot be mistaken for the
    // default.
    for (const auto& c : {Case{"update_show_in_dock", "show_in_dock", "showInDock"},
                          Case{"update_open_local_arec", "open_local_arec", "openLocalArec"},
                          Case{"update_show_recording_controls", "show_recording_controls", "showRecordingControls"}}) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(call(c.command, {{"enabled", false}}).value, nullptr);
        EXPECT_EQ(call("get_app_settings").value[c.answered_as], false);
        fail_saves(true);
        EXPECT_EQ(call(c.command, {{"enabled", true}}).kind, Kind::Rejected);
        // The refused call asked for true. Finding false proves that the value in memory was put
        // back after the failed save, not merely left off the disk.
        EXPECT_EQ(stored(c.key), false);
        fail_saves(false);
        EXPECT_EQ(rejection(c.command, Json::object()),
                  fmt::format("invalid args `enabled` for command `{0}`: command {0} missing required key enabled",
                              c.command));
    }
}

TEST_F(AppSettingsTest, SmallBodiesAnswerTheirFixedValues) {
    EXPECT_EQ(call("get_login_item_status").value, "unavailable");
    // Both directions are refused with the same text, and the status read afterwards is unchanged.
    for (bool enabled : {true, false}) {
        EXPECT_EQ(rejection("set_launch_at_login", {{"enabled", enabled}}),
                  "Move Zolmi to Applications to change launch at login.");
    }
    EXPECT_EQ(call("get_login_item_status").value, "unavailable");
    // The kind is checked apart from the value: the command answers JSON null, which is a proper
    // answer and not a rejection.
    EXPECT_EQ(call("camera_preview_url").kind, Kind::Json);
    EXPECT_EQ(call("camera_preview_url").value, nullptr);

    EXPECT_EQ(call("open_tray_settings").value, nullptr);
    EXPECT_EQ(app().desktop().started_programs().back(),
              (std::vector<std::string>{"explorer.exe", "ms-settings:taskbar"}));
    app().desktop().fail_start_program(true);
    // rfind with position 0 matches only at the beginning, so this checks the prefix and leaves
    // the reason after it open.
    EXPECT_EQ(rejection("open_tray_settings", Json::object()).rfind("open settings failed: ", 0), 0u);
    app().desktop().fail_start_program(false);
}

TEST_F(AppSettingsTest, PermissionsComeFromTheConsentStore) {
    using platform::desktop::RegistryRoot;
    const std::string webcam =
        "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\webcam";
    // No consent value has been set for either device yet, and a missing value counts as granted.
    EXPECT_EQ(call("check_desktop_permissions").value.dump(),
              R"({"screenRecording":"notNeeded","accessibility":"notNeeded","microphone":"granted","camera":"granted","ready":true})");
    app().desktop().set_registry_value(RegistryRoot::current_user, webcam, "Value", std::string("Deny"));
    // A denied camera changes its own entry only; "ready" stays true, so it does not depend on the
    // camera.
    EXPECT_EQ(call("check_desktop_permissions").value.dump(),
              R"({"screenRecording":"notNeeded","accessibility":"notNeeded","microphone":"granted","camera":"denied","ready":true})");
    // The answer follows the consent just stored: false for the denied camera, true for the
    // microphone. The name is matched with its case, so "Camera" and the empty name miss the
    // denied entry and answer true.
    EXPECT_EQ(call("request_desktop_permission", {{"permission", "camera"}}).value, false);
    EXPECT_EQ(call("request_desktop_permission", {{"permission", "microphone"}}).value, true);
    EXPECT_EQ(call("request_desktop_permission", {{"permission", "Camera"}}).value, true);
    EXPECT_EQ(call("request_desktop_permission", {{"permission", ""}}).value, true);
}

TEST_F(AppSettingsTest, MicMonitorCommandsReadTheirArguments) {
    // A negative generation fails while the arguments are read. The 12 below is accepted although
    // this test started no monitor, so stopping is harmless when nothing runs.
    EXPECT_EQ(rejection("stop_mic_monitor", {{"generation", -1}}).rfind(
                  "invalid args `generation` for command `stop_mic_monitor`: ", 0),
              0u);
    EXPECT_EQ(call("stop_mic_monitor", {{"generation", 12}}).value, nullptr);
}

// ---- what's new ----

TEST(WhatsNewLaunchTest, VersionOrderAndLaunchRules) {
    // Spaces around the text and the leading lower-case v's are dropped, and everything from the
    // "-" on is ignored, which leaves 1, 1 and 82.
    EXPECT_EQ(shell::parse_version_parts(" vv1.1.82-beta+7 "), (std::vector<std::uint64_t>{1, 1, 82}));
    // A part that is not a number counts as 0 but keeps its place: "V1", the empty part and "x"
    // give three zeros before the 3. A capital V is not stripped.
    EXPECT_EQ(shell::parse_version_parts("V1..x.3"), (std::vector<std::uint64_t>{0, 0, 0, 3}));
    // The first part does not fit into 64 bits and becomes 0 instead of wrapping round or failing.
    EXPECT_EQ(shell::parse_version_parts("99999999999999999999999.2"), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(shell::parse_version_parts(""), (std::vector<std::uint64_t>{0}));
    // Missing parts count as zero, so 1.1 equals 1.1.0. Parts compare as numbers: 2 is below 10,
    // although as text "1.2" would sort after "1.10".
    EXPECT_EQ(shell::compare_versions("1.1", "1.1.0"), 0);
    EXPECT_LT(shell::compare_versions("1.2", "1.10"), 0);

    using shell::WhatsNewLaunch;
    struct Case {
        std::optional<std::string> from;
        std::optional<std::string> seen;
        bool completed;
        WhatsNewLaunch expected;
    };
    const std::string current = "1.1.82";
    // A non-blank "from" wins over "seen", is trimmed, and sets the flag whatever its version.
    // Otherwise "seen" decides: the flag is set when it is older than 1.1.82, and "abc" counts as
    // version 0 and so as older. With neither, the flag follows "completed".
    for (const auto& c : std::vector<Case>{
             {std::nullopt, std::nullopt, false, {std::nullopt, false}},  // a fresh installation
             {std::nullopt, std::nullopt, true, {std::nullopt, true}},    // setup done before the notice existed
             {std::nullopt, "1.1.81", false, {"1.1.81", true}},
             {std::nullopt, "1.1.82", true, {"1.1.82", false}},
             {std::nullopt, "1.2.0", false, {"1.2.0", false}},      // a downgrade
             {std::nullopt, "v1.1.82 ", false, {"v1.1.82 ", false}},  // equal; the text kept as stored
             {std::nullopt, "abc", false, {"abc", true}},
             {" 1.0 ", "1.1.82", false, {"1.0", true}},
             {" 9.0\t", std::nullopt, false, {"9.0", true}},           // even when not older
             {"   ", "1.1.81", false, {"1.1.81", true}},               // blank: ignored
         }) {
        EXPECT_EQ(shell::decide_whats_new_launch(c.from, c.seen, current, c.completed), c.expected)
            << c.from.value_or("-") << " / " << c.seen.value_or("-");
    }
}

TEST_F(AppSettingsTest, AFreshInstallIsNotUpdatedAndRecordsItsVersion) {
    shell::init_whats_new_at_setup(app());
    EXPECT_EQ(call("get_whats_new_state").value.dump(),
              R"({"currentVersion":"1.1.82","previousVersion":null,"updated":false,"pending":false,"tried":[]})");
    // The current version is recorded at once, so the next launch compares 1.1.82 with itself and
    // finds no update.
    EXPECT_EQ(stored("whats_new_seen_version"), "1.1.82");
}

TEST_F(AppSettingsTest, AfterAnUpdateTheNoticeIsPendingUntilSnoozedOrOpened) {
    start_with_settings({{"whats_new_seen_version", "1.1.81"}, {"features_tried", {"draw"}}});
    shell::init_whats_new_at_setup(app());
    EXPECT_EQ(stored("whats_new_seen_version"), "1.1.81");  // nothing recorded over it
    EXPECT_EQ(call("get_whats_new_state").value.dump(),
              R"({"currentVersion":"1.1.82","previousVersion":"1.1.81","updated":true,"pending":true,"tried":["draw"]})");

    // Snoozing clears only "pending" and sends one event; "updated" stays true because the launch
    // still followed an update.
    EXPECT_EQ(call("snooze_whats_new").value, nullptr);
    auto state = call("get_whats_new_state").value;
    EXPECT_EQ(state["pending"], false);
    EXPECT_EQ(state["updated"], true);
    EXPECT_EQ(events("whats-new-changed").size(), 1u);

    // A new run: the snooze is gone.
    start();
    EXPECT_EQ(call("get_whats_new_state").value["pending"], true);

    // While recording the window stays shut and nothing is acknowledged.
    set_phase(recording::RecordingPhase::Paused);
    EXPECT_EQ(rejection("show_whats_new_window", Json::object()), "Finish the recording first.");
    EXPECT_FALSE(app().get_window("whats-new"));
    EXPECT_EQ(call("get_whats_new_state").value["pending"], true);

    // Opening acknowledges once; opening again writes and sends nothing.
    set_phase(recording::RecordingPhase::Uploading);
    EXPECT_EQ(call("show_whats_new_window", {{"feature", "flare"}}).value, nullptr);
    auto window = app().get_window("whats-new");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->config().url, "index.html#whats-new/flare");
    EXPECT_EQ(CHECKED_VALUE(window->title()), "What's new in Zolmi");
    EXPECT_EQ(stored("whats_new_seen_version"), "1.1.82");
    // One event, although the snooze sent one as well: that belonged to the run before start().
    ASSERT_EQ(events("whats-new-changed").size(), 1u);
    EXPECT_EQ(events("whats-new-changed")[0].payload["pending"], false);
    // The window is already open, so the feature travels in an event addressed to it, and the
    // address it was built with does not change.
    EXPECT_EQ(call("show_whats_new_window", {{"feature", "agent"}}).value, nullptr);
    EXPECT_EQ(events("whats-new-changed").size(), 1u);
    auto focus = events("whats-new-focus");
    ASSERT_EQ(focus.size(), 1u);
    EXPECT_EQ(focus[0].target, "whats-new");
    EXPECT_EQ(focus[0].payload, "agent");
    EXPECT_EQ(window->config().url, "index.html#whats-new/flare");  // the page is kept
}

TEST_F(AppSettingsTest, AcknowledgingWhoseSaveFailsStillEndsThePendingNotice) {
    start_with_settings({{"whats_new_seen_version", "1.0.0"}});
    fail_saves(true);
    auto refused = rejection("acknowledge_whats_new", Json::object());
    EXPECT_EQ(refused.rfind("Zolmi couldn't save that: ", 0), 0u) << refused;
    EXPECT_EQ(stored("whats_new_seen_version"), "1.0.0");
    // Unlike the camera look, this change holds for the run even when the save fails: the notice
    // ends and is announced, while the store keeps 1.0.0.
    EXPECT_EQ(call("get_whats_new_state").value["pending"], false);
    EXPECT_EQ(events("whats-new-changed").size(), 1u);
}

TEST_F(AppSettingsTest, MarkingAFeatureSavesOnceAndAnnouncesAfterTheSave) {
    // Feature names are matched with their case, and an unknown one is refused before anything is
    // stored.
    EXPECT_EQ(rejection("mark_feature_tried", {{"feature", "Flare"}}), "unknown feature: Flare");
    EXPECT_EQ(call("mark_feature_tried", {{"feature", "flare"}}).value, nullptr);
    // The save and its announcement may finish after the command has answered, so the test waits
    // for the event before it looks at the store.
    ASSERT_TRUE(fw::test::eventually([&] { return !events("whats-new-changed").empty(); }));
    // The announcement came after the save: the store holds the list already.
    EXPECT_EQ(stored("features_tried").value_or(nullptr).dump(), R"(["flare"])");
    EXPECT_EQ(events("whats-new-changed")[0].payload["tried"], Json::parse(R"(["flare"])"));
    // Marking the same feature again adds no second entry to announce, so the count stays at one.
    EXPECT_EQ(call("mark_feature_tried", {{"feature", "flare"}}).value, nullptr);
    EXPECT_EQ(events("whats-new-changed").size(), 1u);
    EXPECT_EQ(call("show_recorder_from_whats_new").value, nullptr);
    EXPECT_EQ(call("show_screenshot_panel").value, nullptr);
}

// ---- setup flow ----

TEST_F(AppSettingsTest, AFreshInstallOpensTheSetupWindowAndAUserCloseIsADismissal) {
    EXPECT_TRUE(shell::start_onboarding_at_setup(app()));
    // The resume mark is stored while setup is open, so a run that ends halfway can pick it up. It
    // may be written after the call returns, hence the wait.
    ASSERT_TRUE(fw::test::eventually([&] { return stored("onboarding_resume").has_value(); }));
    auto window = app().get_window("onboarding");
    ASSERT_TRUE(window);
    EXPECT_EQ(CHECKED_VALUE(window->title()), "Welcome to Zolmi");
    EXPECT_EQ(window->config().url, "index.html#onboarding");
    EXPECT_FALSE(stored("onboarding_dismissed"));
    EXPECT_EQ(call("offer_onboarding_window").value, false);  // already open

    // Closing from outside the setup flow stores the dismissal and removes the resume mark. Later
    // offers answer false for that reason, no longer because a window is open.
    ASSERT_TRUE(window->close());
    ASSERT_TRUE(fw::test::eventually([&] { return !app().get_window("onboarding"); }));
    EXPECT_EQ(stored("onboarding_dismissed"), true);
    EXPECT_FALSE(stored("onboarding_resume"));
    EXPECT_EQ(call("offer_onboarding_window").value, false);

    // Asking for the window outright overrides an earlier dismissal and removes its key, whereas
    // an offer respects it.
    EXPECT_EQ(call("show_onboarding_window").value, nullptr);
    EXPECT_TRUE(app().get_window("onboarding"));
    EXPECT_FALSE(stored("onboarding_dismissed"));

    // Finishing: stored, one announcement, the window goes without counting
    // as a dismissal.
    EXPECT_EQ(call("finish_onboarding").value, nullptr);
    ASSERT_TRUE(fw::test::eventually([&] { return !app().get_window("onboarding"); }));
    EXPECT_EQ(stored("onboarding_completed"), true);
    EXPECT_FALSE(stored("onboarding_dismissed"));
    EXPECT_FALSE(stored("onboarding_resume"));
    EXPECT_EQ(events("onboarding-complete").size(), 1u);

    // The next launch: completed, no resume, no window.
    start();
    EXPECT_FALSE(shell::start_onboarding_at_setup(app()));
}

TEST_F(AppSettingsTest, ACompletionThatCannotBeSavedKeepsTheWindow) {
    // The window is opened before saves start to fail, so that only the completion meets the
    // error.
    EXPECT_EQ(call("show_onboarding_window").value, nullptr);
    fail_saves(true);
    auto refused = rejection("finish_onboarding", Json::object());
    EXPECT_EQ(refused.rfind("Zolmi couldn't save that setup is done: ", 0), 0u) << refused;
    EXPECT_FALSE(stored("onboarding_completed"));  // memory as it was
    EXPECT_TRUE(app().get_window("onboarding"));
    // Listeners hear of the completion only once it is stored; here the user can try again from
    // the window that stayed open.
    EXPECT_TRUE(events("onboarding-complete").empty());
}

TEST_F(AppSettingsTest, RestartsAreRefusedWhileARecordingOrAnUploadRuns) {
    using recording::RecordingPhase;
    for (auto phase : {RecordingPhase::Countdown, RecordingPhase::Recording, RecordingPhase::Paused,
                       RecordingPhase::Stopping, RecordingPhase::Uploading}) {
        // Uploading counts as busy here, though it did not keep the what's-new window shut: a
        // restart would cut the upload off.
        set_phase(phase);
        EXPECT_EQ(rejection("relaunch_into_setup", Json::object()), "A recording is in progress. Stop it before restarting.");
        EXPECT_EQ(rejection("relaunch_app", Json::object()), "A recording is in progress. Stop it before restarting.");
    }
    struct Finishing : recording::UploadControl {
        void abort() override {}
    };
    // With the phase idle, only the filled upload slot can cause the refusal, which the different
    // message confirms. Being present in the slot is enough; abort() is not needed for it.
    set_phase(RecordingPhase::Idle);
    controller()->upload_control_slot().with(
        [](std::shared_ptr<recording::UploadControl>& slot) { slot = std::make_shared<Finishing>(); });
    EXPECT_EQ(rejection("relaunch_app", Json::object()), "An upload is still finishing. Try again in a moment.");
    EXPECT_EQ(rejection("relaunch_into_setup", Json::object()), "An upload is still finishing. Try again in a moment.");
    // A refused restart must leave no trace: no resume mark, no restart request, and the start
    // gate's single permit given back so that recordings can still begin.
    EXPECT_FALSE(stored("onboarding_resume"));
    EXPECT_FALSE(app().restart_requested());
    EXPECT_EQ(controller()->start_gate().available_permits(), 1u);

    controller()->upload_control_slot().with([](std::shared_ptr<recording::UploadControl>& slot) { slot.reset(); });
    {
        // A start holding the gate: relaunch_app does not wait for it.
        auto start = controller()->start_gate().acquire();
        EXPECT_EQ(rejection("relaunch_app", Json::object()), "A recording is in progress. Stop it before restarting.");
    }
    // The restart ends the loop and its state objects: keep the recorder.
    auto recorder = controller();
    EXPECT_EQ(call("relaunch_into_setup").value, nullptr);
    EXPECT_TRUE(app().restart_requested());
    // Waits for the loop to end, since the file is read next and is complete only after the final
    // save.
    EXPECT_EQ(loop_->join(), fw::kRestartExitCode);
    // The loop's end saved the store.
    std::ifstream saved(data_dir() / "settings.json");
    EXPECT_EQ(Json::parse(saved, nullptr, false).value("onboarding_resume", false), true);
    EXPECT_EQ(recorder->start_gate().available_permits(), 0u);  // no start until the process ends
}

// ---- web-view error reports and recording files ----

TEST(TruncateReportTextTest, CutsOnACharacterBoundary) {
    const std::string ellipsis = "\u2026[truncated]";
    EXPECT_EQ(truncate_report_text(std::string(4000, 'a'), 4000), std::string(4000, 'a'));
    // The limit applies to the kept text alone: 4000 bytes pass unchanged, 4001 are cut to 4000,
    // and the mark is added on top, so the result is longer than the limit.
    EXPECT_EQ(truncate_report_text(std::string(4001, 'a'), 4000), std::string(4000, 'a') + ellipsis);
    // A three-byte character across the limit is dropped whole.
    const std::string across = std::string(3998, 'a') + "\u20ac" + "b";
    EXPECT_EQ(truncate_report_text(across, 4000), std::string(3998, 'a') + ellipsis);
    EXPECT_EQ(truncate_report_text(std::string(501, 's'), 500), std::string(500, 's') + ellipsis);
    EXPECT_EQ(truncate_report_text(std::string(16001, 'x'), 16000).size(), 16000 + ellipsis.size());
    EXPECT_EQ(truncate_report_text("", 4000), "");
}

TEST_F(AppSettingsTest, WebviewErrorReportsAnswerNullAndNeedLabelAndMessage) {
    // Has to exist before the call, because the report's outcome is visible only in the log
    // record; the command itself answers null.
    shell::test::LogCapture logs;
    // An empty message is accepted and logged as it is, while leaving the key out is refused at
    // the end of this test. The source is optional and is logged as "-".
    EXPECT_EQ(call("report_webview_error",
                   {{"windowLabel", std::string(300, 'w')}, {"message", ""}, {"level", "warning"}})
                  .value,
              nullptr);
    std::map<std::string, std::string> fields;
    for (const auto& record : logs.records()) {
        if (record.message != "desktop webview error") continue;
        for (const auto& field : record.fields) fields[std::string(field.name)] = field.value;
    }
    // The label comes from the page too: cut before it is logged.
    EXPECT_EQ(fields["window"], std::string(200, 'w') + "\u2026[truncated]");
    EXPECT_EQ(fields["source"], "-");
    EXPECT_EQ(fields["error_message"], "");
    EXPECT_EQ(fields["surface"], "desktop-webview");
    EXPECT_EQ(rejection("report_webview_error", {{"windowLabel", "main"}}),
              "invalid args `message` for command `report_webview_error`: command report_webview_error missing "
              "required key message");
}

TEST_F(AppSettingsTest, OnlyFilesOfTheLocalRecordingsFolderAreShownInExplorer) {
    namespace fs = std::filesystem;
    const fs::path root = data_dir() / "local-recordings";
    const fs::path folder = root / "3f2a9c1e-0000-4000-8000-000000000001";
    fs::create_directories(folder);
    std::ofstream(folder / "recording.mp4") << "mp4";
    const fs::path outside = dir_ / "secret.txt";
    std::ofstream(outside) << "secret";
    // The link lies inside the recordings folder but leads to a file outside it, so a check of the
    // path text alone would let it through.
    fs::create_symlink(outside, folder / "link.mp4");

    EXPECT_EQ(call("reveal_local_recording_file", {{"path", (folder / "recording.mp4").string()}}).value, nullptr);
    EXPECT_EQ(app().desktop().started_programs().back(),
              (std::vector<std::string>{"explorer.exe", "/select," + (folder / "recording.mp4").string()}));
    // Taken after the one permitted call, so the equal count at the end shows that no refused path
    // started Explorer.
    const auto started = app().desktop().started_programs().size();
    // Covers a file outside, the link, a missing file, a folder, a climb and a relative path. The
    // three ".." lead from the recording's folder through local-recordings and the data folder up
    // to secret.txt. All get the same message, which does not tell whether the file exists.
    for (const fs::path& refused : {outside, folder / "link.mp4", folder / "missing.mp4", folder,
                                    folder / ".." / ".." / ".." / "secret.txt", fs::path("recording.mp4")}) {
        EXPECT_EQ(rejection("reveal_local_recording_file", {{"path", refused.string()}}), "Recording file not found")
            << refused;
    }
    EXPECT_EQ(app().desktop().started_programs().size(), started);
}

}  // namespace
}  // namespace zolmi::commands
