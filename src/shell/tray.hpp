#pragma once

// The one tray icon: its menu for the recorder's phase, the sign-in state
// and a staged update; the tooltip, icon and title kept in step with the
// recorder; and the listeners that rebuild the menu when one of those
// changes. What the items and icon clicks do is tray_actions.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/framework/app.hpp"
#include "recording/recording_state.hpp"

namespace zolmi::shell {

inline constexpr std::string_view kTrayId = "zolmi-tray";

// The recorder state the tray last received; the click handler reads its
// phase under the lock.
struct LastTrayState {
    std::mutex mutex;
    recording::RecordingStateDto state;
};

// 18 x 18 RGBA: an opaque orange-red disc of radius 7 on a transparent ground.
platform::framework::Image recording_dot_icon();

// "mm:ss", minutes not capped.
std::string format_elapsed(std::uint64_t elapsed_ms);
std::string tray_tooltip(const recording::RecordingStateDto& state);
std::optional<std::string> local_stage_label(std::string_view stage);

core::Result<platform::framework::Menu> build_tray_menu(const platform::framework::AppHandle& app,
                                                        const recording::RecordingStateDto& state, bool signed_in);

// Signed in means the registered AuthState gives a fresh token.
bool tray_signed_in(const platform::framework::AppHandle& app);

// Builds the icon, its handlers and the four listeners; only an error of the
// initial menu or of the tray itself is returned.
core::Status setup_tray(const platform::framework::AppHandle& app);

}  // namespace zolmi::shell
