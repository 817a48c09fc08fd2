// The start/stop hotkey's change, on an application with the store and the
// global-shortcut plug-ins.

#include "commands/shortcut_commands.hpp"

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/desktop/desktop.hpp"
#include "platform/framework/app_fixture.hpp"
#include "platform/framework/plugins/global_shortcut.hpp"
#include "platform/framework/plugins/store.hpp"
#include "shell/recorder_actions.hpp"
#include "shell/settings.hpp"
#include "shell/shortcut_handler.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::commands {
namespace {

namespace fw = platform::framework;

// Changes the start/stop hotkey and checks that the stored text, the keys registered with the
// plug-in and the shell's own idea of the current shortcut still agree, after a success as well as
// after a refusal. Each test calls start_up() first, because the change works against the keys
// registered there.
class UpdateHotkeyTest : public ::testing::Test {
protected:
    // The data folder variable is set before the application is built, so that its store lies in
    // the temporary folder and not in the user's own.
    UpdateHotkeyTest() {
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        fw::Builder builder;
        builder.plugin(std::make_shared<fw::StorePlugin>(std::chrono::hours(1)));
        builder.plugin(std::make_shared<fw::GlobalShortcutPlugin>(shell::handle_global_shortcut));
        auto app = builder.build(fw::test::test_context());
        app_.emplace(CHECKED_VALUE(std::move(app)));
    }
    fw::AppHandle app() { return app_->handle(); }
    fw::Store& store() { return *CHECKED_VALUE(shell::open_settings_store(app())); }
    // Compares parsed shortcuts, so the spelling of the text makes no difference.
    bool registered(std::string_view text) {
        return app().state<fw::GlobalShortcuts>().is_registered(CHECKED_VALUE(shell::parse_hotkey(text)));
    }
    // The start/stop hotkey is registered first, as the argument, and its result is handed to the
    // registration of the recorder keys.
    void start_up() { shell::register_recorder_shortcuts(app(), shell::register_start_stop_hotkey(app())); }

    // Declared before the application and therefore destroyed after it, so the folder outlives the
    // store.
    zolmi::test::TempDir dir_;
    std::optional<fw::App> app_;
};

TEST_F(UpdateHotkeyTest, AFailedSaveKeepsTheOldHotkeyAndText) {
    start_up();
    app().state<fw::StoreCollection>().inject_save_failure(core::io_error(ENOSPC));
    auto refused = update_hotkey(app(), "Shift+Alt+KeyS");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("No space left on device"), std::string::npos);
    // Text, registration and current shortcut must all fall back together; otherwise the key that
    // works would differ from the one shown.
    EXPECT_EQ(store().get("hotkey")->get<std::string>(), "Control+Alt+KeyR");
    EXPECT_TRUE(registered("Control+Alt+KeyR"));
    EXPECT_FALSE(registered("Shift+Alt+KeyS"));
    EXPECT_EQ(shell::start_stop_shortcut(app()), shell::parse_hotkey("Control+Alt+KeyR"));
}

TEST_F(UpdateHotkeyTest, TheSameHotkeySpeltOtherwiseStoresNothingAndAChangeMovesTheRecorderKeys) {
    start_up();
    // "Ctrl+Option" parses to the same keys as "Control+Alt", so the call succeeds and the stored
    // spelling stays.
    ASSERT_TRUE(update_hotkey(app(), "Ctrl+Option+KeyR"));
    EXPECT_EQ(store().get("hotkey")->get<std::string>(), "Control+Alt+KeyR");
    EXPECT_TRUE(registered("Control+Alt+KeyR"));

    // An action whose key was the start/stop hotkey gets it once the hotkey moves.
    store().set("recorder_shortcut_screenshot_display", "Control+Alt+KeyR");
    ASSERT_TRUE(update_hotkey(app(), "Shift+Alt+KeyS"));
    EXPECT_TRUE(registered("Shift+Alt+KeyS"));
    EXPECT_TRUE(registered("Control+Alt+KeyR"));
    EXPECT_TRUE(shell::action_owns_live_shortcut(app(), "screenshot_display"));
    EXPECT_EQ(store().get("hotkey")->get<std::string>(), "Shift+Alt+KeyS");
}

TEST_F(UpdateHotkeyTest, RefusalsLeaveEverythingAsItWas) {
    start_up();
    EXPECT_EQ(update_hotkey(app(), "Alt+Control+KeyC").error().to_string(),
              "This shortcut is used by a recording control");  // camera counts though its feature is absent
    EXPECT_EQ(update_hotkey(app(), "KeyS").error().to_string(), "invalid hotkey: KeyS");
    // The keys are valid and free inside the application, so only the registration with the system
    // can fail here.
    app().desktop().take_hotkey({fw::modifiers::kShift | fw::modifiers::kAlt, "KeyS"}, true);
    EXPECT_EQ(update_hotkey(app(), "Shift+Alt+KeyS").error().to_string(),
              "failed to register shortcut: Shift+Alt+KeyS is already registered by another program");
    EXPECT_EQ(store().get("hotkey")->get<std::string>(), "Control+Alt+KeyR");
    EXPECT_TRUE(registered("Control+Alt+KeyR"));
}

}  // namespace
}  // namespace zolmi::commands
