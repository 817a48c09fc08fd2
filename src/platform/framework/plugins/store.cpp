#include "platform/framework/plugins/store.hpp"

#include <cctype>

#include <fmt/format.h>

#include "core/confined_dir.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "platform/framework/plugins/args.hpp"

namespace zolmi::platform::framework {
namespace {

constexpr const char* kStoreLogTarget = "zolmi_platform::store";
// How many debounce delays a pending save may wait at most.
constexpr int kLongestPostponement = 10;

// A store holds settings, not media: far below this.
constexpr std::uint64_t kStoreFileMaxBytes = 4 * 1024 * 1024;

// The store file's folder, confined: the file is never reached through a
// link, never a FIFO or a device.
core::Result<core::ConfinedDir> store_folder(const std::filesystem::path& path, bool create) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    return create ? core::ConfinedDir::open_or_create(folder) : core::ConfinedDir::open(folder);
}

// The file's object, read strictly (a hostile file can neither nest deeper
// than the reader allows nor hide a second value under a repeated key).
core::Result<core::json::OrderedValue> read_store_object(const std::filesystem::path& path) {
    auto folder = store_folder(path, false);
    if (!folder) return core::fail(std::move(folder.error()));
    auto text = folder->read_file(path.filename(), kStoreFileMaxBytes);
    if (!text) return core::fail(std::move(text.error()));
    auto doc = core::json::parse_ordered(*text);
    if (!doc) return core::fail(std::move(doc.error()).context("the store file is not a JSON object: " + path.string()));
    if (!doc->is_object()) return core::fail("the store file is not a JSON object: " + path.string());
    return std::move(*doc);
}

struct StoreFile {
    core::json::OrderedValue data = core::json::OrderedValue::object();
    bool unreadable = false;  // something is there that this store cannot read
};

// A folder is never a store file: it is refused rather than read as an
// unreadable file and moved aside at the first save.
core::Status refuse_folder(const std::filesystem::path& path) {
    auto folder = store_folder(path, false);
    if (!folder) return {};  // nothing there yet: the file is made at the first save
    auto meta = folder->metadata(path.filename());
    if (meta && meta->kind == core::FileKind::Dir) {
        return core::fail("store path names a folder, not a store file: " + path.string());
    }
    return {};
}

// A missing, unreadable or broken file gives an empty store; an unreadable
// one is logged, and kept until the first save moves it aside.
StoreFile read_store_file(const std::filesystem::path& path) {
    auto doc = read_store_object(path);
    if (doc) return StoreFile{std::move(*doc), false};
    if (core::is_not_found(doc.error())) return {};
    core::log::warn(kStoreLogTarget, "unreadable store file; it is moved aside before the first save",
                    {{"path", path.string()}, {"error", doc.error().chain()}});
    return StoreFile{core::json::OrderedValue::object(), true};
}

std::uint64_t unix_ms_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

// ---- Store ---------------------------------------------------------------------

Store::Store(std::filesystem::path path, std::uint64_t resource_id, Hooks hooks)
    : path_(std::move(path)), resource_id_(resource_id), hooks_(std::move(hooks)) {}

std::optional<core::json::OrderedValue> Store::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

void Store::queue_change(const std::string& key, bool exists, const core::json::OrderedValue& value) {
    unannounced_.push_back(
        core::json::OrderedValue{{"resourceId", resource_id_}, {"key", key}, {"exists", exists}, {"value", value}});
}

void Store::announce_changes() {
    {
        std::lock_guard lock(mutex_);
        if (announcing_) return;  // the thread announcing takes ours along, in order
        announcing_ = true;
    }
    while (true) {
        std::vector<core::json::OrderedValue> batch;
        {
            std::lock_guard lock(mutex_);
            if (unannounced_.empty()) {
                announcing_ = false;
                break;
            }
            batch.swap(unannounced_);
        }
        for (const auto& payload : batch) {
            if (hooks_.announce) hooks_.announce(payload);
        }
    }
    if (hooks_.schedule_save) hooks_.schedule_save();
}

void Store::set(std::string key, core::json::OrderedValue value) {
    {
        std::lock_guard lock(mutex_);
        queue_change(key, true, value);
        data_[key] = std::move(value);
    }
    announce_changes();
}

bool Store::remove(std::string_view key) {
    {
        std::lock_guard lock(mutex_);
        auto it = data_.find(key);
        if (it == data_.end()) return false;
        data_.erase(it);
        queue_change(std::string(key), false, nullptr);
    }
    announce_changes();
    return true;
}

bool Store::has(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return data_.contains(key);
}

std::vector<std::string> Store::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [key, value] : data_.items()) out.push_back(key);
    return out;
}

