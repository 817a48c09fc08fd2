/*
 * Builds the table that says which window labels may call which framework and plug-in commands.
 * Two label lists, each built once and then shared, feed capability_table(), which passes them
 * group by group to grant(); that helper turns a group and its short command names into full keys
 * and appends one grant to each. The table itself is built anew on each call and handed to the
 * caller. Commands are named one by one, without wildcards, so the front end can use a further
 * framework command only after it is added here.
 */
#include "app_context/capabilities.hpp"

#include <initializer_list>
#include <string_view>

namespace zolmi::app_context {

namespace framework = platform::framework;

const std::vector<std::string>& application_windows() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. An entry ending in "*" is a pattern, not a single label.
    static const std::vector<std::string> windows = {
        "area-select", "clipboard",         "countdown", "cursor-trail",   "editor", "main",
        "notes",       "onboarding",        "screenshot-editor", "share",  "source-highlight",
        "stop-controls", "viewer-*",        "webcam",    "webcam-controls", "whats-new",
    };
    return windows;
}

const std::vector<std::string>& event_windows() {
    static const std::vector<std::string> windows = [] {
        // Starting from a copy of the application list means a window added there gets the event
        // commands too, while the two labels added below stay out of the other groups.
        std::vector<std::string> list = application_windows();
        list.push_back("recording-hint");
        list.push_back("window-select-*");
        return list;
    }();
    return windows;
}

namespace {

void grant(framework::CapabilityTable& table, std::string_view group, std::initializer_list<std::string_view> commands,
           const std::vector<std::string>& windows) {
    for (std::string_view command : commands) {
        // Group "event" with command "emit" gives the key "plugin:event|emit". The group keeps
        // equal command names apart: "register_listener" is granted under both "app" and
        // "notification".
        std::string name = "plugin:";
        name.append(group).append("|").append(command);
        // Appends instead of assigning, so granting one command twice for different windows keeps
        // both grants.
        table[name].push_back(framework::Grant{true, windows});
    }
}

}  // namespace

framework::CapabilityTable capability_table() {
    const auto& all = application_windows();
    const std::vector<std::string> controls_only = {"stop-controls"};
    framework::CapabilityTable table;

    // Built-in groups of the framework.
    grant(table, "app",
          {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "framework_version"},
          all);
    // The one group that also reaches "recording-hint" and "window-select-*"; those windows get no
    // other command from this table.
    grant(table, "event", {"emit", "emit_to", "listen", "unlisten"}, event_windows());
    grant(table, "image", {"from_bytes", "from_path", "new", "rgba", "size"}, all);
    grant(table, "menu",
          {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
           "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
           "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
           "text"},
          all);
    grant(table, "path",
          {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}, all);
    grant(table, "resources", {"close"}, all);
    grant(table, "tray",
          {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
           "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
          all);
    grant(table, "webview",
          {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
          all);
    grant(table, "window",
          {"available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows", "hide",
           "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
           "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
           "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
           "outer_size", "primary_monitor", "scale_factor", "set_effects", "set_focus", "set_size", "show",
           "start_dragging", "theme", "title"},
          all);

    // Plug-ins.
    grant(table, "clipboard", {"read_text", "write_text"}, all);
    grant(table, "deep-link", {"get_current"}, all);
    grant(table, "dialog", {"message", "save"}, all);
    // Narrower than the other groups: just the "stop-controls" window may ask whether a shortcut
    // is registered.
    grant(table, "global-shortcut", {"is_registered"}, controls_only);
    grant(table, "notification",
          {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
           "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
           "register_listener", "remove_active", "request_permission", "show"},
          all);
    grant(table, "process", {"restart"}, all);
    grant(table, "shell", {"open"}, all);
    grant(table, "store",
          {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
           "set", "values"},
          all);
    grant(table, "updater", {"check", "download", "download_and_install", "install"}, all);
    return table;
}

}  // namespace zolmi::app_context
