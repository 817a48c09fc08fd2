/*
 * Follows the recorder's global shortcuts from the stored setting through the key registration to
 * the action that runs. The fixture builds an app over a temporary data directory; tests register
 * the keys with start_up, change them through the shell functions, and compare the listed rows,
 * the keys the shortcut plugin holds and the stored values. Presses go straight into
 * handle_global_shortcut, or an action is run by name with run_recorder_action, and the outcome is
 * read from captured logs, emitted events and counters. In start_up the start/stop hotkey
 * registers first, and its result is passed to the registration of the actions.
 */
#include "shell/recorder_actions.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "platform/framework/plugins/global_shortcut.hpp"
#include "platform/framework/plugins/notification.hpp"
#include "platform/framework/plugins/store.hpp"
#include "recording/recording_controller.hpp"
#include "shell/log_capture.hpp"
#include "shell/recorder_host.hpp"
#include "shell/one_monitor.hpp"
#include "shell/settings.hpp"
#include "shell/shortcut_handler.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::shell {
namespace {

namespace fw = platform::framework;
using Rows = std::vector<std::tuple<std::string, std::string, bool>>;

// The app is built but its event loop is never started, so nothing can rely on the main window
// answering. Tests call the shell functions from their own thread and wait with eventually where a
// key press is handled elsewhere.
class RecorderActionsTest : public ::testing::Test {
protected:
    RecorderActionsTest() {
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        fw::Context context = fw::test::test_context();
        fw::WindowConfig main;
        main.label = "main";
        main.visible = false;
        context.windows.push_back(main);
        fw::Builder builder;
        builder.desktop(std::make_shared<platform::desktop::Desktop>(test::one_full_hd_monitor()));
        // A long debounce: only the explicit saves write the file here.
        builder.plugin(std::make_shared<fw::StorePlugin>(std::chrono::hours(1)));
        builder.plugin(std::make_shared<fw::NotificationPlugin>());
        // The same function the tests call directly to imitate a press or a release.
        builder.plugin(std::make_shared<fw::GlobalShortcutPlugin>(handle_global_shortcut));
        auto app = builder.build(std::move(context));
        app_.emplace(CHECKED_VALUE(std::move(app)));
    }
    fw::AppHandle app() { return app_->handle(); }
    // Values set through this reference are seen by the shell functions at once, without a save,
    // which lets a test plant settings that set_recorder_shortcut would refuse.
    fw::Store& store() { return *CHECKED_VALUE(open_settings_store(app())); }
    fw::GlobalShortcuts& keys() { return app().state<fw::GlobalShortcuts>(); }
    // Comparing parsed keys makes the spelling irrelevant: "Alt+Ctrl+KeyP" and "Control+Alt+KeyP"
    // are one key.
    static ParsedShortcut key(std::string_view text) { return CHECKED_VALUE(parse_hotkey(text)); }
    // Asks the shortcut plugin, not the settings, so it can differ from the hotkey text that
    // rows() shows.
    bool registered(std::string_view text) { return keys().is_registered(key(text)); }
    void fail_saves(bool on) {
        app().state<fw::StoreCollection>().inject_save_failure(on ? std::optional(core::io_error(ENOSPC))
                                                                   : std::nullopt);
    }
    // The setup step's two registrations.
    void start_up() { register_recorder_shortcuts(app(), register_start_stop_hotkey(app())); }
    // Tests index this list by table position: 0 is pause, 1 is mic and 4 is screenshot_area. The
    // tuple holds action, hotkey text and whether the key is registered.
    Rows rows() {
        Rows out;
        for (const auto& row : get_recorder_shortcuts(app())) out.emplace_back(row.action, row.hotkey, row.registered);
        return out;
    }
    std::size_t emitted(std::string_view name) {
        std::size_t n = 0;
        // The comparison adds 1 or 0. Events from earlier in the same test are counted too.
        for (const auto& event : app().emitted_events()) n += event.name == name;
        return n;
    }

