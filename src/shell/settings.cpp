#include "shell/settings.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "recording/intents.hpp"

namespace zolmi::shell {

core::Result<std::shared_ptr<fw::Store>> open_settings_store(const fw::AppHandle& app) {
    return fw::open_store(app, kSettingsFile);
}

bool read_true_unless_false(const fw::AppHandle& app, std::string_view key) {
    auto store = open_settings_store(app);
    if (!store) return true;
    auto value = (*store)->get(key);
    if (!value || !value->is_boolean()) return true;
    return value->get<bool>();
}

bool read_settings_flag(const fw::AppHandle& app, std::string_view key) {
    auto store = open_settings_store(app);
    if (!store) return false;
    auto value = (*store)->get(key);
    return value && value->is_boolean() && value->get<bool>();
}

bool read_show_recording_controls(const fw::AppHandle& app) {
    return read_true_unless_false(app, settings_key::show_recording_controls);
}

namespace {

// One writer at a time: a failed save's rollback must not undo the change of
// a writer that came in between and succeeded. Recursive, because a change
// is announced while it is held and a listener on this thread may write too.
std::recursive_mutex& writer_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

core::Status write_settings_locked(const fw::AppHandle& app, std::initializer_list<SettingsChange> changes) {
    auto opened = open_settings_store(app);
    if (!opened) return core::fail(std::move(opened.error()));
    fw::Store& store = **opened;

    std::vector<std::pair<std::string, std::optional<core::json::OrderedValue>>> previous;
    previous.reserve(changes.size());
    for (const SettingsChange& change : changes) {
        previous.emplace_back(change.key, store.get(change.key));
        if (change.value) {
            store.set(change.key, *change.value);
        } else {
            store.remove(change.key);
        }
    }

    auto saved = store.save();
    if (!saved) {
        // Undo in reverse order so a key changed twice ends at its first value.
        for (auto it = previous.rbegin(); it != previous.rend(); ++it) {
            if (it->second) {
                store.set(it->first, *it->second);
            } else {
                store.remove(it->first);
            }
        }
        return saved;
    }
    return {};
}

}  // namespace

core::Status write_settings(const fw::AppHandle& app, std::initializer_list<SettingsChange> changes) {
    std::lock_guard lock(writer_mutex());
    return write_settings_locked(app, changes);
}

recording::RecordingSettingsDto sanitize_recording_settings(recording::RecordingSettingsDto settings) {
    settings.countdown_seconds = std::min<std::uint32_t>(settings.countdown_seconds, 10);
    settings.share_domains = recording::normalize_share_domains(settings.share_domains);
    if (settings.recording_mode == recording::RecordingMode::Studio) {
        settings.recording_mode = recording::RecordingMode::Instant;
    }
    return settings;
}

core::Result<recording::RecordingSettingsDto> get_recording_settings(const fw::AppHandle& app) {
    auto store = open_settings_store(app);
    if (!store) return core::fail(std::move(store.error()));
    recording::RecordingSettingsDto settings;
    if (auto stored = (*store)->get(settings_key::recording_settings)) {
        // A value that does not read as settings gives the defaults; it stays
        // stored until the next update replaces it.
        if (auto parsed = recording::parse_recording_settings_value(*stored)) settings = std::move(*parsed);
    }
    settings = sanitize_recording_settings(std::move(settings));
    recording::store_share_domains(settings.share_scope, settings.share_domains);
    return settings;
}

core::Status update_recording_settings(const fw::AppHandle& app, recording::RecordingSettingsDto settings) {
    auto store = open_settings_store(app);
    if (!store) return core::fail(std::move(store.error()));
    settings = sanitize_recording_settings(std::move(settings));
    // The recorder gets the share setting only with a saved value, and under
    // the writer lock so that two updates cannot leave it with the older one.
    std::lock_guard lock(writer_mutex());
    auto written =
        write_settings_locked(app, {{std::string(settings_key::recording_settings), recording::to_json(settings)}});
    if (!written) return written;
    recording::store_share_domains(settings.share_scope, settings.share_domains);
    return {};
}

}  // namespace zolmi::shell
