#include "platform/framework/plugins/store.hpp"

#include <cstdlib>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "platform/framework/app_fixture.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::platform::framework {
namespace {

class StoreTest : public ::testing::Test {
protected:
    void start(std::chrono::milliseconds delay = std::chrono::milliseconds(100),
               std::vector<std::string> program_entries = {}) {
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        Builder builder;
        builder.plugin(std::make_shared<StorePlugin>(delay, std::move(program_entries)));
        auto app = builder.build(test::test_context());
        ASSERT_TRUE(app);
        app_.emplace(std::move(*app));
        data_ = dir_ / "com.zolmi.desktopapp";
    }
    AppHandle handle() { return app_->handle(); }
    // One of the plug-in's commands, as a front end calls it.
    InvokeResponse front_end(const std::string& command, const nlohmann::json& args) {
        auto plugin = handle().plugin("store");
        EXPECT_TRUE(plugin);
        if (!plugin) return {};
        std::promise<InvokeResponse> answer;
        InvokeRequest request;
        request.cmd = "plugin:store|" + command;
        request.body = args;
        Invoke call(handle().internal(), request, Responder(request.cmd, [&](InvokeResponse r) { answer.set_value(r); }));
        EXPECT_TRUE(plugin->invoke(command, call));
        return answer.get_future().get();
    }
    std::string file_text(const std::filesystem::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    zolmi::test::TempDir dir_;
    std::optional<App> app_;
    std::filesystem::path data_;
};

TEST_F(StoreTest, EveryOpenOfAPathSharesOneObject) {
    start();
    auto a = open_store(handle(), "settings.json");
    auto b = open_store(handle(), "./settings.json");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get());
    (*a)->set("hotkey", "Control+Alt+KeyR");
    EXPECT_EQ((*b)->get("hotkey"), "Control+Alt+KeyR");  // before any save
    EXPECT_EQ((*a)->path(), data_ / "settings.json");
    auto other = open_store(handle(), "other.json");
    ASSERT_TRUE(other);
    EXPECT_NE(other->get(), a->get());
}

TEST_F(StoreTest, MissingOrBrokenFilesOpenEmpty) {
    start();
    std::filesystem::create_directories(data_);
    std::ofstream(data_ / "broken.json") << "{\"a\": 1,";
    std::ofstream(data_ / "array.json") << "[1, 2]";
    std::ofstream(data_ / "good.json") << R"({"show_in_dock": false})";
    for (std::string name : {"missing.json", "broken.json", "array.json"}) {
        auto store = open_store(handle(), name);
        ASSERT_TRUE(store) << name;
        EXPECT_EQ((*store)->length(), 0u) << name;
    }
    EXPECT_EQ((CHECKED_VALUE(open_store(handle(), "good.json")))->get("show_in_dock"), false);
}

TEST_F(StoreTest, HostileFilesOpenEmptyInsteadOfCrashing) {
    start();
    std::filesystem::create_directories(data_);
    // Nested far past the reader's limit under a key that is read, and a key
    // repeated to smuggle a second value past a reader that keeps the first.
    std::ofstream(data_ / "deep.json") << R"({"hotkey":)" << std::string(100'000, '[') << std::string(100'000, ']')
                                       << "}";
    std::ofstream(data_ / "repeated.json") << R"({"hotkey":"a","hotkey":"b"})";
    // A link to another folder's file, a FIFO nobody writes (must not hang
    // the start-up), and a file far past any settings size.
    std::ofstream(dir_ / "elsewhere.json") << R"({"hotkey":"x"})";
    std::filesystem::create_symlink(dir_ / "elsewhere.json", data_ / "linked.json");
    ASSERT_EQ(::mkfifo((data_ / "fifo.json").c_str(), 0600), 0);
    std::ofstream(data_ / "huge.json") << R"({"hotkey":"y","pad":")";
    std::filesystem::resize_file(data_ / "huge.json", 300 * 1024 * 1024);
    for (std::string name : {"deep.json", "repeated.json", "linked.json", "fifo.json", "huge.json"}) {
        auto store = open_store(handle(), name);
        ASSERT_TRUE(store) << name;
        EXPECT_FALSE((*store)->get("hotkey")) << name;
        EXPECT_FALSE((*store)->reload()) << name;
    }
}

// What is there and cannot be read still holds what the user set: the first
// save moves it aside under a name of its own, and a second unreadable file
// later never replaces the first copy.
TEST_F(StoreTest, AnUnreadableFileIsMovedAsideBeforeTheFirstSave) {
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto aside_copies = [&] {
        std::map<std::string, std::string> copies;  // name -> content (a link: "-> target")
        for (const auto& entry : std::filesystem::directory_iterator(data_)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("settings.json.bad-")) continue;
            copies[name] = entry.is_symlink() ? "-> " + std::filesystem::read_symlink(entry.path()).string()
                                              : read(entry.path());
        }
        return copies;
    };
    std::ofstream(dir_ / "elsewhere.json") << R"({"hotkey":"x"})";
    std::vector<std::string> expected;
    for (const std::string content : {"{not json", "[1, 2]", R"({"hotkey":"a","hotkey":"b"})", "link"}) {
        SCOPED_TRACE(content);
        app_.reset();
        start();
        std::filesystem::create_directories(data_);
        std::filesystem::remove(data_ / "settings.json");  // the last round's saved file
        if (content == "link") {
            std::filesystem::create_symlink(dir_ / "elsewhere.json", data_ / "settings.json");
            expected.push_back("-> " + (dir_ / "elsewhere.json").string());
        } else {
            std::ofstream(data_ / "settings.json", std::ios::binary) << content;
            expected.push_back(content);
        }
        auto store = open_store(handle(), "settings.json");
        ASSERT_TRUE(store);
        EXPECT_EQ(read(data_ / "settings.json"), content == "link" ? R"({"hotkey":"x"})" : content);  // not yet
        (*store)->set("hotkey", "Control+Alt+KeyR");
        ASSERT_TRUE((*store)->save());
        EXPECT_FALSE(std::filesystem::is_symlink(data_ / "settings.json"));
        EXPECT_EQ(read(data_ / "settings.json"), "{\n  \"hotkey\": \"Control+Alt+KeyR\"\n}");
        std::vector<std::string> kept;
        for (const auto& [name, copy] : aside_copies()) kept.push_back(copy);
        std::sort(kept.begin(), kept.end());
        std::vector<std::string> sorted = expected;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(kept, sorted);
        // A later save has nothing more to move.
        (*store)->set("hotkey", "Control+Alt+KeyS");
        ASSERT_TRUE((*store)->save());
        EXPECT_EQ(aside_copies().size(), expected.size());
    }
    EXPECT_EQ(read(dir_ / "elsewhere.json"), R"({"hotkey":"x"})");
}