    // Must stay ahead of app_: members are destroyed in reverse order, so the app goes first and
    // its directory afterwards.
    zolmi::test::TempDir dir_;
    std::optional<fw::App> app_;
};

TEST_F(RecorderActionsTest, DefaultListInTableOrderAndOnlyActionsWithTheirFeatureRegister) {
    // Nothing is registered before start_up, yet the hotkeys are already listed: the text comes
    // from the settings or the defaults, the flag from the live registration. An empty text, as
    // for screenshot_display, means that the action has no shortcut.
    EXPECT_EQ(rows(), (Rows{{"pause", "Control+Alt+KeyP", false},
                            {"mic", "Control+Alt+KeyM", false},
                            {"camera", "Control+Alt+KeyC", false},
                            {"annotation", "Control+Alt+KeyD", false},
                            {"screenshot_area", "Alt+Shift+Digit2", false},
                            {"screenshot_display", "", false},
                            {"clipboard_history", "Control+Shift+KeyV", false}}));
    // Parsing into nlohmann::json and dumping again sorts the keys by name, so the check does not
    // depend on the order in which to_json writes them.
    EXPECT_EQ(nlohmann::json::parse(to_json(get_recorder_shortcuts(app())[0]).dump()).dump(),
              R"({"action":"pause","hotkey":"Control+Alt+KeyP","registered":false})");
    start_up();
    // Camera, annotation and the clipboard history wait for their features:
    // no key is taken from other programs for them.
    EXPECT_EQ(rows(), (Rows{{"pause", "Control+Alt+KeyP", true},
                            {"mic", "Control+Alt+KeyM", true},
                            {"camera", "Control+Alt+KeyC", false},
                            {"annotation", "Control+Alt+KeyD", false},
                            {"screenshot_area", "Alt+Shift+Digit2", true},
                            {"screenshot_display", "", false},
                            {"clipboard_history", "Control+Shift+KeyV", false}}));
    // The start/stop hotkey has no row in the list, so it is looked up in the plugin.
    EXPECT_TRUE(registered("Control+Alt+KeyR"));
    EXPECT_FALSE(registered("Control+Alt+KeyC"));
    EXPECT_FALSE(registered("Control+Shift+KeyV"));

    // A feature handed over after start-up registers its key at once; one
    // that is switched off counts as absent.
    ASSERT_TRUE(set_recorder_action_target(app(), "camera", {[](const fw::AppHandle&) { return core::Status{}; }, {}}));
    EXPECT_TRUE(registered("Control+Alt+KeyC"));
    EXPECT_TRUE(action_owns_live_shortcut(app(), "camera"));
    // Captured by reference and read whenever the feature is asked whether it is on. Changing the
    // variable notifies nobody, so the key is taken only once register_action_shortcut is called
    // below.
    bool history_on = false;
    ASSERT_TRUE(set_recorder_action_target(
        app(), "clipboard_history",
        {[](const fw::AppHandle&) { return core::Status{}; }, [&](const fw::AppHandle&) { return history_on; }}));
    EXPECT_FALSE(registered("Control+Shift+KeyV"));
    EXPECT_TRUE(action_inactive(app(), "clipboard_history"));
    history_on = true;
    ASSERT_TRUE(register_action_shortcut(app(), "clipboard_history"));
    EXPECT_TRUE(action_owns_live_shortcut(app(), "clipboard_history"));
    // Lets the key go although the feature is still present and switched on.
    unregister_action_shortcut(app(), "clipboard_history");
    EXPECT_FALSE(registered("Control+Shift+KeyV"));
    // The pause action does not take a target from outside, so handing one over fails.
    EXPECT_FALSE(set_recorder_action_target(app(), "pause", {[](const fw::AppHandle&) { return core::Status{}; }, {}}));
}

TEST_F(RecorderActionsTest, StoredValuesGiveTheEffectiveShortcut) {
    struct Case {
        core::json::OrderedValue stored;
        std::optional<std::string> want;
    };
    // Three outcomes. An empty text means a cleared shortcut and gives nullopt, not the default.
    // An unparsable text, a number and a text with a leading space all fall back to
    // Control+Alt+KeyP. A usable text comes back exactly as stored, without reordering its
    // modifiers.
    for (const Case& c : std::vector<Case>{{"", std::nullopt},
                                           {"Ctrl+Bogus", "Control+Alt+KeyP"},
                                           {7, "Control+Alt+KeyP"},
                                           {" Shift+KeyX", "Control+Alt+KeyP"},
                                           {"Shift+Alt+KeyX", "Shift+Alt+KeyX"}}) {
        store().set("recorder_shortcut_pause", c.stored);
        EXPECT_EQ(effective_action_shortcut(app(), "pause"), c.want) << c.stored.dump();
    }
    store().set("recorder_shortcut_screenshot_display", "Alt+Shift+Digit3");
    EXPECT_EQ(effective_action_shortcut(app(), "screenshot_display"), "Alt+Shift+Digit3");
    // Action names are case-sensitive; an unknown one gives nullopt, the same answer as a cleared
    // shortcut.
    EXPECT_EQ(effective_action_shortcut(app(), "Pause"), std::nullopt);
    EXPECT_EQ(screenshot_action_mode("screenshot_display"), "display");
    EXPECT_EQ(screenshot_action_mode("pause"), std::nullopt);
}

TEST_F(RecorderActionsTest, SetRecorderShortcutRefusesWithTheUsersTexts) {
    start_up();
    struct Case {
        std::string action;
        std::string hotkey;
        std::string error;
    };
    // The error for a bad hotkey quotes the text with its surrounding spaces removed. Conflicts
    // are found on parsed keys: "Ctrl+Option+KeyR" equals Control+Alt+KeyR and is refused as the
    // start/stop shortcut, and "Alt+Ctrl+KeyP" is refused for mic because it is pause's default,
    // even though no setting was ever stored for pause.
    for (const Case& c : std::vector<Case>{
             {"Pause", "Shift+Alt+KeyX", "Unknown recorder action"},
             {"pause", " Control+Alt+Bogus ", "invalid hotkey: Control+Alt+Bogus"},
             {"pause", "Control+Alt+KeyR", "That is the start/stop shortcut"},
             {"pause", "Ctrl+Option+KeyR", "That is the start/stop shortcut"},
             // The clipboard history's key counts even while the feature is absent.
             {"pause", "Control+Shift+KeyV", "Another recording control already uses that shortcut"},
             {"mic", "Alt+Ctrl+KeyP", "Another recording control already uses that shortcut"},
         }) {
        auto refused = set_recorder_shortcut(app(), c.action, c.hotkey);
        ASSERT_FALSE(refused) << c.action << " " << c.hotkey;
        EXPECT_EQ(refused.error().to_string(), c.error);
    }
    // A refusal must leave no trace: no value was written for pause, and its default key is still
    // held.
    EXPECT_FALSE(store().get("recorder_shortcut_pause"));
    EXPECT_TRUE(registered("Control+Alt+KeyP"));
}

TEST_F(RecorderActionsTest, ChangingAndClearingMovesTheRegistration) {
    start_up();
    // The surrounding whitespace is dropped before the text is stored, but the user's order of
    // modifiers is kept. The registration below is found under the other order because it is
    // compared as a key.
    ASSERT_TRUE(set_recorder_shortcut(app(), "mic", "  Shift+Alt+KeyX\t"));
    EXPECT_EQ(store().get("recorder_shortcut_mic")->get<std::string>(), "Shift+Alt+KeyX");
    EXPECT_TRUE(registered("Alt+Shift+KeyX"));
    EXPECT_FALSE(registered("Control+Alt+KeyM"));

    // The same shortcut spelt otherwise lets nothing go.
    ASSERT_TRUE(set_recorder_shortcut(app(), "mic", "Alt+Shift+KeyX"));
    EXPECT_TRUE(registered("Alt+Shift+KeyX"));

    // A blank text is trimmed to nothing and clears the shortcut. It is stored as an empty string,
    // not removed, because a missing setting would bring the default key back.
    ASSERT_TRUE(set_recorder_shortcut(app(), "pause", " "));
    EXPECT_EQ(store().get("recorder_shortcut_pause")->get<std::string>(), "");
    EXPECT_FALSE(registered("Control+Alt+KeyP"));
    EXPECT_EQ(std::get<1>(rows()[0]), "");
    EXPECT_FALSE(std::get<2>(rows()[0]));

    // An absent feature's action stores its key and takes none.
    ASSERT_TRUE(set_recorder_shortcut(app(), "camera", "Control+Alt+KeyK"));
    EXPECT_FALSE(registered("Control+Alt+KeyK"));
}

TEST_F(RecorderActionsTest, AKeyAnotherProgramHoldsKeepsTheOldShortcut) {
    start_up();
    // Occupies the key on the simulated desktop, outside this app's plugin, so the settings and
    // the conflict rules see nothing wrong and only the registration itself can fail.
    app().desktop().take_hotkey({key("Control+Alt+KeyX").modifiers, "KeyX"}, true);
    auto refused = set_recorder_shortcut(app(), "pause", "Control+Alt+KeyX");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "failed to register shortcut: Control+Alt+KeyX is already registered by another program");
    // When the new key cannot be had, the setting stays unwritten and the old key stays
    // registered, so the user is not left without a working shortcut.
    EXPECT_FALSE(store().get("recorder_shortcut_pause"));
    EXPECT_TRUE(registered("Control+Alt+KeyP"));
    EXPECT_TRUE(action_owns_live_shortcut(app(), "pause"));
}

