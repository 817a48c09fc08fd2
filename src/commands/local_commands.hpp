#pragma once

// Handlers of the local-recording commands: they read the arguments, hand
// over to the bodies of the local store and answer.

#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

void list_local_recordings_task(platform::framework::Invoke call);
void local_setup_task(platform::framework::AppHandle app, platform::framework::Responder answer);
void delete_local_recording_task(platform::framework::Invoke call);
void retry_local_recording_task(platform::framework::Invoke call);
void handle_open_local_recording(platform::framework::Invoke& call);
void handle_set_local_recording_kept(platform::framework::Invoke& call);

}  // namespace zolmi::commands