TEST_F(StoreTest, KeysAndRecordsKeepTheirOrderInTheFile) {
    start();
    auto store = open_store(handle(), "order.json");
    ASSERT_TRUE(store);
    (*store)->set("zeta", core::json::OrderedValue{{"sourceTab", "display"}, {"audio", 1}});
    (*store)->set("alpha", true);
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(CHECKED_VALUE(core::read_file(data_ / "order.json")),
              "{\n  \"zeta\": {\n    \"sourceTab\": \"display\",\n    \"audio\": 1\n  },\n  \"alpha\": true\n}");
    ASSERT_TRUE((*store)->reload());
    EXPECT_EQ(core::json::to_text(*(*store)->get("zeta")), R"({"sourceTab":"display","audio":1})");
}

TEST_F(StoreTest, ABurstOfChangesIsSavedOnceAfterTheLastOne) {
    // A long debounce keeps the burst inside one window even on a slow machine.
    start(std::chrono::milliseconds(500));
    auto store = CHECKED_VALUE(open_store(handle(), "settings.json"));
    for (int i = 0; i < 20; ++i) store->set("counter", i);
    EXPECT_TRUE(store->autosave_pending());
    EXPECT_EQ(store->save_count(), 0u);
    ASSERT_TRUE(test::eventually([&] { return store->save_count() == 1; }));
    EXPECT_FALSE(store->autosave_pending());  // nothing more will be written
    auto text = core::read_file(data_ / "settings.json");
    ASSERT_TRUE(text);
    EXPECT_EQ(nlohmann::json::parse(*text)["counter"], 19);
    EXPECT_FALSE(std::filesystem::exists(data_ / "settings.json.tmp"));
}

