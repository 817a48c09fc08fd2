/*
 * Checks the parser of hotkey texts and start_stop_hotkey, which answers the shortcut kept in the
 * settings store. The parser tests need no app and compare modifier bits and key names. The store
 * tests build an app over a temporary data directory, put values into its store, ask for the
 * hotkey and then look at the store, the file on disk or the log. What they pin down is a
 * migration: unless a marker holding the present default is stored, the default replaces the saved
 * hotkey, and after that the saved text is answered as it stands.
 */
#include "shell/shortcut_text.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "platform/framework/plugins/store.hpp"
#include "shell/log_capture.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::shell {
namespace {

namespace framework = platform::framework;
namespace modifiers = framework::modifiers;

TEST(ParseHotkeyTest, AcceptsModifierNamesThenOneKey) {
    struct Case {
        std::string text;
        std::uint32_t modifiers;
        std::string key;
    };
    // Aliases share a bit (Cmd, Super and Meta are kMeta, Option is kAlt), and the order of the
    // modifiers does not matter. Naming one twice is allowed: Alt+Control+Control+KeyR gives the
    // same bits as Control+Alt+KeyR.
    for (const Case& c : std::vector<Case>{
             {"Control+Alt+KeyR", modifiers::kControl | modifiers::kAlt, "KeyR"},
             {"Ctrl+Option+KeyR", modifiers::kControl | modifiers::kAlt, "KeyR"},
             {"Alt+Control+Control+KeyR", modifiers::kControl | modifiers::kAlt, "KeyR"},
             {"Shift+F12", modifiers::kShift, "F12"},
             {"Super+Space", modifiers::kMeta, "Space"},
             {"Cmd+Backquote", modifiers::kMeta, "Backquote"},
             {"Option+BracketRight", modifiers::kAlt, "BracketRight"},
             {"Meta+Shift+Digit0", modifiers::kMeta | modifiers::kShift, "Digit0"},
             {"Alt+F1", modifiers::kAlt, "F1"},
         }) {
        auto parsed = parse_hotkey(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
        EXPECT_EQ(parsed->key, c.key) << c.text;
    }
    // Whole results are compared here, so an alias must leave no trace in the parsed value. The
    // last line shows that equality still tells different modifiers apart.
    EXPECT_EQ(parse_hotkey("Meta+KeyA"), parse_hotkey("Cmd+KeyA"));
    EXPECT_EQ(parse_hotkey("Meta+KeyA"), parse_hotkey("Super+KeyA"));
    EXPECT_NE(parse_hotkey("Meta+KeyA"), parse_hotkey("Control+KeyA"));
}

TEST(ParseHotkeyTest, RefusesEverythingElse) {
    // A text needs at least one modifier and then exactly one key, in last place. Case counts,
    // spaces are not trimmed and empty parts are not skipped. Near misses are refused too: F12 is
    // the last function key, F01 has a leading zero, and Key and Digit take one character each.
    for (std::string text : {"", "KeyR", "Control+", "+KeyR", "Control++KeyR", "control+alt+keyr", "Control + Alt + KeyR",
                             " Control+KeyR", "Control+KeyR ", "Control+Alt", "Control+Alt+R", "Control+Enter",
                             "Control+F13", "Control+F0", "Control+F01", "Control+Escape", "Control+Tab",
                             "Control+ArrowUp", "Control+Numpad1", "Control+IntlBackslash", "Control+Keya",
                             "Control+KeyAB", "Control+Digit10", "CommandOrControl+KeyR", "Hyper+KeyR",
                             "KeyR+Control", "Control+KeyR+KeyS", "Control+Home"}) {
        EXPECT_FALSE(parse_hotkey(text)) << '"' << text << '"';
    }
}

TEST(ParseHotkeyTest, SixtyKeyNames) {
    std::vector<std::string> keys;
    for (char c = 'A'; c <= 'Z'; ++c) keys.push_back(std::string("Key") + c);
    for (char c = '0'; c <= '9'; ++c) keys.push_back(std::string("Digit") + c);
    for (int f = 1; f <= 12; ++f) keys.push_back("F" + std::to_string(f));
    for (std::string k : {"Space", "Minus", "Equal", "Quote", "Comma", "Slash", "Period", "Backslash", "Semicolon",
                          "Backquote", "BracketLeft", "BracketRight"}) {
        keys.push_back(k);
    }
    // 26 letters, 10 digits, 12 function keys and 12 named keys make 60. The count guards the list
    // built above, so that the loop cannot pass over fewer names than intended.
    ASSERT_EQ(keys.size(), 60u);
    for (const auto& key : keys) {
        auto parsed = parse_hotkey("Shift+" + key);
        ASSERT_TRUE(parsed) << key;
        EXPECT_EQ(parsed->key, key);
    }
}

class StartStopHotkeyTest : public ::testing::Test {
protected:
    // XDG_DATA_HOME has to point into the temporary directory before the store is opened, because
    // the settings file is looked for below it.
    StartStopHotkeyTest() {
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        framework::Builder builder;
        builder.plugin(std::make_shared<framework::StorePlugin>());
        framework::Context context;
        context.identifier = "com.zolmi.desktopapp";
        auto app = builder.build(std::move(context));
        app_.emplace(CHECKED_VALUE(std::move(app)));
        // This is the store that start_stop_hotkey works on as well: values set through store_ are
        // seen by it, and what it writes can be read back here.
        store_ = CHECKED_VALUE(framework::open_store(handle(), "settings.json"));
    }
    framework::AppHandle handle() { return app_->handle(); }
    // Reads the disk, not the store's memory. An unreadable file gives JSON null, so a test that
    // expects a value fails in its comparison.
    nlohmann::json saved_file() {
        auto text = core::read_file(dir_ / "com.zolmi.desktopapp" / "settings.json");
        return text ? nlohmann::json::parse(*text) : nlohmann::json();
    }

    // Members are destroyed from the last to the first, so the store and the app are gone before
    // the directory is.
    zolmi::test::TempDir dir_;
    std::optional<framework::App> app_;
    std::shared_ptr<framework::Store> store_;
};

TEST_F(StartStopHotkeyTest, FirstStartWritesTheDefaultAndTheMarker) {
    EXPECT_EQ(start_stop_hotkey(handle()), "Control+Alt+KeyR");
    EXPECT_EQ(store_->get("hotkey"), "Control+Alt+KeyR");
    EXPECT_EQ(store_->get("hotkey_default_migration"), "Control+Alt+KeyR");
    // The file is read without waiting: the migration must have saved by the time the call
    // returns.
    auto file = saved_file();
    EXPECT_EQ(file["hotkey"], "Control+Alt+KeyR");
    EXPECT_EQ(file["hotkey_default_migration"], "Control+Alt+KeyR");
}

TEST_F(StartStopHotkeyTest, MigrationReplacesAnOldChoiceOnceThenKeepsTheUsers) {
    // No marker is stored yet, so this choice counts as older than the migration and is
    // overwritten once.
    store_->set("hotkey", "Shift+Alt+KeyS");
    EXPECT_EQ(start_stop_hotkey(handle()), "Control+Alt+KeyR");
    EXPECT_EQ(store_->get("hotkey"), "Control+Alt+KeyR");
    // A later choice survives: the marker holds the default.
    store_->set("hotkey", "Shift+Alt+KeyS");
    EXPECT_EQ(start_stop_hotkey(handle()), "Shift+Alt+KeyS");
    EXPECT_EQ(start_stop_hotkey(handle()), "Shift+Alt+KeyS");
}

TEST_F(StartStopHotkeyTest, StoredValuesWithTheMarker) {
    struct Case {
        nlohmann::json marker;
        // std::nullopt means that the key is not set at all. In hotkey_after the same state is
        // written as JSON null.
        std::optional<nlohmann::json> hotkey;
        std::string answer;
        nlohmann::json hotkey_after;
    };
    for (const Case& c : std::vector<Case>{
             // Marker present: the stored text unchanged and unvalidated.
             {"Control+Alt+KeyR", nlohmann::json(""), "", ""},
             {"Control+Alt+KeyR", nlohmann::json("not a shortcut"), "not a shortcut", "not a shortcut"},
             {"Control+Alt+KeyR", nlohmann::json(5), "Control+Alt+KeyR", 5},
             {"Control+Alt+KeyR", std::nullopt, "Control+Alt+KeyR", nullptr},
             // Marker of another default, or not a string: migrate.
             {"Control+Shift+KeyR", nlohmann::json("Shift+Alt+KeyS"), "Control+Alt+KeyR", "Control+Alt+KeyR"},
             {true, nlohmann::json("Shift+Alt+KeyS"), "Control+Alt+KeyR", "Control+Alt+KeyR"},
         }) {
        SCOPED_TRACE(c.marker.dump() + " " + (c.hotkey ? c.hotkey->dump() : "absent"));
        // The rows share one store, so what the row before left behind has to go first.
        store_->clear();
        store_->set("hotkey_default_migration", c.marker);
        if (c.hotkey) store_->set("hotkey", *c.hotkey);
        EXPECT_EQ(start_stop_hotkey(handle()), c.answer);
        // An absent key becomes null to match its row. The row with 5 shows that answering the
        // default does not repair the store: the number stays there.
        EXPECT_EQ(store_->get("hotkey").value_or(nullptr), c.hotkey_after);
    }
}

TEST_F(StartStopHotkeyTest, FailedMigrationSaveWarnsAndStillAnswersTheDefault) {
    test::LogCapture logs;
    store_->set("hotkey", "Shift+Alt+KeyS");
    // From here saving fails with ENOSPC, whose text and number 28 end the expected warning. The
    // answer must not depend on the save.
    handle().state<framework::StoreCollection>().inject_save_failure(core::io_error(ENOSPC));
    EXPECT_EQ(start_stop_hotkey(handle()), "Control+Alt+KeyR");
    handle().state<framework::StoreCollection>().inject_save_failure(std::nullopt);
    auto warnings = logs.at_least(core::log::Level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "zolmi_desktop_lib::commands");
    EXPECT_EQ(warnings[0].message,
              "failed to persist hotkey default migration: No space left on device (os error 28)");
}

TEST(StartStopHotkeyWithoutStoreTest, AnswersTheDefaultSilently) {
    zolmi::test::TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    framework::Builder builder;  // no settings-store plug-in: the store cannot be opened
    framework::Context context;
    context.identifier = "com.zolmi.desktopapp";
    auto app = builder.build(std::move(context));
    ASSERT_TRUE(app);
    // Capturing starts after the build, so only messages from the call itself are counted.
    test::LogCapture logs;
    EXPECT_EQ(start_stop_hotkey(app->handle()), "Control+Alt+KeyR");
    EXPECT_TRUE(logs.at_least(core::log::Level::warn).empty());
}

}  // namespace
}  // namespace zolmi::shell
