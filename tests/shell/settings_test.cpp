/*
 * Checks that recording settings are cleaned when read from or written to a JSON store, that
 * writes reach the file at once, and that a failed save leaves the earlier values in place. Most
 * tests run an app over a temporary data directory: they put raw JSON into the store or call an
 * update, then compare the result with the store, the file on disk and the share setting the
 * recorder holds. Save failures are switched on in the app's own state and last until switched
 * off, so a test must clear them before a write that should succeed.
 */
#include "shell/settings.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "platform/framework/app_fixture.hpp"
#include "recording/intents.hpp"
#include "support/checked.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/threads.hpp"

namespace zolmi::shell {
namespace {

using recording::RecordingMode;
using recording::RecordingSettingsDto;
using recording::ShareScopeDto;
using Json = core::json::Value;

// The data directory is redirected before the app is built, so the store opens inside the
// temporary directory and each test starts without a settings file.
class SettingsTest : public ::testing::Test {
protected:
    SettingsTest() {
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        fw::Builder builder;
        // A long debounce: only the explicit saves write the file here.
        builder.plugin(std::make_shared<fw::StorePlugin>(std::chrono::hours(1)));
        auto app = builder.build(fw::test::test_context());
        app_.emplace(CHECKED_VALUE(std::move(app)));
    }
    fw::AppHandle app() { return app_->handle(); }
    fw::Store& store() { return *CHECKED_VALUE(open_settings_store(app())); }
    // Makes saves fail with a disk-full error until called again with false. Changes in memory
    // still go through, which is what lets the tests watch a rollback.
    void fail_saves(bool on) {
        app().state<fw::StoreCollection>().inject_save_failure(on ? std::optional(core::io_error(ENOSPC))
                                                                   : std::nullopt);
    }
    // Reads the file afresh instead of asking the store, so it shows what was really saved. A file
    // that cannot be read gives an empty Json value.
    Json file() {
        auto text = core::read_file(dir_ / "com.zolmi.desktopapp" / "settings.json");
        return text ? Json::parse(*text) : Json();
    }
    // The keys of the stored recording settings in the order the file has them.
    std::vector<std::string> file_settings_keys() {
        auto text = core::read_file(dir_ / "com.zolmi.desktopapp" / "settings.json");
        std::vector<std::string> keys;
        if (!text) return keys;
        // Parsed as an OrderedValue because the order checks need the keys as the file lists them.
        const auto document = core::json::OrderedValue::parse(*text);
        for (const auto& [key, value] : document["recording_settings"].items()) keys.push_back(key);
        return keys;
    }
    // The order in which the settings must be written. It has eleven keys, the same number the
    // update test expects in the store.
    static std::vector<std::string> declared_keys() {
        return {"sourceTab", "source",      "windowAppName",    "windowTitle", "audio",       "video",
                "webcam",    "recordingMode", "countdownSeconds", "shareScope",  "shareDomains"};
    }