TEST_F(RecorderActionsTest, AFailedSaveChangesNeitherTheSettingNorTheKeys) {
    start_up();
    // Saved first so that there is a value to return to: after the failed change the setting must
    // be KeyP again, neither the refused KeyQ nor the default.
    ASSERT_TRUE(set_recorder_shortcut(app(), "pause", "Shift+Alt+KeyP"));
    fail_saves(true);
    auto refused = set_recorder_shortcut(app(), "pause", "Shift+Alt+KeyQ");
    ASSERT_FALSE(refused);
    // The text for ENOSPC, which shows that the cause of the failed save reaches the caller.
    EXPECT_NE(refused.error().to_string().find("No space left on device"), std::string::npos)
        << refused.error().to_string();
    EXPECT_EQ(store().get("recorder_shortcut_pause")->get<std::string>(), "Shift+Alt+KeyP");
    EXPECT_TRUE(registered("Shift+Alt+KeyP"));
    EXPECT_FALSE(registered("Shift+Alt+KeyQ"));
    // Clearing that cannot be saved keeps the key too.
    EXPECT_FALSE(set_recorder_shortcut(app(), "pause", ""));
    EXPECT_TRUE(registered("Shift+Alt+KeyP"));
    fail_saves(false);
    // Nothing was left behind for the next save to write.
    ASSERT_TRUE(set_recorder_shortcut(app(), "mic", "Shift+Alt+KeyM"));
    // Saving mic's shortcut writes the whole store, so a KeyQ or an empty text left in memory for
    // pause by the failed attempts would show up in this file.
    auto file = core::read_file(dir_ / "com.zolmi.desktopapp" / "settings.json");
    ASSERT_TRUE(file);
    EXPECT_EQ(nlohmann::json::parse(*file)["recorder_shortcut_pause"], "Shift+Alt+KeyP");
}

