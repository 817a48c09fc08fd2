#pragma once

// The daily install ping: once per UTC day (and once more after each
// completed sign-in) "/api/telemetry/install" hears that this installation
// is in use, "first_launch" until the service has accepted a ping.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::service {

inline constexpr std::string_view kInstallPingLogTarget = "zolmi_desktop_lib::install_ping";

// Whole days since 1970-01-01 UTC; 0 before then.
std::uint64_t unix_day(core::SystemTime time);

// Sends the ping when the stored day is not today (or when forced); stores
// today after a 2xx answer. Never fails towards its caller.
void send_install_ping(const platform::framework::AppHandle& app, bool forced,
                       const core::Clock& clock = core::Clock::system());
void send_forced_install_ping(const platform::framework::AppHandle& app);
// Pings at once, then an hour after each ping ends, until `stop` fires.
void run_install_ping_loop(platform::framework::AppHandle app, const core::CancelToken& stop = {},
                           const core::Clock& clock = core::Clock::system());

}  // namespace zolmi::service
