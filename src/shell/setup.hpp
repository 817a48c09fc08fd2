#pragma once

// The setup step: runs once on the main thread when the event loop is ready
// and the declared windows exist. An error is fatal for the process.

#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::shell {

core::Status setup_app(platform::framework::AppHandle& app);

}  // namespace zolmi::shell
