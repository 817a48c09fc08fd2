#include "platform/framework/plugins/store.hpp"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <new>

#include <fmt/format.h>

#include "core/confined_dir.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/framework/plugins/args.hpp"

namespace zolmi::platform::framework {
namespace {

constexpr const char* kStoreLogTarget = "zolmi_platform::store";
// How many debounce delays a pending save may wait at most.
constexpr int kLongestPostponement = 10;

// A store holds settings, not media: far below this.
constexpr std::uint64_t kStoreFileMaxBytes = 4 * 1024 * 1024;

// ---- names, as the product's platform reads them ------------------------------

// Letter case as that platform compares it: each character's simple
// upper-case mapping (ASCII alone where the system has no Unicode tables).
locale_t unicode_ctype() {
    static const locale_t ctype = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return ctype;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string fold_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    const locale_t ctype = unicode_ctype();
    while (!name.empty()) {
        const core::Utf8Step step = core::decode_utf8_step(name);
        if (!step.valid) {
            for (std::size_t i = 0; i < step.length; ++i) out.push_back(name[i]);
        } else if (step.value < 0x80) {
            out.push_back(ascii_upper(static_cast<char>(step.value)));
        } else {
            const auto upper = ctype != static_cast<locale_t>(0)
                                   ? ::towupper_l(static_cast<wint_t>(step.value), ctype)
                                   : static_cast<wint_t>(step.value);
            core::append_utf8(out, static_cast<char32_t>(upper));
        }
        name.remove_prefix(step.length);
    }
    return out;
}

// A name with its trailing dots and spaces dropped, as the platform opens it.
std::string_view platform_name(std::string_view name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    return name;
}

// Characters that platform never keeps in a file name (":" would name a
// stream of another file).
bool forbidden_in_name(unsigned char c) {
    return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}

// "CON", "NUL.json", "com1 .txt": device names, whatever follows the first dot.
bool device_name(std::string_view name) {
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    const std::string folded = fold_name(base);
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (folded == device) return true;
    }
    if (folded.size() < 4 || (!folded.starts_with("COM") && !folded.starts_with("LPT"))) return false;
    const std::string_view number = std::string_view(folded).substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\u00B9" || number == "\u00B2" ||
           number == "\u00B3";
}

// "<file>.bad-<ms>" or "<file>.bad-<ms>-<n>" (names folded): a store file
// that could not be read, moved aside by a save and kept for the user.
bool moved_aside_name(std::string_view folded) {
    const auto digits = [](std::string_view run) {
        return !run.empty() && std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::size_t tag = folded.rfind(".BAD-");
    if (tag == std::string_view::npos || tag == 0) return false;
    const std::string_view stamp = folded.substr(tag + 5);
    const std::size_t dash = stamp.find('-');
    if (dash == std::string_view::npos) return digits(stamp);
    return digits(stamp.substr(0, dash)) && digits(stamp.substr(dash + 1));
}

// The path's names beneath the data folder, or why it is refused.
struct StoreNames {
    std::vector<std::string> names;  // trailing dots and spaces dropped
    std::string key;                 // the names folded: one key per file of that platform
};

core::Result<StoreNames> read_store_names(std::string_view path, const std::vector<std::string>& program_entries) {
    if (path.empty()) return core::fail("a store needs a file name");
    // The front end names stores: only files inside the application data
    // folder, so a page can never make the store write elsewhere.
    const auto outside = [&] {
        return core::fail(fmt::format("store path is outside the application data folder: {}", path));
    };
    const bool drive = path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
    if (path.front() == '/' || path.front() == '\\' || drive) return outside();
    StoreNames out;
    std::string_view rest = path;
    while (true) {
        const std::size_t cut = rest.find_first_of("/\\");
        const std::string_view part = rest.substr(0, cut);
        if (part == "..") {
            if (out.names.empty()) return outside();
            out.names.pop_back();
        } else if (!part.empty() && part != ".") {
            const std::string_view name = platform_name(part);
            const bool forbidden = std::any_of(part.begin(), part.end(),
                                               [](char c) { return forbidden_in_name(static_cast<unsigned char>(c)); });
            if (name.empty() || forbidden || device_name(name)) {
                return core::fail(fmt::format("store path is not a file name the system allows: {}", path));
            }
            out.names.emplace_back(name);
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    if (out.names.empty()) return outside();
    // The program's own files and folders are never a store, however the
    // name is written.
    const std::string first = fold_name(out.names.front());
    for (const auto& entry : program_entries) {
        if (fold_name(platform_name(entry)) == first) {
            return core::fail(fmt::format("store path names the program's own {}: {}", entry, path));
        }
    }
    for (const auto& name : out.names) {
        if (!out.key.empty()) out.key += '/';
        out.key += fold_name(name);
    }
    if (moved_aside_name(fold_name(out.names.back()))) {
        return core::fail(fmt::format("store path names the program's own moved-aside copy: {}", path));
    }
    return out;
}

// The names as spelled on disk: where the folder holds an entry the platform
// takes for the same name, that entry's spelling (the name as written when
// it is there exactly).
std::string spelled_on_disk(const std::filesystem::path& root, const std::vector<std::string>& names) {
    std::string relative;
    auto folder = core::ConfinedDir::open(root);
    bool look = folder.has_value();
    for (const auto& name : names) {
        std::string spelled = name;
        if (look) {
            auto entries = folder->list_dir(relative.empty() ? std::string(".") : relative);
            look = false;
            if (entries) {
                const std::string folded = fold_name(name);
                std::optional<std::string> match;
                for (const auto& entry : *entries) {
                    if (entry.name == name) {
                        match = entry.name;
                        break;
                    }
                    if ((!match || entry.name < *match) && fold_name(entry.name) == folded) match = entry.name;
                }
                if (match) {
                    spelled = *match;
                    look = true;
                }
            }
        }
        if (!relative.empty()) relative += '/';
        relative += spelled;
    }
    return relative;
}

// ---- the file -------------------------------------------------------------------

bool is_out_of_memory(const core::Error& error) { return core::has_io_kind(error, core::IoErrorKind::OutOfMemory); }

// The file's object, read strictly (a hostile file can neither nest deeper
// than the reader allows nor hide a second value under a repeated key).
core::Result<core::json::OrderedValue> read_store_object(const std::filesystem::path& root, const std::string& relative) {
    const std::filesystem::path path = root / relative;
    try {
        auto folder = core::ConfinedDir::open(root);
        if (!folder) return core::fail(std::move(folder.error()));
        auto text = folder->read_file(relative, kStoreFileMaxBytes);
        if (!text) return core::fail(std::move(text.error()));
        auto doc = core::json::parse_ordered(*text);
        if (!doc) return core::fail(std::move(doc.error()).context("the store file is not a JSON object: " + path.string()));
        if (!doc->is_object()) return core::fail("the store file is not a JSON object: " + path.string());
        return std::move(*doc);
    } catch (const std::bad_alloc&) {
        return core::fail(core::io_error(core::IoErrorKind::OutOfMemory, "store file too large to hold: out of memory"));
    }
}

struct StoreFile {
    core::json::OrderedValue data = core::json::OrderedValue::object();
    bool unreadable = false;  // something is there that this store cannot read
};

// A front end's store is a file of its own: a folder at its name is refused
// rather than read as an unreadable file and moved aside at the first save,
// and so is a link on the way to it.
core::Status refuse_front_end_name(const std::filesystem::path& root, const std::string& relative) {
    auto folder = core::ConfinedDir::open(root);
    if (!folder) return {};  // nothing there yet: the file is made at the first save
    const std::filesystem::path path = root / relative;
    std::filesystem::path on_the_way;
    for (const auto& name : std::filesystem::path(relative).parent_path()) {
        on_the_way /= name;
        auto meta = folder->metadata(on_the_way);
        if (meta && meta->kind == core::FileKind::Symlink) {
            return core::fail("store path leads through a link: " + path.string());
        }
        if (!meta) break;  // nothing there yet, or not reachable: the save refuses what it cannot make
    }
    auto meta = folder->metadata(relative);
    if (meta && meta->kind == core::FileKind::Dir) {
        return core::fail("store path names a folder, not a store file: " + path.string());
    }
    return {};
}

// A missing, unreadable or broken file gives an empty store; an unreadable
// one is logged, and kept until the first save moves it aside. Only a read
// that ran out of memory fails: the file may be fine.
core::Result<StoreFile> read_store_file(const std::filesystem::path& root, const std::string& relative) {
    auto doc = read_store_object(root, relative);
    if (doc) return StoreFile{std::move(*doc), false};
    if (core::is_not_found(doc.error())) return StoreFile{};
    if (is_out_of_memory(doc.error())) return core::fail(std::move(doc.error()).context("read the store file"));
    core::log::warn(kStoreLogTarget, "unreadable store file; it is moved aside before the first save",
                    {{"path", (root / relative).string()}, {"error", doc.error().chain()}});
    return StoreFile{core::json::OrderedValue::object(), true};
}

std::uint64_t unix_ms_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

// ---- Store ---------------------------------------------------------------------

Store::Store(std::filesystem::path root, std::string relative, std::string key, std::uint64_t resource_id, Hooks hooks)
    : root_(std::move(root)),
      relative_(std::move(relative)),
      key_(std::move(key)),
      path_(root_ / relative_),
      resource_id_(resource_id),
      hooks_(std::move(hooks)) {}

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
    auto doc = read_store_object(root_, relative_);
    if (!doc) return core::fail(std::move(doc.error()));
    std::lock_guard writer(save_mutex_);
    std::lock_guard lock(mutex_);
    data_ = std::move(*doc);
    unreadable_file_ = false;
    return {};
}

core::Status Store::save() try {
    std::lock_guard writer(save_mutex_);
    std::string text;
    {
        std::lock_guard lock(mutex_);
        text = core::json::to_pretty_text(data_);
    }
    if (hooks_.injected_save_failure) {
        if (auto failure = hooks_.injected_save_failure()) return core::fail(*failure);
    }
    // The next start would refuse it and open every setting empty: the file
    // keeps the last values that read back.
    if (text.size() > kStoreFileMaxBytes) {
        return core::fail(core::io_error(
            core::IoErrorKind::FileTooLarge,
            fmt::format("the store would be larger than {} bytes and was not saved: {}", kStoreFileMaxBytes, path_.string())));
    }
    if (auto back = core::json::parse_ordered(text); !back) {
        return core::fail(std::move(back.error()).context("the store would not read back and was not saved: " + path_.string()));
    }
    // Beneath the data folder, never through a link on the way.
    auto folder = core::ConfinedDir::open_or_create(root_);
    if (!folder) return core::fail(std::move(folder.error()));
    if (const auto parent = std::filesystem::path(relative_).parent_path(); !parent.empty()) {
        if (auto made = folder->create_dirs(parent); !made) return made;
    }
    if (unreadable_file_) {
        // What the user had is kept beside, never overwritten: a file this
        // build cannot read may still be recovered by hand.
        auto aside = folder->move_aside(relative_, "bad", unix_ms_now());
        if (!aside && !core::is_not_found(aside.error())) {
            return core::fail(std::move(aside.error()).context("move the unreadable store file aside"));
        }
        if (aside) {
            core::log::warn(kStoreLogTarget, "unreadable store file moved aside",
                            {{"path", path_.string()}, {"aside", folder->full_path(*aside).string()}});
        }
        unreadable_file_ = false;
    }
    if (auto written = folder->write_file_atomic(relative_, text); !written) return written;
    std::lock_guard lock(mutex_);
    ++saves_;
    return {};
} catch (const std::bad_alloc&) {
    return core::fail(core::io_error(core::IoErrorKind::OutOfMemory, "store not saved: out of memory"));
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

struct StoreCollection::Resolved {
    std::filesystem::path root;      // the application data folder
    std::vector<std::string> names;  // trailing dots and spaces dropped
    std::string key;                 // the names as the platform compares them
};

core::Result<StoreCollection::Resolved> StoreCollection::resolve(std::string_view path) const {
    auto names = read_store_names(path, program_entries_);
    if (!names) return core::fail(std::move(names.error()));
    auto app = app_.upgrade();
    if (!app) return core::fail("the application has ended");
    auto data = app->path().app_data_dir();
    if (!data) return core::fail(std::move(data.error()));
    return Resolved{std::move(*data), std::move(names->names), std::move(names->key)};
}

std::shared_ptr<Store> StoreCollection::find(std::string_view path) const {
    auto resolved = resolve(path);
    if (!resolved) return nullptr;
    return find_key(resolved->key);
}

std::shared_ptr<Store> StoreCollection::find_key(const std::string& key) const {
    std::lock_guard lock(mutex_);
    for (const auto& store : stores_) {
        if (store->key_ == key) return store;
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

core::Result<std::shared_ptr<Store>> StoreCollection::open(std::string_view path, Opener opener) try {
    auto resolved = resolve(path);
    if (!resolved) return core::fail(std::move(resolved.error()));
    const std::string& key = resolved->key;
    // The file is read once, at the first open in the process: later opens
    // get the object that holds every change since, and never pay for a
    // read of the whole file.
    if (auto known = find_key(key)) return known;
    std::string relative = spelled_on_disk(resolved->root, resolved->names);
    if (opener == Opener::FrontEnd) {
        if (auto refused = refuse_front_end_name(resolved->root, relative); !refused) {
            return core::fail(std::move(refused.error()));
        }
    }
    // Read outside the lock; a racing first open of the same file keeps the
    // object made first and drops this reading.
    auto file = read_store_file(resolved->root, relative);
    if (!file) return core::fail(std::move(file.error()));
    std::lock_guard lock(mutex_);
    for (const auto& store : stores_) {
        if (store->key_ == key) return store;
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
    auto store = std::make_shared<Store>(resolved->root, std::move(relative), key, id, std::move(hooks));
    std::weak_ptr<Store> weak = store;
    store->hooks_.schedule_save = [collection, weak] {
        auto self = collection.lock();
        auto s = weak.lock();
        if (self && s) self->schedule(s);
    };
    store->data_ = std::move(file->data);
    store->unreadable_file_ = file->unreadable;
    stores_.push_back(store);
    return store;
} catch (const std::bad_alloc&) {
    return core::fail(core::io_error(core::IoErrorKind::OutOfMemory, "store not opened: out of memory"));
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
    // The value to keep stays as the page wrote it: taken before the
    // payload is made, which takes the arguments' order away.
    core::json::OrderedValue ordered_args = command == "set" ? call.ordered_payload() : core::json::OrderedValue();
    const auto& payload = call.payload();
    if (command == "load" || command == "get_store") {
        auto path = detail::string_arg(payload, "path");
        if (!path) {
            call.reject(detail::missing_arg(command, "path"));
        } else if (command == "get_store") {
            auto store = stores->find(*path);
            call.resolve(store ? core::json::OrderedValue(store->resource_id()) : core::json::OrderedValue());
        } else {
            auto store = stores->open(*path, StoreCollection::Opener::FrontEnd);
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
        auto value = ordered_args.find("value");
        store->set(*key, value == ordered_args.end() ? core::json::OrderedValue() : std::move(*value));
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
