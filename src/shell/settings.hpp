#pragma once

// How the program uses the settings store "settings.json": the key index,
// the two reader patterns, the writer pattern, the stored recording settings
// with their two command bodies, and the application settings page's reader
// and writers (camera look, dock, local report, recording controls).
//
// Every open returns the plug-in's one store object for the file, so a value
// written anywhere is read back at once everywhere, before the debounced
// automatic save has written the file.

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record_decoder.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/plugins/store.hpp"
#include "recording/recording_options.hpp"

namespace zolmi::shell {

namespace fw = platform::framework;

inline constexpr std::string_view kSettingsFile = "settings.json";

// Every key the shell reads or writes; the comment beside a key gives its
// default, which also names the reader pattern the key is read with.
namespace settings_key {
inline constexpr std::string_view show_in_dock = "show_in_dock";                        // true unless false
inline constexpr std::string_view show_recording_controls = "show_recording_controls";  // true unless false
inline constexpr std::string_view open_local_arec = "open_local_arec";                  // true unless false
inline constexpr std::string_view camera_touch_up_enabled = "camera_touch_up_enabled";  // default false
inline constexpr std::string_view camera_touch_up_strength = "camera_touch_up_strength";  // 0.5, clamped 0..1
inline constexpr std::string_view camera_auto_lighting = "camera_auto_lighting";        // default false
inline constexpr std::string_view recording_settings = "recording_settings";            // sanitised both ways
inline constexpr std::string_view hotkey = "hotkey";                                    // "Control+Alt+KeyR"
inline constexpr std::string_view hotkey_default_migration = "hotkey_default_migration";
inline constexpr std::string_view recorder_shortcut_prefix = "recorder_shortcut_";      // + action name
inline constexpr std::string_view annotation_color = "annotation_color";                // "#ff4d29"
inline constexpr std::string_view annotation_width = "annotation_width";                // 6, 2..14
inline constexpr std::string_view onboarding_completed = "onboarding_completed";        // strict
inline constexpr std::string_view onboarding_dismissed = "onboarding_dismissed";        // strict
inline constexpr std::string_view onboarding_resume = "onboarding_resume";              // strict
inline constexpr std::string_view whats_new_seen_version = "whats_new_seen_version";
inline constexpr std::string_view features_tried = "features_tried";
inline constexpr std::string_view webcam_mirrored = "webcam_mirrored";                  // true unless false
inline constexpr std::string_view persist_webcam_position = "persist_webcam_position";  // true unless false
inline constexpr std::string_view webcam_window_frames = "webcam_window_frames";
inline constexpr std::string_view screenshot_editor = "screenshot_editor";              // true unless false
}  // namespace settings_key

// The program's own files and folders in the application data folder, which
// the store plug-in refuses to open as a front end's store ("settings.json"
// is not among them: it is a store, and the front end may share it).
std::vector<std::string> program_data_entries();

// Opens the one store object of "settings.json" (in the app data folder).
core::Result<std::shared_ptr<fw::Store>> open_settings_store(const fw::AppHandle& app);

// True-unless-false: a store that cannot be opened, an absent key and a value
// that is not a JSON boolean all read as true.
bool read_true_unless_false(const fw::AppHandle& app, std::string_view key);

// Strict: true only for the JSON boolean true; everything else, and a store
// that cannot be opened, reads as false.
bool read_settings_flag(const fw::AppHandle& app, std::string_view key);

// "show_recording_controls", true unless stored false.
bool read_show_recording_controls(const fw::AppHandle& app);

// One change of the writer pattern: a value to set, or none to delete the key.
// Ordered, so a record is stored with its keys in their written order.
struct SettingsChange {
    std::string key;
    std::optional<core::json::OrderedValue> value;
};

// The writer pattern: open (failure: nothing changes), apply each change in
// order, save; writers take turns, so a rollback never undoes another's change. When the save fails, every changed key gets its previous value
// (or its absence) back in memory before the failure is reported, so memory
// and file never disagree about a change that was reported as failed.
core::Status write_settings(const fw::AppHandle& app, std::initializer_list<SettingsChange> changes);

// countdownSeconds at most 10; share domains normalised (at most 10);
// "studio" recording mode becomes "instant"; everything else unchanged.
recording::RecordingSettingsDto sanitize_recording_settings(recording::RecordingSettingsDto settings);

// The stored recording settings, sanitised (the defaults when absent or not
// readable; the stored value is left as it is). Also hands the share scope and
// domains to the recorder's process-wide share setting. Fails only when the
// store cannot be opened.
core::Result<recording::RecordingSettingsDto> get_recording_settings(const fw::AppHandle& app);

// Sanitises, stores the settings under "recording_settings" and saves, as a
// writer; only once the save succeeded does the recorder's share setting get
// the new scope and domains, so the recorder and the store always agree.
core::Status update_recording_settings(const fw::AppHandle& app, recording::RecordingSettingsDto settings);

// Reads the stored recording settings once at start-up, so the saved share
// scope and domains reach the recorder's share setting before the first
// recording; the settings themselves are dropped. Fails when the store
// cannot be opened.
core::Status load_recording_settings_at_setup(const fw::AppHandle& app);

// Touch-up and automatic lighting of the camera picture, as the front end
// sends and receives it. The strength is not limited here: it is clamped
// where it is stored and applied.
struct CameraLookDto {
    bool touch_up_enabled = false;
    double touch_up_strength = 0.5;
    bool auto_lighting = false;
    bool operator==(const CameraLookDto&) const = default;
};
// {"touchUpEnabled","touchUpStrength","autoLighting"}, all three required.
const core::json::Record<CameraLookDto>& camera_look_record();
core::json::OrderedValue to_json(const CameraLookDto& look);

// The answer of `get_app_settings`; the camera look stands flattened in it.
struct AppSettingsDto {
    bool show_in_dock = true;
    std::string hotkey;
    bool show_recording_controls = true;
    bool open_local_arec = true;
    CameraLookDto look;
    bool persist_webcam_position = true;
    bool screenshot_editor = true;
};
core::json::OrderedValue to_json(const AppSettingsDto& settings);

// Every value through its reader; a store that cannot be opened gives each
// reader's default. May write the migrated start/stop hotkey default.
AppSettingsDto get_app_settings(const fw::AppHandle& app);

// Stores the look (strength clamped to 0..1) as one writer; only once saved
// is it handed to the live camera effects and announced as
// "camera-look-changed". A failed save leaves memory as it was.
core::Status update_camera_look(const fw::AppHandle& app, CameraLookDto look);

// The stored camera look handed to the live camera effects (strength 0 with
// touch-up off).
void apply_stored_camera_look(const fw::AppHandle& app);

// One boolean each, as writers: a failed save answers the error and leaves
// memory as it was.
core::Status update_show_in_dock(const fw::AppHandle& app, bool enabled);
core::Status update_open_local_arec(const fw::AppHandle& app, bool enabled);
core::Status update_show_recording_controls(const fw::AppHandle& app, bool enabled);

}  // namespace zolmi::shell
