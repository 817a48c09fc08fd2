#pragma once

// The recorder's view of the subsystems around it, filled from the
// application's registered parts for one call.

#include "platform/framework/app.hpp"
#include "recording/recording_services.hpp"

namespace zolmi::commands {

recording::RecordingServices recording_services(const platform::framework::AppHandle& app);

}  // namespace zolmi::commands