TEST_F(RecorderActionsTest, TwoActionsWithOneShortcutTheFirstRegistersAndGetsThePresses) {
    // Written straight to the store, since set_recorder_shortcut would refuse a key that another
    // action uses.
    store().set("recorder_shortcut_screenshot_area", "Ctrl+Alt+KeyM");  // mic's default, set by hand
    start_up();
    auto list = rows();
    EXPECT_TRUE(std::get<2>(list[1]));   // mic comes first in the table
    EXPECT_FALSE(std::get<2>(list[4]));  // screenshot_area
    // The search must agree with the registration: both prefer the earlier action in the table, so
    // the press reaches the action whose row says it is registered.
    auto found = find_action_by_hotkey(collect_action_shortcuts(app()), key("Alt+Control+KeyM"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->action, "mic");
    EXPECT_TRUE(hotkey_used_by_action(app(), key("Control+Alt+KeyC")));  // camera counts though absent
    EXPECT_FALSE(hotkey_used_by_action(app(), key("Control+Alt+KeyZ")));
}

TEST_F(RecorderActionsTest, TheRegisteredFallbackIsTheStartStopHotkey) {
    // A start/stop text that does not parse: Control+Alt+KeyR is registered
    // in its place, and the conflict rules and the dispatch treat it as the
    // start/stop hotkey.
    store().set("hotkey_default_migration", "Control+Alt+KeyR");
    // Does not parse, so the start/stop registration has to fall back, while the text itself stays
    // in the settings.
    store().set("hotkey", "Control+Alt+Bogus");
    store().set("recorder_shortcut_pause", "Control+Alt+KeyR");  // set by hand
    start_up();
    EXPECT_TRUE(registered("Control+Alt+KeyR"));
    EXPECT_EQ(start_stop_shortcut(app()), key("Control+Alt+KeyR"));
    // The start/stop hotkey was registered first, so pause finds its key taken and stays
    // unregistered.
    EXPECT_FALSE(std::get<2>(rows()[0]));
    // False means that no recorder action took the press. Matching on pause's stored text alone
    // would have paused the recording instead of leaving the key to start/stop.
    EXPECT_FALSE(dispatch_recorder_shortcut(app(), key("Control+Alt+KeyR")));
    // The clash is judged against the key in force, Control+Alt+KeyR, because the stored
    // "Control+Alt+Bogus" could never match anything.
    auto refused = set_recorder_shortcut(app(), "mic", "Ctrl+Alt+KeyR");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "That is the start/stop shortcut");
}

