#pragma once

// The front end's commands of the updater and of the recovery of unfinished
// recordings. The ones that wait (the update lock, a download, the
// recorder's start gate, a re-upload) hand the call to a thread of their
// own, so no pool worker waits on them.

#include "commands/dispatcher.hpp"

namespace zolmi::commands {

void check_for_updates_task(fw::Invoke call);
void stage_update_in_background_task(fw::Invoke call);
void handle_get_ready_update(fw::Invoke& call);
void install_update_and_relaunch_task(fw::Invoke call);
void restart_to_apply_update_task(fw::Invoke call);

void list_recoverable_recordings_task(fw::Invoke call);
void retry_recoverable_recording_task(fw::Invoke call);
void discard_recoverable_recording_task(fw::Invoke call);

}  // namespace zolmi::commands