TEST_F(StoreTest, SaveFailuresAreReportedAndValuesStayInMemory) {
    start();
    auto store = CHECKED_VALUE(open_store(handle(), "settings.json"));
    store->set("onboarding_completed", true);
    handle().state<StoreCollection>().inject_save_failure(core::io_error(ENOSPC));
    auto failed = store->save();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "No space left on device (os error 28)");
    EXPECT_EQ(store->get("onboarding_completed"), true);
    handle().state<StoreCollection>().inject_save_failure(std::nullopt);
    EXPECT_TRUE(store->save());

    // A real failure: the folder the file belongs in is a file.
    std::ofstream(data_ / "blocked") << "x";
    auto blocked = CHECKED_VALUE(open_store(handle(), "blocked/s.json"));
    blocked->set("a", 1);
    EXPECT_FALSE(blocked->save());
}

TEST_F(StoreTest, ChangesAreAnnouncedAndFrontEndCommandsWork) {
    start();
    auto store = CHECKED_VALUE(open_store(handle(), "settings.json"));
    store->set("annotation_width", 6);
    EXPECT_TRUE(store->remove("annotation_width"));
    EXPECT_FALSE(store->remove("annotation_width"));
    auto journal = handle().emitted_events();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].name, "store://change");
    EXPECT_EQ(journal[0].payload,
              (nlohmann::json{{"resourceId", store->resource_id()}, {"key", "annotation_width"}, {"exists", true},
                              {"value", 6}}));
    EXPECT_EQ(journal[1].payload["exists"], false);
    EXPECT_TRUE(journal[1].payload["value"].is_null());

    ASSERT_TRUE(handle().plugin("store"));
    auto run = [&](const std::string& command, const nlohmann::json& args) { return front_end(command, args); };
    auto rid = run("load", {{"path", "settings.json"}}).value;
    EXPECT_EQ(rid, store->resource_id());
    run("set", {{"rid", rid}, {"key", "hotkey"}, {"value", "Alt+KeyS"}});
    EXPECT_EQ(run("get", {{"rid", rid}, {"key", "hotkey"}}).value, nlohmann::json::array({"Alt+KeyS", true}));
    EXPECT_EQ(run("get", {{"rid", rid}, {"key", "nope"}}).value, nlohmann::json::array({nullptr, false}));
    EXPECT_EQ(run("keys", {{"rid", rid}}).value, nlohmann::json::array({"hotkey"}));
    EXPECT_EQ(run("get", {{"rid", 999}, {"key", "x"}}).kind, InvokeResponse::Kind::Rejected);
    EXPECT_EQ(run("save", {{"rid", rid}}).kind, InvokeResponse::Kind::Json);
    EXPECT_TRUE(run("get_store", {{"path", "unknown.json"}}).value.is_null());
}

}  // namespace
}  // namespace zolmi::platform::framework

