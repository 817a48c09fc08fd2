#pragma once

// What the clipboard history needs of the shell's recorder-shortcut table for
// its action "clipboard_history". The shell registers it as shared state
// (`app.manage(std::make_shared<ClipboardShortcuts>(...))`), filled with its
// table's operations; the history sits below the shell and reaches the table
// only through it. Without it the action has no shortcut: nothing is
// recorded and the history cannot be switched on.

#include <functional>
#include <mutex>

#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::clipboard {

struct ClipboardShortcuts {
    using App = const platform::framework::AppHandle&;
    // `action_owns_live_shortcut(app, "clipboard_history")`.
    std::function<bool(App)> owns_live_shortcut;
    // `effective_action_shortcut(app, "clipboard_history")` gives one.
    std::function<bool(App)> has_shortcut;
    // `register_action_shortcut` / `unregister_action_shortcut` for it.
    std::function<core::Status(App)> register_shortcut;
    std::function<void(App)> unregister_shortcut;
    // The table's writer lock, held by the switch from the registration
    // through the stored setting (empty: the table has none).
    std::function<std::unique_lock<std::mutex>(App)> lock_writers;
};

}  // namespace zolmi::clipboard
