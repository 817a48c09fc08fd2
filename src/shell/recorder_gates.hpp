#pragma once

// The recorder as the update install and the recovery of unfinished
// recordings see it: built from the registered recording controller, so the
// service client never reaches into the recording engine itself.

#include "core/error.hpp"
#include "platform/framework/app.hpp"
#include "service/recovery.hpp"
#include "service/updates.hpp"

namespace zolmi::shell {

service::RecorderGate update_recorder_gate(const platform::framework::AppHandle& app);
// Everything but the session and the upload (`current_access_token`,
// `clear_desktop_session`, `start_upload`), which the command layer adds
// from the recorder's wiring; the launch scan needs none of them.
service::RecoveryRecorder recovery_recorder(const platform::framework::AppHandle& app);

// True while the recorder is idle (the background update loops wait otherwise).
bool recorder_idle(const platform::framework::AppHandle& app);

// "restart_to_apply_update" and the tray's restart item: installs the staged
// update and restarts. Waits for the update lock and the recorder's start
// gate: call it on a thread of its own.
core::Status restart_to_apply_update(const platform::framework::AppHandle& app);

}  // namespace zolmi::shell