TEST_F(RecorderActionsTest, HoldingAKeyActsOnTheFirstPressOnly) {
    start_up();
    const auto area = key("Alt+Shift+Digit2");
    fw::AppHandle handle = app();
    // While idle each acted press asks for the panel's screenshot; the panel
    // window is not there (no event loop runs here), which is logged.
    test::LogCapture logs;
    // Each acted press leaves one such record, so the number of records is the number of presses
    // that were not taken for repeats.
    auto asked = [&] {
        std::size_t n = 0;
        for (const auto& record : logs.records()) {
            n += record.message == "screenshot shortcut not delivered: window not found: main";
        }
        return n;
    };
    // Four presses without a release count as one, and the press after the release as the second,
    // so the count settles at 2.
    for (int i = 0; i < 4; ++i) handle_global_shortcut(handle, area, fw::ShortcutState::Pressed);  // held
    handle_global_shortcut(handle, area, fw::ShortcutState::Released);
    handle_global_shortcut(handle, area, fw::ShortcutState::Pressed);
    // The press is acted on away from this call, so its record has to be waited for.
    ASSERT_TRUE(fw::test::eventually([&] { return asked() >= 2; }));
    // The last press came after the hold's; repeats acted on would have come before it.
    EXPECT_EQ(asked(), 2u);

    // A key let go through an unregistration starts a new hold.
    handle_global_shortcut(handle, area, fw::ShortcutState::Pressed);  // still held: a repeat
    // Unregistering has to forget that the key is down; otherwise the next press would pass for a
    // repeat, as no release was ever reported. In all, seven presses are sent and three are acted
    // on.
    ASSERT_TRUE(unregister_global_shortcut(app(), area));
    ASSERT_TRUE(register_global_shortcut(app(), area));
    handle_global_shortcut(handle, area, fw::ShortcutState::Pressed);
    ASSERT_TRUE(fw::test::eventually([&] { return asked() >= 3; }));
    EXPECT_EQ(asked(), 3u);
}