    zolmi::test::TempDir dir_;
    std::optional<fw::App> app_;
};

// An application without the store plug-in: the store cannot be opened.
fw::App app_without_store() {
    fw::Builder builder;
    return CHECKED_VALUE(builder.build(fw::test::test_context()));
}

// A countdown above 10 is cut to 10, even at the top of the 32-bit range, and Studio becomes
// Instant while Local stays. Domains are trimmed, lowercased and stripped of leading @ signs,
// scheme and path: " @@Acme.COM " becomes "acme.com". "localhost" is dropped for having no dot,
// and the last "acme.com" as a duplicate.
TEST(SanitizeRecordingSettingsTest, CountdownModeAndDomainsAreCleanedTheRestKept) {
    struct Case {
        std::uint32_t countdown;
        RecordingMode mode;
        std::vector<std::string> domains;
        std::uint32_t want_countdown;
        RecordingMode want_mode;
        std::vector<std::string> want_domains;
    };
    const std::vector<Case> cases = {
        {3, RecordingMode::Instant, {}, 3, RecordingMode::Instant, {}},
        {0, RecordingMode::Local, {}, 0, RecordingMode::Local, {}},
        {10, RecordingMode::Studio, {}, 10, RecordingMode::Instant, {}},
        {25, RecordingMode::Instant, {}, 10, RecordingMode::Instant, {}},
        {4294967295u, RecordingMode::Local, {}, 10, RecordingMode::Local, {}},
        {5,
         RecordingMode::Instant,
         {" @@Acme.COM ", "https://docs.acme.com/path", "http://x.org/", "localhost", "acme.com"},
         5,
         RecordingMode::Instant,
         {"acme.com", "docs.acme.com", "x.org"}},
    };
    for (const Case& c : cases) {
        RecordingSettingsDto in;
        in.countdown_seconds = c.countdown;
        in.recording_mode = c.mode;
        in.share_domains = c.domains;
        in.window_title = "Notes";
        in.share_scope = ShareScopeDto::Restricted;
        // The expectation starts as a copy of the input, so the title, the scope and the other
        // fields not overwritten below must come through unchanged.
        RecordingSettingsDto want = in;
        want.countdown_seconds = c.want_countdown;
        want.recording_mode = c.want_mode;
        want.share_domains = c.want_domains;
        EXPECT_EQ(sanitize_recording_settings(in), want) << c.countdown;
    }

    // At most ten domains are kept, and they are the first ten in order: d10.com and d11.com are
    // lost.
    RecordingSettingsDto twelve;
    for (int i = 0; i < 12; ++i) twelve.share_domains.push_back("d" + std::to_string(i) + ".com");
    auto kept = sanitize_recording_settings(twelve).share_domains;
    ASSERT_EQ(kept.size(), 10u);
    EXPECT_EQ(kept.front(), "d0.com");
    EXPECT_EQ(kept.back(), "d9.com");
}

TEST_F(SettingsTest, AFreshProfileGivesTheDefaults) {
    auto settings = get_recording_settings(app());
    ASSERT_TRUE(settings);
    EXPECT_EQ(Json(recording::to_json(*settings)), Json::parse(R"({
        "sourceTab": "display", "source": null, "windowAppName": null, "windowTitle": null,
        "audio": {"includeSystemAudio": true, "includeMic": true, "micDeviceId": null, "reduceNoise": false},
        "video": {"maxHeight": 720, "windowCapture": "window"},
        "webcam": {"enabled": false, "layout": "bubble", "shape": "square", "size": "medium", "deviceId": null},
        "recordingMode": "instant", "countdownSeconds": 3, "shareScope": "public", "shareDomains": []})"));
    // load_share_domains takes no app, so the share setting lives outside the store. Reading the
    // settings has to happen first, as that is what brings it up to date.
    EXPECT_EQ(recording::load_share_domains(), (recording::ShareSettings{{}, ShareScopeDto::Public}));
    EXPECT_FALSE(store().has("recording_settings"));  // reading writes nothing
}

// A missing key takes its default and an unknown key is ignored, but one bad value discards the
// whole object. With a countdown of -1 the valid "local" is lost too, and the mode comes back as
// Instant. Mode names are case-sensitive, so "Studio" is as unreadable as a wrong type.
TEST_F(SettingsTest, StoredSettingsAreReadSanitisedAndUnreadableOnesGiveTheDefaults) {
    struct Case {
        const char* stored;
        std::uint32_t countdown;
        RecordingMode mode;
        const char* window_title;  // "" for none
    };
    const std::vector<Case> cases = {
        {R"({"recordingMode": "studio", "countdownSeconds": 25, "windowTitle": "Notes"})", 10,
         RecordingMode::Instant, "Notes"},
        {R"({"recordingMode": "local", "unknownKey": 1})", 3, RecordingMode::Local, ""},
        {"5", 3, RecordingMode::Instant, ""},
        {R"({"countdownSeconds": -1, "recordingMode": "local"})", 3, RecordingMode::Instant, ""},
        {R"({"recordingMode": "Studio"})", 3, RecordingMode::Instant, ""},
        {R"({"webcam": {"layout": "left"}})", 3, RecordingMode::Instant, ""},  // webcam needs "enabled"
    };
    for (const Case& c : cases) {
        Json stored = Json::parse(c.stored);
        store().set("recording_settings", stored);
        auto settings = get_recording_settings(app());
        ASSERT_TRUE(settings) << c.stored;
        EXPECT_EQ(settings->countdown_seconds, c.countdown) << c.stored;
        EXPECT_EQ(settings->recording_mode, c.mode) << c.stored;
        EXPECT_EQ(settings->window_title.value_or(""), c.window_title) << c.stored;
        // Cleaning applies to the returned copy only. A read must not write the cleaned or default
        // values back over what is stored.
        EXPECT_EQ(store().get("recording_settings"), stored) << "the stored value stays: " << c.stored;
    }

    store().set("recording_settings", Json::parse(R"({"shareScope": "restricted",
                                                      "shareDomains": ["@Acme.com", "nodot"]})"));
    auto restricted = get_recording_settings(app());
    ASSERT_TRUE(restricted);
    EXPECT_EQ(restricted->share_domains, std::vector<std::string>{"acme.com"});
    // Reading also hands the cleaned domains to the recorder: "@Acme.com" arrives as "acme.com"
    // and "nodot" is gone.
    EXPECT_EQ(recording::load_share_domains(), (recording::ShareSettings{{"acme.com"}, ShareScopeDto::Restricted}));
}

// An update cleans the settings before storing them, so the store, the file and later reads all
// agree on 10 and "instant".
TEST_F(SettingsTest, UpdateStoresTheSanitisedSettingsAndSaves) {
    RecordingSettingsDto settings;
    settings.countdown_seconds = 25;
    settings.recording_mode = RecordingMode::Studio;
    settings.share_scope = ShareScopeDto::Private;
    settings.share_domains = {"Acme.com"};
    ASSERT_TRUE(update_recording_settings(app(), settings));

    auto stored = store().get("recording_settings");
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["countdownSeconds"], 10);
    EXPECT_EQ((*stored)["recordingMode"], "instant");
    EXPECT_EQ((*stored)["shareDomains"], Json::array({"acme.com"}));
    // All the fields are written, including those that are null or still at their defaults.
    EXPECT_EQ(stored->size(), 11u);
    EXPECT_EQ(file()["recording_settings"], *stored);  // saved at once, not debounced
    EXPECT_EQ(file_settings_keys(), declared_keys());
    // The recorder gets the domain list only for the Restricted scope. With Private it gets an
    // empty list, although "acme.com" stays in the stored settings.
    EXPECT_EQ(recording::load_share_domains(), (recording::ShareSettings{{}, ShareScopeDto::Private}));
    EXPECT_EQ(get_recording_settings(app())->countdown_seconds, 10u);
}

// Covers both starting points for a rollback: no earlier value, where the key must be removed
// again, and an earlier countdown of 5, which must replace the refused 7.
TEST_F(SettingsTest, AFailedSaveOfAnUpdatePutsThePreviousSettingsBack) {
    RecordingSettingsDto first;
    first.countdown_seconds = 5;

    fail_saves(true);
    auto failed = update_recording_settings(app(), first);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "No space left on device (os error 28)");
    EXPECT_FALSE(store().has("recording_settings"));  // absent before, absent again