namespace zolmi::platform::framework {
namespace {

TEST_F(StoreTest, PathsOutsideTheDataFolderAreRefused) {
    start();
    const std::string outside = (dir_ / "outside.json").string();
    for (std::string path : {outside, std::string("../outside.json"), std::string("a/../../outside.json"),
                             std::string(".."), std::string(".")}) {
        auto store = open_store(handle(), path);
        ASSERT_FALSE(store) << path;
        EXPECT_TRUE(store.error().to_string().starts_with("store path is outside the application data folder"))
            << store.error().to_string();
    }
    // Through the front end as well: nothing is written outside.
    auto plugin = handle().plugin("store");
    ASSERT_TRUE(plugin);
    InvokeRequest request;
    request.cmd = "plugin:store|load";
    request.body = nlohmann::json{{"path", outside}};
    std::promise<InvokeResponse> answer;
    Invoke call(handle().internal(), request, Responder(request.cmd, [&](InvokeResponse r) { answer.set_value(r); }));
    EXPECT_TRUE(plugin->invoke("load", call));
    EXPECT_EQ(answer.get_future().get().kind, InvokeResponse::Kind::Rejected);
    EXPECT_FALSE(std::filesystem::exists(outside));
    // Inside, sub-folders are fine.
    auto nested = open_store(handle(), "a/b/../c.json");
    ASSERT_TRUE(nested);
    EXPECT_EQ((*nested)->path(), data_ / "a" / "c.json");
}

TEST_F(StoreTest, TextThatIsNotUtf8IsSavedWithReplacementCharacters) {
    start(std::chrono::milliseconds(1));
    auto store = CHECKED_VALUE(open_store(handle(), "settings.json"));
    // The automatic saver writes it (and lives on to write the next change).
    store->set("bad\xff", std::string("a\xc3(b"));
    ASSERT_TRUE(test::eventually([&] { return store->save_count() >= 1; }));
    EXPECT_EQ(CHECKED_VALUE(core::read_file(data_ / "settings.json")), "{\n  \"bad\uFFFD\": \"a\uFFFD(b\"\n}");
    store->set("next", 1);
    ASSERT_TRUE(test::eventually([&] { return store->save_count() >= 2; }));
    EXPECT_TRUE(store->get("next"));
}

TEST_F(StoreTest, AnnouncementsFollowTheOrderOfTheChanges) {
    start();
    auto store = CHECKED_VALUE(open_store(handle(), "settings.json"));
    std::mutex mutex;
    std::optional<std::string> last;
    handle().listen("store://change", [&](const Event& event) {
        auto payload = nlohmann::json::parse(event.payload);
        std::lock_guard lock(mutex);
        last = payload["exists"] ? payload["value"].get<std::string>() : "(removed)";
    });
    for (int round = 0; round < 300; ++round) {
        std::thread a([&] { store->set("k", "a" + std::to_string(round)); });
        std::thread b([&] {
            if (round % 3 == 0) {
                store->remove("k");
            } else {
                store->set("k", "b" + std::to_string(round));
            }
        });
        a.join();
        b.join();
        auto stored = store->get("k");
        std::lock_guard lock(mutex);
        ASSERT_EQ(last, stored ? stored->get<std::string>() : "(removed)") << "round " << round;
    }
}

TEST_F(StoreTest, AStreamOfChangesCannotPostponeTheSaveForEver) {
    start(std::chrono::milliseconds(20));
    auto store = CHECKED_VALUE(open_store(handle(), "settings.json"));
    // Changes every few milliseconds, well inside the debounce delay, until
    // a save happens; without a bound the stream would put it off for ever.
    int changes = 0;
    while (store->save_count() == 0 && changes < 5000) {
        store->set("counter", changes++);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GE(store->save_count(), 1u) << changes << " changes without a save";
}

TEST_F(StoreTest, TheStoresMayEndWhileTheSaverIsInsideASave) {
    // An injected failure that takes long to copy keeps the saver inside its
    // save while the last owner of the stores lets them go. The saver must
    // never be what keeps them alive: ending them on its own thread would
    // make it join itself and end the program.
    start(std::chrono::milliseconds(0));
    auto stores = handle().try_state<StoreCollection>();
    auto store = CHECKED_VALUE(open_store(handle(), "settings.json"));
    app_.reset();  // the test holds the last reference
    core::Error slow("injected");
    for (int i = 0; i < 200'000; ++i) slow.context(std::string(100, 'x'));
    stores->inject_save_failure(std::move(slow));
    store->set("a", 1);
    ASSERT_TRUE(test::eventually([&] { return !store->autosave_pending(); }));
    stores.reset();
    // A save of our own waits for the saver's to end, and so for whatever
    // its end brings.
    EXPECT_FALSE(store->save());
    EXPECT_EQ(store->save_count(), 0u);
}

// What the program keeps in its data folder is never a store: neither its
// folders nor what lies in them are moved aside or replaced, and a regular
// store file that cannot be read still is.
TEST_F(StoreTest, TheProgramsOwnFilesAndFoldersAreNeverTakenForAStore) {
    start(std::chrono::milliseconds(100), {"recordings", "local-recordings", "session.json"});
    std::filesystem::create_directories(data_ / "recordings");
    std::filesystem::create_directories(data_ / "local-recordings" / "r1");
    std::filesystem::create_directories(data_ / "front-end-folder");
    std::ofstream(data_ / "recordings" / "x.mp4") << "video";
    std::ofstream(data_ / "session.json") << R"({"token":"t"})";
    std::ofstream(data_ / "broken.json") << "{not json";
    const auto refuse = [&](const std::string& path, std::string_view text) {
        SCOPED_TRACE(path);
        auto store = open_store(handle(), path);
        ASSERT_FALSE(store);
        EXPECT_TRUE(store.error().to_string().starts_with(text)) << store.error().to_string();
    };
    for (std::string path : {"recordings", "Recordings", "recordings/x.mp4", "recordings/new.json", "local-recordings",
                             "local-recordings/r1", "session.json", "SESSION.JSON"}) {
        refuse(path, "store path names the program's own ");
    }
    const auto folder = front_end("load", {{"path", "front-end-folder"}});
    EXPECT_EQ(folder.kind, InvokeResponse::Kind::Rejected);
    EXPECT_TRUE(folder.value.get<std::string>().starts_with("store path names a folder, not a store file"))
        << folder.value.dump();
    // Through the front end's commands as well.
    auto plugin = handle().plugin("store");
    ASSERT_TRUE(plugin);
    InvokeRequest request;
    request.cmd = "plugin:store|load";
    request.body = nlohmann::json{{"path", "local-recordings"}};
    std::promise<InvokeResponse> answer;
    Invoke call(handle().internal(), request, Responder(request.cmd, [&](InvokeResponse r) { answer.set_value(r); }));
    EXPECT_TRUE(plugin->invoke("load", call));
    EXPECT_EQ(answer.get_future().get().kind, InvokeResponse::Kind::Rejected);

    auto broken = CHECKED_VALUE(open_store(handle(), "broken.json"));
    broken->set("k", 1);
    ASSERT_TRUE(broken->save());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 6u);
    EXPECT_TRUE(names[1].starts_with("broken.json.bad-")) << names[1];
    names.erase(names.begin() + 1);
    EXPECT_EQ(names, (std::vector<std::string>{"broken.json", "front-end-folder", "local-recordings", "recordings",
                                               "session.json"}));
    EXPECT_TRUE(std::filesystem::is_directory(data_ / "local-recordings" / "r1"));
    std::ifstream video(data_ / "recordings" / "x.mp4");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(video), {}), "video");
    std::ifstream session(data_ / "session.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(session), {}), R"({"token":"t"})");
}

// The file is read at the first open in the process only: later opens (the
// program opens the settings for nearly every command) never open it again,
// and still see every change made since.
TEST_F(StoreTest, TheFileIsReadOnceAtTheFirstOpen) {
    // No automatic save while the file is watched: its replacement of the
    // file would end the watch, which reads as an event.
    start(std::chrono::hours(1));
    std::filesystem::create_directories(data_);
    std::ofstream(data_ / "settings.json") << R"({"hotkey":"Alt+KeyA"})";
    auto first = CHECKED_VALUE(open_store(handle(), "settings.json"));
    first->set("show_in_dock", false);
    ASSERT_TRUE(first->save());
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (data_ / "settings.json").c_str(), IN_OPEN), 0);
    for (int i = 0; i < 20; ++i) {
        auto again = CHECKED_VALUE(open_store(handle(), "settings.json"));
        EXPECT_EQ(again, first);
        EXPECT_EQ(again->get("hotkey"), "Alt+KeyA");
        EXPECT_EQ(again->get("show_in_dock"), false);
    }
    // Opens are queued as they happen: nothing queued, nothing opened.
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0);
    EXPECT_EQ(errno, EAGAIN);
    ::close(watch);
}

