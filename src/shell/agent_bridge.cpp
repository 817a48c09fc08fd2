/*
 * Stands in for the bridge with calls that keep no state: starting logs one line and ending a
 * session does nothing.
 */
#include "shell/agent_bridge.hpp"

#include "core/log.hpp"

namespace zolmi::shell {

void start_agent_bridge(const platform::framework::AppHandle& app) {
    (void)app;
    core::log::info("zolmi_desktop_lib::agent_bridge",
                    "agent bridge: unsupported on this platform (needs a Unix domain socket)");
}

void end_agent_bridge_session(std::string_view recording_id) { (void)recording_id; }

}  // namespace zolmi::shell
