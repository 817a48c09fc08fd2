#pragma once

// The shortcut commands: the recorder actions' list and change (bodies in
// shell/recorder_actions.hpp) and the change of the start/stop hotkey.

#include <string_view>

#include "core/error.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

// `app` injected; answers the seven RecorderShortcutDto rows.
void handle_get_recorder_shortcuts(platform::framework::Invoke& call);

// `app` injected, `action` and `hotkey` texts; answers null or the failure text.
void handle_set_recorder_shortcut(platform::framework::Invoke& call);

// `app` injected, `hotkey` text; answers null or the failure text.
void update_hotkey_task(platform::framework::Invoke call);

// Registers the new start/stop hotkey, stores it under "hotkey", and only
// then lets go of the one registered before (the fallback Control+Alt+KeyR
// included). A failure at any step leaves the hotkey that worked working
// and the stored text as it was.
core::Status update_hotkey(const platform::framework::AppHandle& app, std::string_view hotkey);

}  // namespace zolmi::commands
