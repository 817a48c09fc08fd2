#include "shell/settings.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "capture/camera_effects.hpp"
#include "clipboard/clipboard_history.hpp"
#include "recording/intents.hpp"
#include "service/auth_state.hpp"
#include "shell/shortcut_text.hpp"
#include "shell/window_helpers.hpp"

namespace zolmi::shell {

std::vector<std::string> program_data_entries() {
    // Where an owner names its file or folder in a constant, the constant;
    // the others are written here as their owners spell them.
    return {
        "recordings",        // streamed and studio recordings with their companions
        "local-recordings",  // local recordings, one folder each
        std::string(service::kSessionFileName),
        std::string(service::kPendingFileName),
        clipboard::kHistoryFileName,
        clipboard::kImagesFolderName,
        "camera-effects.json",
        "camera-background.png",
        "Zolmi Screenshots",  // the screenshots' folder when there is no Pictures folder
    };
}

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

core::Status load_recording_settings_at_setup(const fw::AppHandle& app) {
    auto settings = get_recording_settings(app);
    if (!settings) return core::fail(std::move(settings.error()));
    return {};
}

const core::json::Record<CameraLookDto>& camera_look_record() {
    static const auto record =
        core::json::Record<CameraLookDto>("CameraLookDto")
            .field("touchUpEnabled", &CameraLookDto::touch_up_enabled, core::json::boolean(), core::json::required)
            .field("touchUpStrength", &CameraLookDto::touch_up_strength, core::json::number(), core::json::required)
            .field("autoLighting", &CameraLookDto::auto_lighting, core::json::boolean(), core::json::required);
    return record;
}

core::json::OrderedValue to_json(const CameraLookDto& look) { return camera_look_record().write(look); }

namespace {

// A number the front end can read: not finite becomes null.
core::json::OrderedValue finite_number(double value) {
    return std::isfinite(value) ? core::json::OrderedValue(value) : core::json::OrderedValue(nullptr);
}

CameraLookDto stored_camera_look(const fw::AppHandle& app) {
    const CameraLookSettings stored = load_camera_look_settings(app);
    return {stored.touch_up_enabled, stored.touch_up_strength, stored.auto_lighting};
}

void apply_camera_look(const CameraLookDto& look) {
    capture::set_camera_look(look.touch_up_enabled ? static_cast<float>(look.touch_up_strength) : 0.0f,
                             look.auto_lighting);
}

core::Status write_flag(const fw::AppHandle& app, std::string_view key, bool enabled) {
    return write_settings(app, {{std::string(key), core::json::OrderedValue(enabled)}});
}

}  // namespace

core::json::OrderedValue to_json(const AppSettingsDto& settings) {
    core::json::OrderedValue out = core::json::OrderedValue::object();
    out["showInDock"] = settings.show_in_dock;
    out["hotkey"] = settings.hotkey;
    out["showRecordingControls"] = settings.show_recording_controls;
    out["openLocalArec"] = settings.open_local_arec;
    out["touchUpEnabled"] = settings.look.touch_up_enabled;
    out["touchUpStrength"] = finite_number(settings.look.touch_up_strength);
    out["autoLighting"] = settings.look.auto_lighting;
    out["persistWebcamPosition"] = settings.persist_webcam_position;
    out["screenshotEditor"] = settings.screenshot_editor;
    return out;
}

AppSettingsDto get_app_settings(const fw::AppHandle& app) {
    AppSettingsDto settings;
    settings.show_in_dock = read_true_unless_false(app, settings_key::show_in_dock);
    settings.hotkey = start_stop_hotkey(app);
    settings.show_recording_controls = read_show_recording_controls(app);
    settings.open_local_arec = read_true_unless_false(app, settings_key::open_local_arec);
    settings.look = stored_camera_look(app);
    settings.persist_webcam_position = read_true_unless_false(app, settings_key::persist_webcam_position);
    settings.screenshot_editor = read_true_unless_false(app, settings_key::screenshot_editor);
    return settings;
}

core::Status update_camera_look(const fw::AppHandle& app, CameraLookDto look) {
    // A strength that is not a number at all keeps the default.
    look.touch_up_strength = std::isnan(look.touch_up_strength) ? 0.5 : std::clamp(look.touch_up_strength, 0.0, 1.0);
    auto written = write_settings(app, {{std::string(settings_key::camera_touch_up_enabled), look.touch_up_enabled},
                                        {std::string(settings_key::camera_touch_up_strength), look.touch_up_strength},
                                        {std::string(settings_key::camera_auto_lighting), look.auto_lighting}});
    if (!written) return written;
    apply_camera_look(look);
    (void)app.emit("camera-look-changed", to_json(look));  // a window that misses it reads the settings again
    return {};
}

void apply_stored_camera_look(const fw::AppHandle& app) { apply_camera_look(stored_camera_look(app)); }

core::Status update_show_in_dock(const fw::AppHandle& app, bool enabled) {
    // Stored and answered back only: no window or taskbar entry follows it here.
    return write_flag(app, settings_key::show_in_dock, enabled);
}

core::Status update_open_local_arec(const fw::AppHandle& app, bool enabled) {
    return write_flag(app, settings_key::open_local_arec, enabled);
}

core::Status update_show_recording_controls(const fw::AppHandle& app, bool enabled) {
    // The controls bar follows it the next time its visibility is decided.
    return write_flag(app, settings_key::show_recording_controls, enabled);
}

}  // namespace zolmi::shell