// A save the next start could not read would reset every setting there: it
// is refused with its reason, memory keeps the value, and the file keeps
// what it had until the store fits again.
TEST_F(StoreTest, ASaveThatCouldNotBeReadBackIsRefusedAndTheFileStays) {
    start(std::chrono::milliseconds(1));
    auto store = CHECKED_VALUE(open_store(handle(), "settings.json"));
    store->set("show_in_dock", false);
    ASSERT_TRUE(store->save());
    const std::string saved = file_text(data_ / "settings.json");
    // Just past the reader's cap once written (the key, quotes and the
    // pretty form's indentation add a few bytes), and nested one level
    // deeper than it reads.
    nlohmann::ordered_json deep = nullptr;
    for (int i = 0; i < 127; ++i) deep = nlohmann::ordered_json::array({std::move(deep)});
    const std::vector<std::pair<nlohmann::ordered_json, std::string>> cases = {
        {std::string(4 * 1024 * 1024 - 40, 'x'), "the store would be larger than 4194304 bytes and was not saved: "},
        {deep, "the store would not read back and was not saved: "},
    };
    for (const auto& [value, refusal] : cases) {
        store->set("frontend_cache", value);
        auto failed = store->save();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().to_string(), refusal + (data_ / "settings.json").string());
        EXPECT_EQ(store->get("frontend_cache"), value);
        // The automatic save, tried meanwhile, wrote nothing either.
        EXPECT_EQ(file_text(data_ / "settings.json"), saved);
        EXPECT_EQ(front_end("save", {{"rid", store->resource_id()}}).kind, InvokeResponse::Kind::Rejected);
        EXPECT_TRUE(store->reload());
        EXPECT_EQ(store->get("show_in_dock"), false);
    }
    // The largest store that fits is written and read back.
    store->set("frontend_cache", std::string(4 * 1024 * 1024 - 80, 'x'));
    ASSERT_TRUE(store->save());
    EXPECT_TRUE(store->reload());
    EXPECT_EQ(store->get("show_in_dock"), false);
}

