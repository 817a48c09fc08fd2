#pragma once

// The command bodies of the editor projects as the command table calls them.

#include "platform/framework/invoke.hpp"

namespace zolmi::projects {

// `cursor_position`: {"x", "y"} of the pointer in physical pixels, or null.
void handle_cursor_position(platform::framework::Invoke& call);

}  // namespace zolmi::projects
