#pragma once

// The setup flow's window ("onboarding"): when it opens at launch and on
// request, the three flags it keeps in "settings.json" (completed, dismissed,
// resume) and three for the run, the close handler, finishing the flow, and
// restarting the application straight into it.

#include <string_view>

#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::shell {

inline constexpr std::string_view kOnboardingLabel = "onboarding";

// Settings writes of the flow: a flag is set by writing true and cleared by
// removing the key. A failed save puts the previous value back in memory and
// fails with the save's error; a flag already in place writes nothing.
core::Status set_settings_flag(const platform::framework::AppHandle& app, std::string_view key);
core::Status clear_settings_key(const platform::framework::AppHandle& app, std::string_view key);

// Launch step: true when it has started opening the setup window (the resume
// flag was set, or the flow is not completed); the main panel then stays
// hidden. A completed flow clears a left-over dismissal and gives false.
bool start_onboarding_at_setup(const platform::framework::AppHandle& app);

// True from the launch step's decision to open the window until the opening
// task has ended.
bool onboarding_opening(const platform::framework::AppHandle& app);

// Creates the setup window or brings the existing one forward, then records
// that it is open (dismissal cleared, resume set).
core::Status open_onboarding_window(const platform::framework::AppHandle& app);

// `offer_onboarding_window`: false, doing nothing, when the user dismissed
// the flow (stored or in this run) or the window exists; else opens it.
core::Result<bool> offer_onboarding_window(const platform::framework::AppHandle& app);

// Stores the completion and clears the two other flags ("Zolmi couldn't save
// that setup is done: {}" when the completion cannot be saved), tells every
// window, and closes the setup window (the close shows the main panel).
core::Status finish_onboarding(const platform::framework::AppHandle& app);

// Restarts the application only while no recording runs and no upload is
// finishing ("A recording is in progress. Stop it before restarting." /
// "An upload is still finishing. Try again in a moment."). An accepted
// restart keeps the recorder's start gate until the process ends. Never
// waits: a start holding the gate counts as a recording in progress.
core::Status restart_when_recorder_idle(const platform::framework::AppHandle& app);

// The same, after asking the next launch to open the setup window; waits for
// a start holding the gate to pass its check first (run it as a task).
core::Status relaunch_into_setup(const platform::framework::AppHandle& app);

}  // namespace zolmi::shell
