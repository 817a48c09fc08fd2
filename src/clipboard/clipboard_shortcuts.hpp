#pragma once

// What the clipboard history needs of the shell's recorder-shortcut table for
// its action "clipboard_history". The shell registers one implementation as
// shared state (`app.manage<ClipboardShortcuts>(...)`); the history itself
// sits below the shell and reaches the table only through it. Without one
// registered, the action has no shortcut: nothing is recorded and the
// history cannot be switched on.

#include "core/error.hpp"

namespace zolmi::clipboard {

class ClipboardShortcuts {
public:
    virtual ~ClipboardShortcuts() = default;
    // `action_owns_live_shortcut("clipboard_history")`.
    virtual bool owns_live_shortcut() const = 0;
    // `effective_action_shortcut("clipboard_history")` gives a shortcut.
    virtual bool has_shortcut() const = 0;
    // `register_action_shortcut` / `unregister_action_shortcut`.
    virtual core::Status register_shortcut() const = 0;
    virtual void unregister_shortcut() const = 0;
};

}  // namespace zolmi::clipboard
