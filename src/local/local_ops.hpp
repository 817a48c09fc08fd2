#pragma once

// One JSON entry point for the media work and the few system services of
// local recordings: "trash", "check", "frames", "duration", "background" and
// "foreground". Runs on the caller's thread.

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/desktop/desktop.hpp"

namespace zolmi::local {

// The answer is a generic object (keys sorted). Fails with "Unknown local
// operation: {}" for an `op` it does not know (case-sensitive). `clock`
// bounds the frame extraction's budget.
core::Result<core::json::Value> run_local_op(platform::desktop::Desktop& desktop, core::json::Value request,
                                             const core::Clock& clock = core::Clock::system());

}  // namespace zolmi::local