std::vector<core::json::OrderedValue> Store::values() const {
    std::lock_guard lock(mutex_);
    std::vector<core::json::OrderedValue> out;
    for (const auto& [key, value] : data_.items()) out.push_back(value);
    return out;
}

std::vector<std::pair<std::string, core::json::OrderedValue>> Store::entries() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, core::json::OrderedValue>> out;
    for (const auto& [key, value] : data_.items()) out.emplace_back(key, value);
    return out;
}

std::size_t Store::length() const {
    std::lock_guard lock(mutex_);
    return data_.size();
}

void Store::clear() {
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, value] : data_.items()) queue_change(key, false, nullptr);
        data_ = core::json::OrderedValue::object();
    }
    announce_changes();
}

void Store::reset() { clear(); }

core::Status Store::reload() {
    auto doc = read_store_object(path_);
    if (!doc) return core::fail(std::move(doc.error()));
    std::lock_guard writer(save_mutex_);
    std::lock_guard lock(mutex_);
    data_ = std::move(*doc);
    unreadable_file_ = false;
    return {};
}

core::Status Store::save() {
    std::lock_guard writer(save_mutex_);
    std::string text;
    {
        std::lock_guard lock(mutex_);
        text = core::json::to_pretty_text(data_);
    }
    if (hooks_.injected_save_failure) {
        if (auto failure = hooks_.injected_save_failure()) return core::fail(*failure);
    }
    auto folder = store_folder(path_, true);
    if (!folder) return core::fail(std::move(folder.error()));
    if (unreadable_file_) {
        // What the user had is kept beside, never overwritten: a file this
        // build cannot read may still be recovered by hand.
        auto aside = folder->move_aside(path_.filename(), "bad", unix_ms_now());
        if (!aside && !core::is_not_found(aside.error())) {
            return core::fail(std::move(aside.error()).context("move the unreadable store file aside"));
        }
        if (aside) {
            core::log::warn(kStoreLogTarget, "unreadable store file moved aside",
                            {{"path", path_.string()}, {"aside", folder->full_path(*aside).string()}});
        }
        unreadable_file_ = false;
    }
    if (auto written = folder->write_file_atomic(path_.filename(), text); !written) return written;
    std::lock_guard lock(mutex_);
    ++saves_;
    return {};
}

std::uint64_t Store::save_count() const {
    std::lock_guard lock(mutex_);
    return saves_;
}

bool Store::autosave_pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

// ---- StoreCollection -------------------------------------------------------------

StoreCollection::StoreCollection(WeakAppHandle app, std::chrono::milliseconds autosave_delay,
                                 std::vector<std::string> program_entries)
    : app_(std::move(app)), delay_(autosave_delay), program_entries_(std::move(program_entries)) {
    saver_ = std::thread([this] { saver_loop(); });
}

StoreCollection::~StoreCollection() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    saver_.join();
}

core::Result<std::filesystem::path> StoreCollection::resolve(std::string_view path) const {
    std::filesystem::path p(path);
    if (p.empty()) return core::fail("a store needs a file name");
    // The front end names stores: only files inside the application data
    // folder, so a page can never make the store write elsewhere.
    const auto outside = [&] {
        return core::fail(fmt::format("store path is outside the application data folder: {}", path));
    };
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return outside();
    const auto relative = p.lexically_normal();
    if (relative.empty() || *relative.begin() == ".." || relative == "." || !relative.has_filename()) {
        return outside();
    }
    // The program's own files and folders are never a store, whatever the
    // letter case (the folder is case-insensitive where the product runs).
    const auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const std::string first = lower(relative.begin()->string());
    for (const auto& entry : program_entries_) {
        if (lower(entry) == first) {
            return core::fail(fmt::format("store path names the program's own {}: {}", entry, path));
        }
    }
    auto app = app_.upgrade();
    if (!app) return core::fail("the application has ended");
    auto data = app->path().app_data_dir();
    if (!data) return core::fail(std::move(data.error()));
    return (*data / relative).lexically_normal();
}

