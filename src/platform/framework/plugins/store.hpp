#pragma once

// The key-value settings store plug-in ("store"). A store is one JSON object
// kept in memory and in a file; every open of the same file in a process
// gives the same object. Names are read as the product's platform reads
// them: a backslash separates folders as "/" does, trailing dots and spaces of a
// name are dropped, letter case does not matter (an existing file keeps its
// spelling), and names that platform cannot hold as a file (a device name,
// one of < > : " | ? * or a control character) are refused.
//
// A missing, unreadable or broken file (the strict reader's rules: nesting at
// most 128 deep, no repeated key, at most 4 MiB) opens as an empty store; a
// file that is there but unreadable is logged and moved aside
// ("<name>.bad-<unix ms>", never over an earlier copy) before the first save.
// A read that fails for want of memory fails the open instead. A front end
// naming a folder, or any name of one of the program's own files or folders,
// is refused: only a store file of its own is ever moved aside or written.
// Files are reached beneath the application data folder only, never through
// a link. Keys and values keep the order they were written in. Changes are
// announced with "store://change" and written to the file automatically
// 100 ms after the last one (debounced), through an atomic write; `save`
// writes at once and reports failures, and refuses to write what the store
// could not read back (the file then keeps what it had).
//
//     auto store = framework::open_store(app, "settings.json");
//     if (!store) return core::fail(std::move(store.error()));
//     (*store)->set("hotkey", "Control+Alt+KeyR");
//     if (auto saved = (*store)->save(); !saved) ...

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::platform::framework {

class StoreCollection;

class Store {
public:
    struct Hooks {
        std::function<void(const core::json::OrderedValue&)> announce;  // "store://change" payload
        std::function<void()> schedule_save;
        std::function<std::optional<core::Error>()> injected_save_failure;
    };
    // The file `relative` ("/"-separated, as spelled on disk) beneath the
    // folder `root`; `key` names it as the platform compares names.
    Store(std::filesystem::path root, std::string relative, std::string key, std::uint64_t resource_id, Hooks hooks);

    // The file's full path (for messages and logs).
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t resource_id() const { return resource_id_; }

    std::optional<core::json::OrderedValue> get(std::string_view key) const;
    void set(std::string key, core::json::OrderedValue value);
    // A generic document is stored as it is (its keys sorted).
    template <GenericJson J>
    void set(std::string key, const J& value) {
        set(std::move(key), core::json::OrderedValue(value));
    }
    // The store's "delete"; false when the key was absent.
    bool remove(std::string_view key);
    bool has(std::string_view key) const;
    std::vector<std::string> keys() const;
    std::vector<core::json::OrderedValue> values() const;
    std::vector<std::pair<std::string, core::json::OrderedValue>> entries() const;
    std::size_t length() const;
    // Removes every key (each removal is announced).
    void clear();
    // Back to the defaults (this store has none: the same as clear).
    void reset();
    // Reads the file again; a broken file fails and leaves the values.
    core::Status reload();
    // Writes the file now.
    core::Status save();

    // Files written so far, and whether an automatic save is waiting.
    std::uint64_t save_count() const;
    bool autosave_pending() const;

private:
    friend class StoreCollection;
    // Queues the announcement of a change (under `mutex_`, where the change
    // was made, so announcements keep the order of the changes).
    void queue_change(const std::string& key, bool exists, const core::json::OrderedValue& value);
    // Announces the queued changes in order, outside the lock; one thread at
    // a time does it, the others leave their changes to it.
    void announce_changes();

    std::filesystem::path root_;
    std::string relative_;
    std::string key_;
    std::filesystem::path path_;
    std::uint64_t resource_id_;
    Hooks hooks_;
    mutable std::mutex mutex_;  // the values
    core::json::OrderedValue data_ = core::json::OrderedValue::object();
    std::mutex save_mutex_;  // one writer of the file at a time; taken before mutex_
    std::uint64_t saves_ = 0;
    bool unreadable_file_ = false;  // under save_mutex_ (set before the store is shared)
    bool pending_ = false;
    std::chrono::steady_clock::time_point due_;
    std::chrono::steady_clock::time_point first_unsaved_;  // while pending_
    std::vector<core::json::OrderedValue> unannounced_;    // under mutex_
    bool announcing_ = false;                              // under mutex_
};

// The plug-in's state: the stores of this process and the automatic saver.
// Always held by a shared pointer (stores reach it through a weak one).
class StoreCollection : public std::enable_shared_from_this<StoreCollection> {
public:
    // `program_entries`: the names of the program's own files and folders in
    // the application data folder; a store path naming one of them in any
    // form the platform reads as it (letter case, trailing dots or spaces),
    // or anything beneath one, is refused (a store is a JSON file of its own,
    // never the program's data).
    StoreCollection(WeakAppHandle app, std::chrono::milliseconds autosave_delay,
                    std::vector<std::string> program_entries = {});
    ~StoreCollection();
    StoreCollection(const StoreCollection&) = delete;
    StoreCollection& operator=(const StoreCollection&) = delete;

    // Who names the store: a front end's folder at the name is refused; the
    // program's own file (the settings) opens empty and the folder is moved
    // aside at the first save, so the program's settings stay savable.
    enum class Opener { Program, FrontEnd };
    // A relative path is taken inside the application data folder.
    core::Result<std::shared_ptr<Store>> open(std::string_view path, Opener opener = Opener::Program);
    std::shared_ptr<Store> find(std::string_view path) const;
    std::shared_ptr<Store> by_resource_id(std::uint64_t id) const;
    // Writes every store with a pending automatic save (at exit).
    void flush();
    // Tests: every save fails with this error until cleared.
    void inject_save_failure(std::optional<core::Error> error);

private:
    struct Resolved;
    core::Result<Resolved> resolve(std::string_view path) const;
    std::shared_ptr<Store> find_key(const std::string& key) const;
    void schedule(const std::shared_ptr<Store>& store);
    void saver_loop();

    WeakAppHandle app_;
    std::chrono::milliseconds delay_;
    std::vector<std::string> program_entries_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<Store>> stores_;
    std::uint64_t next_id_ = 1;
    // Shared with the stores' save hooks, so that a save never holds the
    // collection: were the saver the last owner, it would end the collection
    // on its own thread and join itself.
    struct InjectedFailure {
        std::mutex mutex;
        std::optional<core::Error> error;
    };
    std::shared_ptr<InjectedFailure> injected_ = std::make_shared<InjectedFailure>();
    bool stopping_ = false;
    std::thread saver_;
};

// Opens a store through the registered plug-in.
core::Result<std::shared_ptr<Store>> open_store(const AppHandle& app, std::string_view path);

class StorePlugin : public Plugin {
public:
    explicit StorePlugin(std::chrono::milliseconds autosave_delay = std::chrono::milliseconds(100),
                         std::vector<std::string> program_entries = {})
        : delay_(autosave_delay), program_entries_(std::move(program_entries)) {}
    std::string_view name() const override { return "store"; }
    core::Status setup(AppHandle& app) override;
    bool invoke(std::string_view command, Invoke& call) override;
    void on_run_event(AppHandle& app, RunEvent& event) override;

private:
    std::chrono::milliseconds delay_;
    std::vector<std::string> program_entries_;
};

}  // namespace zolmi::platform::framework