// Where the product runs, "\" separates folders, a name's trailing dots and
// spaces are dropped and letter case does not count: names are compared so.
TEST_F(StoreTest, NamesAreReadAsTheProductsPlatformReadsThem) {
    start(std::chrono::hours(1), {"recordings", "session.json"});  // only the explicit saves write
    std::filesystem::create_directories(data_ / "recordings");
    std::ofstream(data_ / "session.json") << R"({"token":"t"})";
    // A store file moved aside is the user's old data, kept for them.
    for (std::string path : {"recordings.", "recordings ", "Recordings. .", "session.json.", "session.json ",
                             "SESSION.JSON", "recordings\\x.json", "recordings/x.json", ".\\recordings\\new.json",
                             "settings.json.bad-1766000000000", "Settings.JSON.BAD-1766000000000-2 .",
                             "notes\\cache.json.bad-17"}) {
        SCOPED_TRACE(path);
        const auto answer = front_end("load", {{"path", path}});
        ASSERT_EQ(answer.kind, InvokeResponse::Kind::Rejected);
        EXPECT_TRUE(answer.value.get<std::string>().starts_with("store path names the program's own "))
            << answer.value.dump();
    }
    // Names no file there can have: devices, streams of another file,
    // characters that platform refuses, a name of dots and spaces.
    for (std::string path : {"nul.json", "CON", "com1.txt", "Lpt9 .json", "conin$", "settings.json:x", "a?.json",
                             "a*.json", "a|b.json", "a\"b.json", "<a>.json", "tab\tname.json", "...", "a/ /b.json",
                             "a\\.. \\b.json"}) {
        SCOPED_TRACE(path);
        auto store = open_store(handle(), path);
        ASSERT_FALSE(store);
        EXPECT_TRUE(store.error().to_string().starts_with("store path is not a file name the system allows"))
            << store.error().to_string();
    }
    for (std::string path : {"..\\outside.json", "a\\..\\..\\outside.json", "\\outside.json", "C:\\outside.json"}) {
        SCOPED_TRACE(path);
        auto store = open_store(handle(), path);
        ASSERT_FALSE(store);
        EXPECT_TRUE(store.error().to_string().starts_with("store path is outside the application data folder"))
            << store.error().to_string();
    }
    // One file, one store object, whichever way it is named.
    auto settings = CHECKED_VALUE(open_store(handle(), "settings.json"));
    for (std::string path : {"Settings.json", "SETTINGS.JSON", "settings.json.", "settings.json . ", ".\\settings.json",
                             "a\\..\\settings.json"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(CHECKED_VALUE(open_store(handle(), path)), settings);
        EXPECT_EQ(front_end("load", {{"path", path}}).value, settings->resource_id());
    }
    EXPECT_EQ(CHECKED_VALUE(open_store(handle(), "Über.json")), CHECKED_VALUE(open_store(handle(), "über.json")));
    // A file there keeps its spelling, whichever spelling opens it first.
    std::filesystem::create_directories(data_ / "Front");
    std::ofstream(data_ / "Front" / "Prefs.JSON") << R"({"k":1})";
    auto prefs = CHECKED_VALUE(open_store(handle(), "front\\prefs.json."));
    EXPECT_EQ(prefs->get("k"), 1);
    prefs->set("k", 2);
    ASSERT_TRUE(prefs->save());
    EXPECT_EQ(prefs->path(), data_ / "Front" / "Prefs.JSON");
    EXPECT_EQ(file_text(data_ / "Front" / "Prefs.JSON"), "{\n  \"k\": 2\n}");
    // Names that are plainly fine keep working, as written.
    for (std::string path : {"my store.json", "über.json", "a.b.c.json", "console.json", "nul_x.json", "com10.json",
                             "lpt.json", ".hidden.json", "front-end/prefs v2.json", "plan.bad-1.json"}) {
        SCOPED_TRACE(path);
        auto store = CHECKED_VALUE(open_store(handle(), path));
        store->set("k", 1);
        ASSERT_TRUE(store->save());
        EXPECT_EQ(store->path(), data_ / path);
        EXPECT_TRUE(std::filesystem::is_regular_file(data_ / path));
    }
    // No file was made for any refused name, nor beside the one file.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden.json", "Front", "a.b.c.json", "com10.json", "console.json",
                                               "front-end", "lpt.json", "my store.json", "nul_x.json", "plan.bad-1.json",
                                               "recordings",
                                               "session.json", "über.json"}));
}

