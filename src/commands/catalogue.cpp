/*
 * Holds the fixed table that ties each command name to the function serving it and to the way that
 * function is run, and finds a row by its name. The helper that builds a row goes with the
 * function's signature: in the sign-in, camera effects and capture source rows, synchronous
 * handlers take the call by reference, asynchronous tasks take it by value, and tasks without
 * arguments take the app handle and a responder. The table is constant and lives as long as the
 * program, so the span and the row pointers given out stay valid. A command without a row cannot
 * be found here.
 */
#include "commands/catalogue.hpp"

#include <array>
#include <string>
#include <unordered_map>

#include "commands/answers.hpp"
#include "commands/clipboard_commands.hpp"
#include "commands/local_commands.hpp"
#include "commands/overlay_commands.hpp"
#include "commands/recording_commands.hpp"
#include "commands/auth_commands.hpp"
#include "commands/capture_source_commands.hpp"
#include "commands/camera_effects_commands.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/device_commands.hpp"
#include "commands/project_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/shell_window_commands.hpp"
#include "commands/screenshot_commands.hpp"
#include "commands/shortcut_commands.hpp"
#include "commands/update_commands.hpp"
#include "commands/viewer_commands.hpp"
#include "commands/webview_errors.hpp"

namespace zolmi::commands {

// Reads neither arguments nor state, so none of the argument checks run and this body has no path
// that rejects the call. It gives a caller the plainest proof that a command gets through and is
// answered.
void ping(fw::Invoke& call) { answer_json(call.responder(), "pong"); }

namespace {

// Kept in the order of the front end's catalogue groups, names sorted within
// each group. Rows arrive with the bodies they serve.
constexpr auto kCatalogue = std::to_array<CommandEntry>({
    // Application shell
    synchronous("acknowledge_whats_new", handle_acknowledge_whats_new),
    synchronous("camera_preview_url", handle_camera_preview_url),
    synchronous("cancel_area_select", handle_cancel_area_select),
    inline_steps("clear_annotations", handle_clear_annotations),
    synchronous("complete_area_select", handle_complete_area_select),
    asynchronous("finish_onboarding", finish_onboarding_task),
    inline_steps("get_annotation_color", handle_get_annotation_color),
    inline_steps("get_annotation_width", handle_get_annotation_width),
    synchronous("get_app_settings", handle_get_app_settings),
    synchronous("get_cursor_trail_available", handle_get_cursor_trail_available),
    synchronous("get_cursor_trail_enabled", handle_get_cursor_trail_enabled),
    synchronous("get_login_item_status", handle_get_login_item_status),
    synchronous("get_recorder_shortcuts", handle_get_recorder_shortcuts),
    synchronous("get_recording_controls_hint", handle_get_recording_controls_hint),
    synchronous("get_recording_settings", handle_get_recording_settings),
    synchronous("get_recording_webcam_visible", handle_get_recording_webcam_visible),
    synchronous("get_webcam_bubble_state", handle_get_webcam_bubble_state),
    synchronous("get_whats_new_state", handle_get_whats_new_state),
    synchronous("hide_area_select", handle_hide_area_select),
    inline_steps("hide_notes_window", handle_hide_notes_window),
    synchronous("hide_source_highlight", handle_hide_source_highlight),
    asynchronous("hide_webcam_bubble", hide_webcam_bubble_task),
    synchronous("mark_feature_tried", handle_mark_feature_tried),
    synchronous("notes_window_visible", handle_notes_window_visible),
    asynchronous("offer_onboarding_window", offer_onboarding_window_task),
    synchronous("open_tray_settings", handle_open_tray_settings),
    synchronous("relaunch_app", handle_relaunch_app),
    asynchronous("relaunch_into_setup", relaunch_into_setup_task),
    inline_steps("set_annotation_color", handle_set_annotation_color),
    inline_steps("set_annotation_width", handle_set_annotation_width),
    synchronous("set_cursor_trail_enabled", handle_set_cursor_trail_enabled),
    synchronous("set_launch_at_login", handle_set_launch_at_login),
    synchronous("set_popover_height", handle_set_popover_height),
    synchronous("set_recorder_shortcut", handle_set_recorder_shortcut),
    synchronous("set_recording_controls_hint", handle_set_recording_controls_hint),
    synchronous("set_recording_controls_layout", handle_set_recording_controls_layout),
    synchronous("set_recording_controls_size", handle_set_recording_controls_size),
    synchronous("set_recording_hint_bounds", handle_set_recording_hint_bounds),
    synchronous("set_webcam_layout", handle_set_webcam_layout),
    synchronous("show_area_select", handle_show_area_select),
    asynchronous("show_notes_window", show_notes_window_task),
    asynchronous("show_onboarding_window", show_onboarding_window_task),
    synchronous("show_recorder_from_whats_new", handle_show_recorder_from_whats_new),
    synchronous("show_screenshot_panel", handle_show_screenshot_panel),
    synchronous("show_source_highlight", handle_show_source_highlight),
    asynchronous("show_webcam_bubble", show_webcam_bubble_task),
    asynchronous("show_whats_new_window", show_whats_new_window_task),
    synchronous("snooze_whats_new", handle_snooze_whats_new),
    asynchronous("toggle_notes_window", toggle_notes_window_task),
    asynchronous("toggle_recording_webcam", toggle_recording_webcam_task),
    synchronous("update_camera_look", handle_update_camera_look),
    synchronous("update_open_local_arec", handle_update_open_local_arec),
    synchronous("update_persist_webcam_position", handle_update_persist_webcam_position),
    synchronous("update_recording_settings", handle_update_recording_settings),
    synchronous("update_show_in_dock", handle_update_show_in_dock),
    synchronous("update_show_recording_controls", handle_update_show_recording_controls),
    synchronous("update_webcam_appearance", handle_update_webcam_appearance),
    // Recording engine
    recorder_control("cancel_recording", cancel_recording_task),
    synchronous("check_desktop_permissions", handle_check_desktop_permissions),
    synchronous("get_last_share_link", handle_get_last_share_link),
    synchronous("get_recording_state", handle_get_recording_state),
    recorder_control("pause_recording", pause_recording_task),
    asynchronous("probe_screen_capture", probe_screen_capture_task),
    synchronous("request_desktop_permission", handle_request_desktop_permission),
    recorder_control("resume_recording", resume_recording_task),
    synchronous("set_mic_muted", handle_set_mic_muted),
    synchronous("start_mic_monitor", handle_start_mic_monitor),
    recorder_start("start_recording", start_recording_task),
    synchronous("stop_mic_monitor", handle_stop_mic_monitor),
    recorder_control("stop_recording", stop_recording_task),
    // Capture sources
    synchronous("cancel_window_picker", handle_cancel_window_picker),
    synchronous("complete_window_picker", handle_complete_window_picker),
    synchronous("get_camera_effects", handle_get_camera_effects),
    synchronous("get_window_picker_snapshot", handle_get_window_picker_snapshot),
    synchronous("import_camera_background", handle_import_camera_background),
    asynchronous("pick_window_interactively", pick_window_interactively_task),
    synchronous("read_camera_background", handle_read_camera_background),
    synchronous("set_camera_effects", handle_set_camera_effects),
    // Command layer
    asynchronous("check_microphone_input", check_microphone_input_task),
    asynchronous("get_source_thumbnail", get_source_thumbnail_task),
    asynchronous_without_arguments("list_audio_input_devices", list_audio_input_devices_task),
    asynchronous_without_arguments("list_capture_sources", list_capture_sources_task),
    asynchronous_without_arguments("list_webcam_devices", list_webcam_devices_task),
    asynchronous("open_privacy_settings", open_privacy_settings_task),
    asynchronous("pick_window_at_click", pick_window_at_click_task),
    inline_steps("ping", ping),
    synchronous("report_webview_error", handle_report_webview_error),
    asynchronous_without_arguments("request_camera_permission", request_camera_permission_task),
    asynchronous("update_hotkey", update_hotkey_task),
    // Local recordings
    asynchronous("delete_local_recording", delete_local_recording_task),
    asynchronous("list_local_recordings", list_local_recordings_task),
    asynchronous_without_arguments("local_setup", local_setup_task),
    synchronous("open_local_recording", handle_open_local_recording),
    // Deliberately asynchronous: its documents are large (viewer_commands.hpp).
    asynchronous("read_local_recording", read_local_recording_task),
    asynchronous("retry_local_recording", retry_local_recording_task),
    synchronous("reveal_local_recording_file", handle_reveal_local_recording_file),
    synchronous("set_local_recording_kept", handle_set_local_recording_kept),
    synchronous("show_local_viewer", handle_show_local_viewer),
    // Service client: sign-in
    asynchronous("begin_sign_in", begin_sign_in_task),
    synchronous("get_auth_state", handle_get_auth_state),
    synchronous("sign_out", handle_sign_out),
    // Service client: updates and recovery
    asynchronous("check_for_updates", check_for_updates_task),
    asynchronous("discard_recoverable_recording", discard_recoverable_recording_task),
    synchronous("get_ready_update", handle_get_ready_update),
    asynchronous("install_update_and_relaunch", install_update_and_relaunch_task),
    asynchronous("list_recoverable_recordings", list_recoverable_recordings_task),
    asynchronous("restart_to_apply_update", restart_to_apply_update_task),
    asynchronous("retry_recoverable_recording", retry_recoverable_recording_task),
    asynchronous("stage_update_in_background", stage_update_in_background_task),
    // Screenshots
    asynchronous("capture_screenshot", capture_screenshot_task),
    asynchronous("close_screenshot_editor", close_screenshot_editor_task),
    asynchronous("discard_screenshot", discard_screenshot_task),
    asynchronous("finish_screenshot", finish_screenshot_task),
    synchronous("reveal_screenshot", handle_reveal_screenshot),
    synchronous("screenshot_editor_pending", handle_screenshot_editor_pending),
    asynchronous("screenshot_editor_source", screenshot_editor_source_task),
    synchronous("stage_screenshot_scene", handle_stage_screenshot_scene),
    synchronous("update_screenshot_editor", handle_update_screenshot_editor),
    // Editor projects
    asynchronous("analyze_native_studio_cleanup", analyze_native_studio_cleanup_task),
    synchronous("cursor_position", handle_cursor_position),
    asynchronous("export_native_studio_project", export_native_studio_project_task),
    synchronous("get_native_studio_backgrounds_dir", handle_get_native_studio_backgrounds_dir),
    asynchronous("get_native_studio_share_status", get_native_studio_share_status_task),
    asynchronous("get_studio_recording", get_studio_recording_task),
    asynchronous("list_native_studio_recordings", list_native_studio_recordings_task),
    asynchronous("open_editor", open_editor_task),
    asynchronous("save_native_studio_project", save_native_studio_project_task),
    asynchronous("save_webcam_sidecar", save_webcam_sidecar_task),
    asynchronous("share_native_studio_project", share_native_studio_project_task),
    // Screenshots and clipboard history
    asynchronous("clear_clipboard_history", clear_clipboard_history_task),
    asynchronous("clipboard_image", clipboard_image_task),
    asynchronous("clipboard_image_thumbnail", clipboard_image_thumbnail_task),
    asynchronous("copy_clipboard_entry", copy_clipboard_entry_task),
    asynchronous("delete_clipboard_entry", delete_clipboard_entry_task),
    asynchronous("edit_clipboard_entry", edit_clipboard_entry_task),
    asynchronous("get_clipboard_history", get_clipboard_history_task),
    inline_steps("get_clipboard_history_enabled", handle_get_clipboard_history_enabled),
    inline_steps("get_clipboard_key_clash", get_clipboard_key_clash),
    synchronous("hide_clipboard_history", handle_hide_clipboard_history),
    asynchronous("paste_clipboard_entry", paste_clipboard_entry_task),
    asynchronous("set_clipboard_entry_favorite", set_clipboard_entry_favorite_task),
    asynchronous("set_clipboard_history_enabled", set_clipboard_history_enabled_task),
});

}  // namespace

// A view of the table itself, in the order of its rows; nothing is copied, and the caller may keep
// the span for the life of the program. A walk over it sees every row, including one that the
// index in find_command would skip for a repeated name.
std::span<const CommandEntry> command_catalogue() { return kCatalogue; }

// Matches the whole name exactly, with case: "ping" gives its row, while "Ping" and "ping " give a
// null pointer. The caller must test for null, since an unknown name is not reported in any other
// way.
const CommandEntry* find_command(std::string_view name) {
    // Built on the first call and kept from then on. The language guarantees that a local static
    // is initialised once even when several threads arrive together, and afterwards the map is
    // only read, so lookups need no lock.
    static const auto index = [] {
        // The keys are views of the names in the static table and the values point to its rows, so
        // the map owns no text and no entries of its own.
        std::unordered_map<std::string_view, const CommandEntry*> out;
        // The loop variable has to be a reference: with a copy, the stored address would belong to
        // a variable that is gone after each turn. emplace keeps the first entry for a key, so of
        // two rows with the same name only the earlier one could be found.
        for (const CommandEntry& entry : kCatalogue) out.emplace(entry.name, &entry);
        return out;
    }();
    // The key type is a view, so the search builds no string, and the given name needs to live
    // only as long as this call.
    auto it = index.find(name);
    // The result is the address of the table row, so repeated lookups of one name give the same
    // pointer, and the caller must not free it.
    return it == index.end() ? nullptr : it->second;
}

}  // namespace zolmi::commands
