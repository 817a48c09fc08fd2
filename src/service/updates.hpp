#pragma once

// Checking for, staging and installing an update of the program, over the
// updater plug-in. A staged package waits in the cache folder until the
// user restarts from the tray.

#include <string>

#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::service {

// Asks the update endpoint; a newer version is downloaded (its signature
// verified), kept in the registered UpdateReadyState and announced with
// "update-ready" ({"version"}). Nothing newer is a success. One check,
// download or install at a time.
core::Status check_and_stage_update(const platform::framework::AppHandle& app);

// Installs the staged update and restarts. Refuses, with a text for the
// user, while a recording is in progress, while an upload is finishing or
// when nothing is staged; the caller knows the recorder's state.
core::Status install_staged_update(const platform::framework::AppHandle& app, bool recording_in_progress,
                                   bool upload_finishing);

}  // namespace zolmi::service
