/*
 * Looks up a window by label and sets its Windows display affinity from the exclusion policy's
 * current answer, so it has to be called again whenever that answer may have changed.
 */
#include "shell/overlays.hpp"

#include "capture/capture_exclusion.hpp"
#include "core/log.hpp"
#include "platform/desktop/desktop.hpp"

namespace zolmi::shell {
namespace framework = platform::framework;
namespace {

constexpr std::string_view kOverlaysLogTarget = "zolmi_desktop_lib::capture_exclusion";

}  // namespace

void exclude_window_from_capture(const framework::AppHandle& app, std::string_view label) {
    auto window = app.get_window(label);
    if (!window) return;
    const std::uint64_t hwnd = window->hwnd();
    if (hwnd == 0) {
        core::log::debug(kOverlaysLogTarget, "no HWND; cannot exclude from capture", {{"label", label}});
        return;
    }
    // Decided again on every call, so a window excluded earlier is taken back
    // into captures once the policy turns exclusion off.
    auto reason = capture::capture_exclusion_policy(app).capture_exclusion_reason(hwnd);
    // The policy names a reason not to exclude, so having one selects `none` and an empty result
    // selects exclusion.
    const auto affinity = reason ? platform::desktop::DisplayAffinity::none
                                 : platform::desktop::DisplayAffinity::exclude_from_capture;
    auto set = app.desktop().set_display_affinity(hwnd, affinity);
    if (!set) {
        // 0 and 17 are the Win32 values WDA_NONE and WDA_EXCLUDEFROMCAPTURE.
        core::log::warn(kOverlaysLogTarget, fmt::format("SetWindowDisplayAffinity failed: {}", set.error().chain()),
                        {{"label", label}, {"affinity", reason ? 0 : 17}});
    }
}

}  // namespace zolmi::shell
