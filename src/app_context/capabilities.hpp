#pragma once

// Which windows may call which of the framework's built-in and plug-in
// commands. The framework checks every such call against the table: it is
// admitted when a grant for local pages (the app's own front end) has a window
// pattern matching the caller's label, else refused with
// "Command {} not allowed by ACL". The program's own commands are not in the
// table; every window may call them.

#include <string>
#include <vector>

#include "platform/framework/context.hpp"

namespace zolmi::app_context {

// The sixteen labels (and "viewer-*") of the application's windows.
const std::vector<std::string>& application_windows();
// The application windows, then "recording-hint" and "window-select-*".
const std::vector<std::string>& event_windows();

// Full command name ("plugin:<group>|<command>") to its grants: 138 commands.
platform::framework::CapabilityTable capability_table();

}  // namespace zolmi::app_context