std::shared_ptr<Store> StoreCollection::find(std::string_view path) const {
    auto resolved = resolve(path);
    if (!resolved) return nullptr;
    return find_resolved(*resolved);
}

std::shared_ptr<Store> StoreCollection::find_resolved(const std::filesystem::path& resolved) const {
    std::lock_guard lock(mutex_);
    for (const auto& store : stores_) {
        if (store->path() == resolved) return store;
    }
    return nullptr;
}

std::shared_ptr<Store> StoreCollection::by_resource_id(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    for (const auto& store : stores_) {
        if (store->resource_id() == id) return store;
    }
    return nullptr;
}

core::Result<std::shared_ptr<Store>> StoreCollection::open(std::string_view path) {
    auto resolved = resolve(path);
    if (!resolved) return core::fail(std::move(resolved.error()));
    // The file is read once, at the first open in the process: later opens
    // get the object that holds every change since, and never pay for a
    // read of the whole file.
    if (auto known = find_resolved(*resolved)) return known;
    if (auto folder = refuse_folder(*resolved); !folder) return core::fail(std::move(folder.error()));
    // Read outside the lock; a racing first open of the same path keeps the
    // object made first and drops this reading.
    StoreFile file = read_store_file(*resolved);
    std::lock_guard lock(mutex_);
    for (const auto& store : stores_) {
        if (store->path() == *resolved) return store;
    }
    std::uint64_t id = next_id_++;
    WeakAppHandle app = app_;
    Store::Hooks hooks;
    hooks.announce = [app](const core::json::OrderedValue& payload) {
        if (auto handle = app.upgrade()) (void)handle->emit("store://change", payload);
    };
    hooks.injected_save_failure = [injected = injected_]() -> std::optional<core::Error> {
        std::lock_guard lock(injected->mutex);
        return injected->error;
    };
    std::weak_ptr<StoreCollection> collection = weak_from_this();
    auto store = std::make_shared<Store>(*resolved, id, std::move(hooks));
    std::weak_ptr<Store> weak = store;
    store->hooks_.schedule_save = [collection, weak] {
        auto self = collection.lock();
        auto s = weak.lock();
        if (self && s) self->schedule(s);
    };
    store->data_ = std::move(file.data);
    store->unreadable_file_ = file.unreadable;
    stores_.push_back(store);
    return store;
}

void StoreCollection::inject_save_failure(std::optional<core::Error> error) {
    std::lock_guard lock(injected_->mutex);
    injected_->error = std::move(error);
}

void StoreCollection::schedule(const std::shared_ptr<Store>& store) {
    {
        std::lock_guard lock(store->mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (!store->pending_) store->first_unsaved_ = now;
        store->pending_ = true;
        // Debounced, but a steady stream of changes cannot put the save off
        // for ever.
        store->due_ = std::min(now + delay_, store->first_unsaved_ + delay_ * kLongestPostponement);
    }
    wake_.notify_all();
}

void StoreCollection::saver_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The earliest deadline among the stores waiting for a save.
        std::optional<std::chrono::steady_clock::time_point> next;
        std::vector<std::shared_ptr<Store>> due;
        auto now = std::chrono::steady_clock::now();
        for (const auto& store : stores_) {
            std::lock_guard store_lock(store->mutex_);
            if (!store->pending_) continue;
            if (store->due_ <= now) {
                store->pending_ = false;
                due.push_back(store);
            } else if (!next || store->due_ < *next) {
                next = store->due_;
            }
        }
        if (!due.empty()) {
            lock.unlock();
            for (const auto& store : due) {
                // A failed automatic save is not reported; the next change or
                // an explicit save tries again. Nothing may end this thread.
                try {
                    if (auto saved = store->save(); !saved) {
                        core::log::debug(kStoreLogTarget, "automatic store save failed",
                                         {{"path", store->path().string()}, {"error", saved.error().chain()}});
                    }
                } catch (const std::exception& e) {
                    core::log::error(kStoreLogTarget, "automatic store save failed",
                                     {{"path", store->path().string()}, {"error", e.what()}});
                }
            }
            lock.lock();
            continue;
        }
        if (next) {
            wake_.wait_until(lock, *next);
        } else {
            wake_.wait(lock);
        }
    }
}

