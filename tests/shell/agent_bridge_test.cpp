/*
 * Starts the agent bridge on a built app and ends a session that was never opened, expecting the
 * two calls together to log just one info record, which says the platform is unsupported.
 */
#include "shell/agent_bridge.hpp"

#include <gtest/gtest.h>

#include "shell/log_capture.hpp"

namespace zolmi::shell {
namespace {

TEST(AgentBridgeTest, SaysItIsUnsupportedAndHoldsNoSession) {
    platform::framework::Builder builder;
    platform::framework::Context context;
    context.identifier = "com.zolmi.desktopapp";
    auto app = builder.build(std::move(context));
    ASSERT_TRUE(app);
    // Created after the build, so records logged while building do not count.
    test::LogCapture logs;
    start_agent_bridge(app->handle());
    end_agent_bridge_session("rec-1");
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, core::log::Level::info);
    EXPECT_EQ(records[0].target, "zolmi_desktop_lib::agent_bridge");
    EXPECT_EQ(records[0].message, "agent bridge: unsupported on this platform (needs a Unix domain socket)");
}

}  // namespace
}  // namespace zolmi::shell