TEST_F(RecorderActionsTest, ActionsRunOneAtATime) {
    start_up();
    // The clipboard history's action runs in every phase. Each run waits a
    // while for another to come in beside it; none may.
    std::mutex mutex;
    // Wakes a waiting run early when another one enters, so an overlap shows up at once and not
    // only after the full wait.
    std::condition_variable changed;
    // The three counters are changed under the mutex by the action, which does not run on the
    // test's thread.
    int inside = 0;
    int most_inside = 0;
    int done = 0;
    ASSERT_TRUE(set_recorder_action_target(app(), "clipboard_history", {[&](const fw::AppHandle&) {
                                                                             std::unique_lock lock(mutex);
                                                                             // Counts this run in before taking the maximum: a
                                                                             // lone run records 1, an overlapping second one
                                                                             // would record 2.
                                                                             most_inside = std::max(most_inside, ++inside);
                                                                             changed.notify_all();
                                                                             // Waiting releases the mutex, which is what gives a
                                                                             // second run the chance to enter. When runs are
                                                                             // serial nobody comes, so each waits out its 300 ms
                                                                             // and the three take about 900 ms together.
                                                                             changed.wait_for(lock, std::chrono::milliseconds(300),
                                                                                              [&] { return inside > 1; });
                                                                             --inside;
                                                                             ++done;
                                                                             return core::Status{};
                                                                         },
                                                                         {}}));
    fw::AppHandle handle = app();
    const auto history = key("Control+Shift+KeyV");
    for (int i = 0; i < 3; ++i) {
        handle_global_shortcut(handle, history, fw::ShortcutState::Pressed);
        // Without the release the second and third presses would be repeats of a held key, and
        // done would never reach 3.
        handle_global_shortcut(handle, history, fw::ShortcutState::Released);
    }
    ASSERT_TRUE(fw::test::eventually([&] {
        std::lock_guard lock(mutex);
        return done == 3;
    }));
    // Read without the lock: done is the last counter a run changes, so once it is 3 nothing
    // writes here any more.
    EXPECT_EQ(most_inside, 1);
}

TEST_F(RecorderActionsTest, FeatureActionsReportFailuresOnceAndTheClipboardOnlyLogs) {
    start_up();
    // Without a recorder the phase reads idle: camera does nothing then, and
    // the clipboard history opens in every phase.
    int camera_runs = 0;
    ASSERT_TRUE(set_recorder_action_target(app(), "camera", {[&](const fw::AppHandle&) {
                                                                  ++camera_runs;
                                                                  return core::Status{};
                                                              },
                                                              {}}));
    ASSERT_TRUE(set_recorder_action_target(app(), "clipboard_history", {[](const fw::AppHandle&) -> core::Status {
                                                                             return core::fail("window missing");
                                                                         },
                                                                         {}}));
    // Captured from here on, so that messages from start_up and the target registrations do not
    // count.
    test::LogCapture logs;
    // Called by name, past the key handling, and finished on return, so the checks below need no
    // waiting.
    run_recorder_action(app(), "camera");
    run_recorder_action(app(), "clipboard_history");
    EXPECT_EQ(camera_runs, 0);
    EXPECT_EQ(emitted("recorder-action-error"), 0u);
    auto warnings = logs.at_least(core::log::Level::warn);
    // The failed clipboard action leaves a warning in the log but no recorder-action-error event,
    // unlike a failing camera action during a recording.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "clipboard history did not open: window missing");
    EXPECT_EQ(warnings[0].target, "zolmi_desktop_lib::recorder_actions");
}

