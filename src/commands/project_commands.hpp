#pragma once

// Handlers of the editor projects' commands: arguments in, the body of
// src/projects/ run, the answer out.

#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

// `cursor_position`: {"x", "y"} of the pointer in physical pixels, or null.
void handle_cursor_position(platform::framework::Invoke& call);

// `get_studio_recording` {publicId?}: the studio record, or null.
void get_studio_recording_task(platform::framework::Invoke call);

}  // namespace zolmi::commands
