#pragma once

// The commands of the recording engine: start, stop, cancel, pause, resume,
// mute, the screen-capture probe and the recorder's state and last link.

#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

namespace fw = platform::framework;

void start_recording_task(fw::Invoke call);
void stop_recording_task(fw::Invoke call);
void cancel_recording_task(fw::Invoke call);
void probe_screen_capture_task(fw::Invoke call);
void handle_pause_recording(fw::Invoke& call);
void handle_resume_recording(fw::Invoke& call);
void handle_set_mic_muted(fw::Invoke& call);
void handle_get_recording_state(fw::Invoke& call);
void handle_get_last_share_link(fw::Invoke& call);

}  // namespace zolmi::commands
