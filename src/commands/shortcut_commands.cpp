#include "commands/shortcut_commands.hpp"

#include <optional>
#include <string>

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "shell/recorder_actions.hpp"
#include "shell/settings.hpp"
#include "shell/shortcut_handler.hpp"
#include "shell/shortcut_text.hpp"

namespace zolmi::commands {

void handle_get_recorder_shortcuts(fw::Invoke& call) {
    answer_value(call, shell::get_recorder_shortcuts(injected_app(call)));
}

void handle_set_recorder_shortcut(fw::Invoke& call) {
    fw::AppHandle app = injected_app(call);
    auto action = read_arg(call, "action", args::text());
    if (!action) return reject(call, action.error());
    auto hotkey = read_arg(call, "hotkey", args::text());
    if (!hotkey) return reject(call, hotkey.error());
    answer(call, shell::set_recorder_shortcut(app, *action, *hotkey));
}

void update_hotkey_task(fw::Invoke call) {
    fw::AppHandle app = injected_app(call);
    auto hotkey = read_arg(call, "hotkey", args::text());
    if (!hotkey) return reject(call, hotkey.error());
    answer(call, update_hotkey(app, *hotkey));
}

core::Status update_hotkey(const fw::AppHandle& app, std::string_view hotkey) {
    const std::string text(hotkey);
    auto wanted = shell::parse_hotkey(text);
    if (!wanted) return core::fail("invalid hotkey: " + text);

    auto writers = shell::lock_shortcut_writers(app);
    if (shell::hotkey_used_by_action(app, *wanted)) return core::fail("This shortcut is used by a recording control");
    auto store = shell::open_settings_store(app);
    if (!store) return core::fail(std::move(store.error()));
    std::string old_text(shell::kDefaultStartStopHotkey);
    if (auto stored = (*store)->get(shell::settings_key::hotkey); stored && stored->is_string()) {
        old_text = stored->get<std::string>();
    }
    // What is registered now, which after a stored text that did not parse
    // is the fallback: that and nothing else is let go after the change.
    const auto registered = shell::registered_start_stop_shortcut(app);
    const bool live = registered && *registered == *wanted && shell::global_shortcut_registered(app, *wanted);

    if (live && shell::parse_hotkey(old_text) == wanted) {
        // The same hotkey (perhaps spelt differently): nothing to store.
        shell::register_recorder_shortcuts(app, text);
        return {};
    }
    if (!live) {
        if (auto taken = shell::register_global_shortcut(app, *wanted); !taken) {
            return core::fail("failed to register shortcut: " + taken.error().to_string());
        }
    }
    // A failed save puts the old text back in memory; the new registration
    // is let go and the old one was never touched.
    if (auto written = shell::write_settings(app, {{std::string(shell::settings_key::hotkey), core::json::OrderedValue(text)}});
        !written) {
        if (!live) (void)shell::unregister_global_shortcut(app, *wanted);
        return written;
    }
    if (registered && *registered != *wanted) (void)shell::unregister_global_shortcut(app, *registered);
    shell::remember_start_stop_registration(app, *wanted);
    shell::register_recorder_shortcuts(app, text);
    return {};
}

}  // namespace zolmi::commands