void StoreCollection::flush() {
    std::vector<std::shared_ptr<Store>> pending;
    {
        std::lock_guard lock(mutex_);
        for (const auto& store : stores_) {
            std::lock_guard store_lock(store->mutex_);
            if (store->pending_) {
                store->pending_ = false;
                pending.push_back(store);
            }
        }
    }
    for (const auto& store : pending) {
        if (auto saved = store->save(); !saved) {
            core::log::warn(kStoreLogTarget, "store not saved at exit",
                            {{"path", store->path().string()}, {"error", saved.error().chain()}});
        }
    }
}

core::Result<std::shared_ptr<Store>> open_store(const AppHandle& app, std::string_view path) {
    auto stores = app.try_state<StoreCollection>();
    if (!stores) return core::fail("the store plug-in is not registered");
    return stores->open(path);
}

// ---- StorePlugin --------------------------------------------------------------------

core::Status StorePlugin::setup(AppHandle& app) {
    app.manage(std::make_shared<StoreCollection>(app.downgrade(), delay_, program_entries_));
    return {};
}

void StorePlugin::on_run_event(AppHandle& app, RunEvent& event) {
    if (event.kind() != RunEvent::Kind::Exit) return;
    if (auto stores = app.try_state<StoreCollection>()) stores->flush();
}

bool StorePlugin::invoke(std::string_view command, Invoke& call) {
    auto stores = call.app().try_state<StoreCollection>();
    if (!stores) return false;
    const auto& payload = call.payload();
    if (command == "load" || command == "get_store") {
        auto path = detail::string_arg(payload, "path");
        if (!path) {
            call.reject(detail::missing_arg(command, "path"));
        } else if (command == "get_store") {
            auto store = stores->find(*path);
            call.resolve(store ? core::json::OrderedValue(store->resource_id()) : core::json::OrderedValue());
        } else {
            auto store = stores->open(*path);
            if (store) {
                call.resolve((*store)->resource_id());
            } else {
                call.reject(store.error().to_string());
            }
        }
        return true;
    }
    static const std::vector<std::string_view> kStoreCommands = {
        "get", "set", "delete", "has", "keys", "values", "entries", "length", "clear", "reset", "reload", "save"};
    if (std::find(kStoreCommands.begin(), kStoreCommands.end(), command) == kStoreCommands.end()) return false;
    auto rid = detail::unsigned_arg(payload, "rid");
    if (!rid) {
        call.reject(detail::missing_arg(command, "rid"));
        return true;
    }
    auto store = stores->by_resource_id(*rid);
    if (!store) {
        call.reject(fmt::format("resource id {} is invalid", *rid));
        return true;
    }
    auto key = detail::string_arg(payload, "key");
    bool needs_key = command == "get" || command == "set" || command == "delete" || command == "has";
    if (needs_key && !key) {
        call.reject(detail::missing_arg(command, "key"));
        return true;
    }
    if (command == "get") {
        auto value = store->get(*key);
        call.resolve(core::json::OrderedValue::array({value.value_or(nullptr), value.has_value()}));
    } else if (command == "set") {
        core::json::OrderedValue args = call.ordered_payload();
        auto value = args.find("value");
        store->set(*key, value == args.end() ? core::json::OrderedValue() : std::move(*value));
        call.resolve(nullptr);
    } else if (command == "delete") {
        call.resolve(store->remove(*key));
    } else if (command == "has") {
        call.resolve(store->has(*key));
    } else if (command == "keys") {
        call.resolve(store->keys());
    } else if (command == "values") {
        call.resolve(store->values());
    } else if (command == "entries") {
        core::json::OrderedValue list = core::json::OrderedValue::array();
        for (const auto& [k, v] : store->entries()) list.push_back({k, v});
        call.resolve(list);
    } else if (command == "length") {
        call.resolve(store->length());
    } else if (command == "clear" || command == "reset") {
        command == "clear" ? store->clear() : store->reset();
        call.resolve(nullptr);
    } else {
        auto status = command == "reload" ? store->reload() : store->save();
        if (status) {
            call.resolve(nullptr);
        } else {
            call.reject(status.error().to_string());
        }
    }
    return true;
}

}  // namespace zolmi::platform::framework
