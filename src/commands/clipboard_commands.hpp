#pragma once

// Handlers of the clipboard history's commands: they read the arguments,
// hand over to the bodies of the clipboard library and answer.

#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

void get_clipboard_history_task(platform::framework::Invoke call);
void handle_get_clipboard_history_enabled(platform::framework::Invoke& call);
void set_clipboard_history_enabled_task(platform::framework::Invoke call);
void clear_clipboard_history_task(platform::framework::Invoke call);
void delete_clipboard_entry_task(platform::framework::Invoke call);
void edit_clipboard_entry_task(platform::framework::Invoke call);
void set_clipboard_entry_favorite_task(platform::framework::Invoke call);
void clipboard_image_task(platform::framework::Invoke call);
void clipboard_image_thumbnail_task(platform::framework::Invoke call);
void copy_clipboard_entry_task(platform::framework::Invoke call);
void paste_clipboard_entry_task(platform::framework::Invoke call);
void handle_hide_clipboard_history(platform::framework::Invoke& call);
void get_clipboard_key_clash(platform::framework::Invoke& call);

}  // namespace zolmi::commands
