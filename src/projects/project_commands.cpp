/*
 * Answers the pointer position command by resolving the call with the desktop's current reading.
 */
#include "projects/project_commands.hpp"

#include "platform/framework/app.hpp"
#include "projects/cursor_tracker.hpp"

namespace zolmi::projects {

void handle_cursor_position(platform::framework::Invoke& call) { call.resolve(cursor_position(call.app().desktop())); }

}  // namespace zolmi::projects
