#pragma once

// Keeping the program's own windows (controls, hints, highlights) out of
// captures.

#include <string_view>

#include "platform/framework/app.hpp"

namespace zolmi::shell {

// Applies the capture-exclusion policy's current answer to the window: left
// out of captures, or (when the policy gives a reason) captured again. A
// window without a native handle is skipped; a failing call is logged.
void exclude_window_from_capture(const platform::framework::AppHandle& app, std::string_view label);

}  // namespace zolmi::shell
