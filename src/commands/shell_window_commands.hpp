#pragma once

// The main panel's and the notes window's commands; the bodies are the
// shell's (shell/main_panel.hpp, shell/notes_window.hpp).

#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

// `height` number; answers the applied height or the error text.
void handle_set_popover_height(platform::framework::Invoke& call);
void toggle_notes_window_task(platform::framework::Invoke call);
// `focus` optional boolean (absent or null: focus).
void show_notes_window_task(platform::framework::Invoke call);
void handle_hide_notes_window(platform::framework::Invoke& call);
void handle_notes_window_visible(platform::framework::Invoke& call);

}  // namespace zolmi::commands
