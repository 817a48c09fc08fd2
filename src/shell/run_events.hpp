#pragma once

// The handlers the program gives the framework for its whole life: the
// run-event handler with its quit guard, and the second-launch callback.

#include <optional>
#include <string>
#include <vector>

#include "platform/framework/app.hpp"
#include "service/telemetry_event.hpp"

namespace zolmi::shell {

void on_run_event(platform::framework::AppHandle& app, platform::framework::RunEvent& event);

// True when this exit request is to be held back: the first one (per process)
// that arrives while a capture, a stop or an upload is in progress. It then
// reports the abandoned recording and exits by itself.
bool hold_quit_during_capture(const platform::framework::AppHandle& app, std::optional<int> exit_code);

// Sends the report (at most 1.2 s) and asks the framework to exit with the
// code (0 when none).
void flush_abandon_telemetry_and_exit(const platform::framework::AppHandle& app, service::TelemetryEvent report,
                                      std::optional<int> exit_code);

void on_second_instance(platform::framework::AppHandle& app, const std::vector<std::string>& args);

// True when the onboarding window exists (it is brought forward unless a
// capture is active) or the launch is opening it, so the caller leaves the
// main panel alone.
bool show_onboarding_if_open(const platform::framework::AppHandle& app);

}  // namespace zolmi::shell
