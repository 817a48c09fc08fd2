#pragma once

// Synchronous handlers of the recorder panel's stored settings. The bodies
// are the shell's (shell/settings.hpp), which its setup step also runs; the
// handlers read the parameters and answer.

#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

// `app` injected; answers the sanitised RecordingSettingsDto or the store's
// error text.
void handle_get_recording_settings(platform::framework::Invoke& call);

// `app` injected, `settings` RecordingSettingsDto; answers null or the
// store's error text.
void handle_update_recording_settings(platform::framework::Invoke& call);

}  // namespace zolmi::commands