    fail_saves(false);
    ASSERT_TRUE(update_recording_settings(app(), first));
    RecordingSettingsDto second;
    second.countdown_seconds = 7;
    second.share_scope = ShareScopeDto::Restricted;
    second.share_domains = {"acme.com"};
    // Taken after the first update succeeded, so it matches the stored settings that the failed
    // one has to return to.
    const auto share_before = recording::load_share_domains();
    fail_saves(true);
    ASSERT_FALSE(update_recording_settings(app(), second));
    // The recorder keeps the share setting that matches the stored settings.
    EXPECT_EQ(recording::load_share_domains(), share_before);
    EXPECT_EQ((CHECKED_VALUE(store().get("recording_settings")))["countdownSeconds"], 5);
    EXPECT_EQ(get_recording_settings(app())->countdown_seconds, 5u);
    EXPECT_EQ(file()["recording_settings"]["countdownSeconds"], 5);

    // The value put back keeps its key order when it is next saved.
    fail_saves(false);
    // Writing an unrelated key saves the whole store, so the restored recording settings go to the
    // file again and their key order can be checked there.
    ASSERT_TRUE(write_settings(app(), {{"annotation_width", Json(8)}}));
    EXPECT_EQ(file_settings_keys(), declared_keys());
}

// In the list a value sets a key and nullopt removes it. The rollback has to handle a changed key,
// an added one and a removed one together.
TEST_F(SettingsTest, TheWriterRestoresEveryChangedKeyWhenTheSaveFails) {
    store().set("annotation_width", 6);
    store().set("onboarding_resume", true);
    // Saved first, so that the starting values are in the file as well as in memory.
    ASSERT_TRUE(store().save());

    fail_saves(true);
    // annotation_width appears twice on purpose. The rollback must end at 6, the value before the
    // whole batch, and not at 9, the value before the second entry.
    auto failed = write_settings(app(), {{"annotation_width", Json(9)},
                                         {"annotation_color", Json("#ffcc33")},
                                         {"onboarding_resume", std::nullopt},
                                         {"annotation_width", Json(12)}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "No space left on device (os error 28)");
    EXPECT_EQ(store().get("annotation_width"), Json(6));
    EXPECT_FALSE(store().has("annotation_color"));
    EXPECT_EQ(store().get("onboarding_resume"), Json(true));

    fail_saves(false);
    ASSERT_TRUE(write_settings(app(), {{"annotation_width", Json(12)}, {"onboarding_resume", std::nullopt}}));
    EXPECT_EQ(store().get("annotation_width"), Json(12));
    EXPECT_FALSE(store().has("onboarding_resume"));
    // The file holds nothing else: the removed key is gone and the colour from the failed batch
    // never reached it.
    EXPECT_EQ(file(), Json::parse(R"({"annotation_width": 12})"));
}

// Writer A's change is in memory, its save not done yet, when writer B
// writes the same key and succeeds; A's save then fails. A's rollback must
// not undo B's reported success (writers take turns, so B waits for A).
TEST_F(SettingsTest, ARollbackNeverUndoesAWriteThatSucceededMeanwhile) {
    // Set and saved before the listener is added; otherwise this change, made on writer A's
    // thread, would be counted as its first.
    store().set("annotation_width", 6);
    ASSERT_TRUE(store().save());
    const auto writer_a = std::this_thread::get_id();
    int a_changes = 0;
    std::promise<bool> b_result;
    auto b_done = b_result.get_future();
    std::thread writer_b;
    std::atomic<pid_t> b_thread{0};
    app().listen("store://change", [&](const fw::Event&) {
        // Changes made by writer B arrive on B's own thread and are ignored, so the counter is
        // touched by A alone.
        if (std::this_thread::get_id() != writer_a) return;
        // A's first change is the write of 9 and its second is the rollback to 6. B's 12 must come
        // after both, so the value goes 6, 9, 6, 12. Without turn-taking B would finish before A's
        // save fails, and the rollback would put 6 over its 12.
        if (++a_changes == 1) {
            writer_b = std::thread([&] {
                b_thread = ::zolmi::test::system_thread_id();
                b_result.set_value(write_settings(app(), {{"annotation_width", Json(12)}}).has_value());
            });
            // B goes as far as it can while A is in the middle: done when
            // nothing holds it back, else blocked until A is through.
            EXPECT_TRUE(::zolmi::test::eventually([&] {
                // b_thread stays 0 until B is running, so it is tested before asking whether that
                // thread is blocked.
                return b_done.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
                       (b_thread != 0 && ::zolmi::test::thread_blocked(b_thread));
            }));
            // Set only after the wait, so that a B which was not held back would have saved
            // successfully by now.
            fail_saves(true);   // A's save fails
        } else {
            fail_saves(false);  // A's rollback: B's save, whenever it comes, succeeds
        }
    });
    EXPECT_FALSE(write_settings(app(), {{"annotation_width", Json(9)}}));
    writer_b.join();
    EXPECT_TRUE(b_done.get());
    EXPECT_EQ(store().get("annotation_width"), Json(12));
    EXPECT_EQ(file()["annotation_width"], 12);
}

// The two readers differ on anything that is not a boolean. One gives false only for a stored
// false, the other gives true only for a stored true, so absent, null, 1 and the string "true"
// count as true for the first and false for the second.
TEST_F(SettingsTest, ReaderPatterns) {
    struct Case {
        const char* stored;  // nullptr: absent
        bool true_unless_false;
        bool strict;
    };
    const std::vector<Case> cases = {
        {nullptr, true, false}, {"true", true, true},   {"false", false, false}, {"\"no\"", true, false},
        {"1", true, false},     {"null", true, false},  {"\"true\"", true, false}, {"{}", true, false},
    };
    for (const Case& c : cases) {
        if (c.stored) {
            store().set("show_in_dock", Json::parse(c.stored));
        } else {
            store().remove("show_in_dock");
        }
        EXPECT_EQ(read_true_unless_false(app(), settings_key::show_in_dock), c.true_unless_false)
            << (c.stored ? c.stored : "absent");
        EXPECT_EQ(read_settings_flag(app(), settings_key::show_in_dock), c.strict) << (c.stored ? c.stored : "absent");
    }
    store().set("show_recording_controls", false);
    EXPECT_FALSE(read_show_recording_controls(app()));
}

// Readers hide the failure to open the store and answer with their defaults, so callers need no
// error path. Getting, updating and writing settings report it instead, since a silent default
// there would look like success.
TEST(SettingsWithoutStoreTest, ReadersFallBackAndCommandsReportTheOpenFailure) {
    auto app = app_without_store();
    auto handle = app.handle();
    EXPECT_TRUE(read_true_unless_false(handle, settings_key::webcam_mirrored));
    EXPECT_TRUE(read_show_recording_controls(handle));
    EXPECT_FALSE(read_settings_flag(handle, settings_key::onboarding_completed));
    auto got = get_recording_settings(handle);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "the store plug-in is not registered");
    auto updated = update_recording_settings(handle, RecordingSettingsDto{});
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().to_string(), "the store plug-in is not registered");
    EXPECT_FALSE(write_settings(handle, {{"hotkey", Json("Alt+KeyS")}}));
}

}  // namespace
}  // namespace zolmi::shell