// A link in the data folder leads out of it: no store is read or written
// through one, whichever way the name is written.
TEST_F(StoreTest, NoStoreIsWrittenThroughALink) {
    start();
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(dir_ / "outside");
    std::ofstream(dir_ / "outside" / "old.json") << R"({"k":"outside"})";
    std::filesystem::create_directory_symlink(dir_ / "outside", data_ / "linkout");
    const std::vector<std::string> paths = {"linkout/new.json", "linkout\\new.json", "LinkOut./new.json",
                                            "linkout/old.json"};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const auto answer = front_end("load", {{"path", path}});
        ASSERT_EQ(answer.kind, InvokeResponse::Kind::Rejected);
        EXPECT_TRUE(answer.value.get<std::string>().starts_with("store path leads through a link")) << answer.value.dump();
    }
    // The program's own opens read nothing through it, and cannot save (the
    // first three names are one file there, so one store).
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        auto store = CHECKED_VALUE(open_store(handle(), path));
        EXPECT_NE(store->get("k"), "outside");
        store->set("k", "inside");
        EXPECT_FALSE(store->save());
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "outside")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"old.json"});
    EXPECT_EQ(file_text(dir_ / "outside" / "old.json"), R"({"k":"outside"})");
    EXPECT_TRUE(std::filesystem::is_symlink(data_ / "linkout"));
}

// A folder where the program keeps its settings opens empty and goes aside,
// whole, at the first save; saving goes on. A front end's name is refused.
TEST_F(StoreTest, AFolderAtTheProgramsStoreNameIsMovedAsideOnce) {
    start();
    std::filesystem::create_directories(data_ / "settings.json");
    std::ofstream(data_ / "settings.json" / "note.txt") << "mine";
    const auto refused = front_end("load", {{"path", "settings.json"}});
    ASSERT_EQ(refused.kind, InvokeResponse::Kind::Rejected);
    EXPECT_TRUE(refused.value.get<std::string>().starts_with("store path names a folder")) << refused.value.dump();
    auto store = CHECKED_VALUE(open_store(handle(), "settings.json"));
    EXPECT_EQ(store->length(), 0u);
    // Opened by the program, the front end shares it.
    EXPECT_EQ(front_end("load", {{"path", "settings.json"}}).value, store->resource_id());
    for (bool shown : {false, true}) {
        store->set("show_in_dock", shown);
        ASSERT_TRUE(store->save());
        EXPECT_EQ(file_text(data_ / "settings.json"), fmt::format("{{\n  \"show_in_dock\": {}\n}}", shown));
    }
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(data_)) {
        if (entry.path().filename().string().starts_with("settings.json.bad-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(file_text(aside[0] / "note.txt"), "mine");
}

}  // namespace
}  // namespace zolmi::platform::framework