TEST_F(RecorderActionsTest, EachActionActsOnlyInItsPhases) {
    auto controller = std::make_shared<recording::RecordingController>("http://127.0.0.1:9");
    // The host ends up in the app's own state, so it gets a downgraded handle; a full one would
    // have the app keep itself alive.
    auto host = std::make_shared<AppRecorderHost>(app().downgrade());
    app().manage(controller);
    // State is looked up by type, so the host is stored under its base type and not as
    // AppRecorderHost.
    app().manage(std::static_pointer_cast<recording::RecorderHost>(host));
    int camera_runs = 0;
    // Read on each camera run: empty lets the action succeed, and setting a text later makes the
    // same target fail with it.
    std::optional<std::string> camera_failure;
    ASSERT_TRUE(set_recorder_action_target(app(), "camera", {[&](const fw::AppHandle&) -> core::Status {
                                                                  ++camera_runs;
                                                                  if (camera_failure) return core::fail(*camera_failure);
                                                                  return {};
                                                              },
                                                              {}}));
    test::LogCapture logs;
    // Counts over the whole capture, so the loop below compares with the number taken before each
    // phase.
    auto warnings = [&](std::string_view prefix) {
        std::size_t n = 0;
        for (const auto& record : logs.at_least(core::log::Level::warn)) n += record.message.starts_with(prefix);
        return n;
    };
    using recording::RecordingPhase;
    struct Case {
        RecordingPhase phase;
        int camera;
        std::size_t screenshots;  // both screenshot actions ask the panel
    };
    // Idle is the phase for screenshots: both actions ask the panel, and as its window cannot be
    // reached each logs one warning, hence 2. Recording and Paused are the phases for the camera,
    // which runs once in each. In the other three phases none of the listed actions does anything.
    for (const Case& c : {Case{RecordingPhase::Idle, 0, 2}, Case{RecordingPhase::Countdown, 0, 0},
                          Case{RecordingPhase::Stopping, 0, 0}, Case{RecordingPhase::Uploading, 0, 0},
                          Case{RecordingPhase::Recording, 1, 0}, Case{RecordingPhase::Paused, 1, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.phase));
        controller->set_recording_phase(*host, c.phase);
        camera_runs = 0;
        const auto asked_before = warnings("screenshot shortcut not delivered: ");
        // No microphone in this recording: "mic" does nothing in any phase.
        for (auto action : {"camera", "screenshot_area", "screenshot_display", "mic", "annotation"}) {
            run_recorder_action(app(), action);
        }
        EXPECT_EQ(camera_runs, c.camera);
        EXPECT_EQ(warnings("screenshot shortcut not delivered: ") - asked_before, c.screenshots);
    }
    EXPECT_EQ(emitted("recorder-action-error"), 0u);

    // A failing action: one warning and one event, both with its text.
    controller->set_recording_phase(*host, RecordingPhase::Recording);
    camera_failure = "the webcam is busy";
    run_recorder_action(app(), "camera");
    EXPECT_EQ(warnings("recorder action camera failed: the webcam is busy"), 1u);
    ASSERT_EQ(emitted("recorder-action-error"), 1u);
    for (const auto& event : app().emitted_events()) {
        if (event.name == "recorder-action-error") {
            // The payload is the bare error text; the "recorder action camera failed: " prefix
            // belongs to the log alone.
            EXPECT_EQ(event.payload, "the webcam is busy");
        }
    }
    controller->set_recording_phase(*host, RecordingPhase::Idle);
}

