#pragma once

// The agent bridge lets outside agents attach to a recording over a Unix
// domain socket. Windows offers none to this program, so the bridge only says
// so at start and never holds a session.

#include <string_view>

#include "platform/framework/app.hpp"

namespace zolmi::shell {

// Logs that the bridge is unsupported here; called once by the setup step.
void start_agent_bridge(const platform::framework::AppHandle& app);

// Called when a recording stops or is cancelled; no session exists to end.
void end_agent_bridge_session(std::string_view recording_id);

}  // namespace zolmi::shell
