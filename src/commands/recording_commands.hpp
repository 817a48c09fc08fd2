#pragma once

// The commands of the recording engine: start, stop, cancel, pause, resume,
// mute, the screen-capture probe and the recorder's state and last link.

#include "platform/framework/invoke.hpp"
#include "recording/command_order.hpp"

namespace zolmi::commands {

namespace fw = platform::framework;

// The recorder's five, each with its place in the order of arrival
// (commands/dispatcher.hpp): they take effect in that order.
using Arrival = recording::RecorderCommandOrder::Arrival;
void start_recording_task(fw::Invoke call, Arrival arrival);
void stop_recording_task(fw::Invoke call, Arrival arrival);
void cancel_recording_task(fw::Invoke call, Arrival arrival);
void pause_recording_task(fw::Invoke call, Arrival arrival);
void resume_recording_task(fw::Invoke call, Arrival arrival);
void probe_screen_capture_task(fw::Invoke call);
void handle_set_mic_muted(fw::Invoke& call);
void handle_get_recording_state(fw::Invoke& call);
void handle_get_last_share_link(fw::Invoke& call);

}  // namespace zolmi::commands