TEST_F(RecorderActionsTest, StartStopHotkeyDoesNothingWhileCountingStoppingOrUploading) {
    auto controller = std::make_shared<recording::RecordingController>("http://127.0.0.1:9");
    auto host = std::make_shared<AppRecorderHost>(app().downgrade());
    app().manage(controller);
    app().manage(std::static_pointer_cast<recording::RecorderHost>(host));
    using recording::RecordingPhase;
    for (auto phase : {RecordingPhase::Countdown, RecordingPhase::Stopping, RecordingPhase::Uploading}) {
        controller->set_recording_phase(*host, phase);
        test::LogCapture logs;
        // Taken after the phase was set, so that events sent by the phase change itself are not
        // blamed on the hotkey.
        const auto events_before = app().emitted_events().size();
        // Runs the hotkey's work directly on this thread, so silence can be checked as soon as it
        // returns.
        start_stop_hotkey_task(app());
        EXPECT_TRUE(logs.at_least(core::log::Level::warn).empty());
        EXPECT_EQ(app().emitted_events().size(), events_before);
    }
    // Recording and paused stop, idle starts: through the program (tests/app).
    controller->set_recording_phase(*host, RecordingPhase::Idle);
}

TEST_F(RecorderActionsTest, StartUpRegistrationFallsBackAndGoesOnWhenRefused) {
    // Another program holds the hotkey: a warning, and the actions still register.
    app().desktop().take_hotkey({key("Control+Alt+KeyR").modifiers, "KeyR"}, true);
    test::LogCapture logs;
    start_up();
    auto warnings = logs.at_least(core::log::Level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message,
              "failed to register global hotkey (may be in use): Control+Alt+KeyR is already registered by another "
              "program");
    EXPECT_TRUE(registered("Control+Alt+KeyP"));
    // A refused key is not remembered as the start/stop shortcut, although start_up went on to
    // register the actions.
    EXPECT_EQ(registered_start_stop_shortcut(app()), std::nullopt);

    // Without a settings store: the default text, one warning.
    fw::Builder builder;
    builder.desktop(std::make_shared<platform::desktop::Desktop>(test::one_full_hd_monitor()));
    // No StorePlugin is added to this second app, which is why its settings store cannot be
    // opened.
    builder.plugin(std::make_shared<fw::GlobalShortcutPlugin>(handle_global_shortcut));
    auto bare = builder.build(fw::test::test_context());
    ASSERT_TRUE(bare);
    // A separate capture, because the first one already holds the warning about the occupied
    // hotkey.
    test::LogCapture bare_logs;
    EXPECT_EQ(register_start_stop_hotkey(bare->handle()), "Control+Alt+KeyR");
    warnings = bare_logs.at_least(core::log::Level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].message.starts_with("could not open settings store: ")) << warnings[0].message;
    // Succeeds here because this app has a desktop of its own, on which no other program took the
    // key.
    EXPECT_TRUE(bare->handle().state<fw::GlobalShortcuts>().is_registered(key("Control+Alt+KeyR")));
}

TEST_F(RecorderActionsTest, NotificationPermissionIsLoggedByName) {
    for (auto state : {fw::PermissionState::Granted, fw::PermissionState::Denied, fw::PermissionState::Prompt,
                       fw::PermissionState::PromptWithRationale}) {
        // Set before the capture starts, and a new capture is made for each state, so exactly one
        // record is expected each time.
        app().state<fw::Notifications>().set_permission_state(state);
        test::LogCapture logs;
        log_notification_permission(app());
        auto records = logs.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, core::log::Level::info);
        EXPECT_EQ(records[0].target, "zolmi_desktop_lib");
        EXPECT_EQ(records[0].message, "notification permission");
        // The state travels as a structured field, while the message text stays the same for every
        // state.
        ASSERT_EQ(records[0].fields.size(), 1u);
        EXPECT_EQ(records[0].fields[0].name, "state");
        EXPECT_EQ(records[0].fields[0].value, fw::permission_state_name(state));
    }
}

}  // namespace
}  // namespace zolmi::shell
