/*
 * Shows the selection overlay over a display and delivers its outcome exactly once per waiter.
 * Showing sizes, prepares and reveals the window; completing or cancelling hides it first and then
 * takes the reply channel from the process-wide waiter. Only when that slot is empty does the
 * outcome go to the main panel as an event. If hiding fails, a waiter still hears a cancellation
 * and the caller gets the error, so no screenshot is left blocked.
 */
#include "shell/area_select.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/log.hpp"
#include "shell/overlays.hpp"
#include "shell/source_highlight_window.hpp"
#include "shell/window_helpers.hpp"

namespace zolmi::shell {
namespace framework = platform::framework;
namespace {

constexpr std::string_view kAreaSelectLogTarget = "zolmi_desktop_lib::area_select";


// A waiting screenshot must not hang when the overlay cannot be hidden: it
// hears "cancelled" and the caller gets the hide error.
void release_waiter_as_cancelled() {
    if (auto reply = AreaSelectWaiter::process_wide().take()) (void)reply->send(std::nullopt);
}

}  // namespace

void AreaSelectWaiter::install(AreaSelectReply reply) {
    std::lock_guard lock(mutex_);
    reply_.emplace(std::move(reply));
}

std::optional<AreaSelectReply> AreaSelectWaiter::take() {
    std::lock_guard lock(mutex_);
    std::optional<AreaSelectReply> out;
    // The swap empties the slot under the lock, so when a cancel and a completion race, only one
    // of them gets the channel.
    out.swap(reply_);
    return out;
}

AreaSelectWaiter& AreaSelectWaiter::process_wide() {
    static AreaSelectWaiter waiter;
    return waiter;
}

core::Status show_area_select(const framework::AppHandle& app, const recording::SourceHighlightRectDto& rect,
                              recording::AreaSelectPurposeDto purpose) {
    core::log::info(kAreaSelectLogTarget, "area select overlay requested",
                    {{"rect", recording::display_text(rect)}, {"purpose", recording::spelling(purpose)}});
    if (rect.width < 2 || rect.height < 2) return core::fail("display rect too small");
    auto window = app.get_window(kAreaSelectLabel);
    if (!window) return core::fail("area select window missing");
    auto placed = set_window_bounds(*window, round_to_i32(rect.x), round_to_i32(rect.y), round_to_u32(rect.width),
                                    round_to_u32(rect.height));
    if (!placed) return with_error_prefix(placed, "area select placement: ");
    if (auto s = window->set_always_on_top(true); !s) return with_error_prefix(s, "area select always-on-top: ");
    // The overlay has to catch the mouse, or the drag would go to the windows beneath it.
    if (auto s = window->set_ignore_cursor_events(false); !s) return with_error_prefix(s, "area select cursor events: ");
    (void)app.emit_to(kAreaSelectLabel, "area-select-purpose", std::string(recording::spelling(purpose)));
    // Shown only after placement and after the purpose was sent. A failure from here on returns at
    // once and does not undo the earlier steps.
    if (auto s = window->show(); !s) return with_error_prefix(s, "area select show: ");
    if (auto s = window->set_focus(); !s) return with_error_prefix(s, "area select focus: ");
    exclude_window_from_capture(app, kAreaSelectLabel);
    return {};
}

core::Status hide_area_select(const framework::AppHandle& app) {
    core::log::info(kAreaSelectLogTarget, "area select overlay hidden");
    auto window = app.get_window(kAreaSelectLabel);
    // A missing window counts as hidden, so cancel and complete still go on to deliver their
    // outcome.
    if (!window) return {};
    return with_error_prefix(window->hide(), "area select hide: ");
}

core::Status cancel_area_select(const framework::AppHandle& app) {
    core::log::info(kAreaSelectLogTarget, "area select cancelled");
    if (auto hidden = hide_area_select(app); !hidden) {
        release_waiter_as_cancelled();
        return hidden;
    }
    if (auto reply = AreaSelectWaiter::process_wide().take()) {
        (void)reply->send(std::nullopt);  // a receiver already gone has nothing to hear
        return {};
    }
    return with_error_prefix(app.emit_to("main", "area-select-cancelled", nullptr), "area select cancelled event: ");
}

core::Status complete_area_select(const framework::AppHandle& app, const recording::SourceHighlightRectDto& rect) {
    core::log::info(kAreaSelectLogTarget, "area select completed", {{"rect", recording::display_text(rect)}});
    // A refused rectangle leaves the overlay up and the waiter installed, so a later selection can
    // still answer it.
    if (rect.width < 2 || rect.height < 2) return core::fail("selected area too small");
    double scale = 1;
    if (auto window = app.get_window(kAreaSelectLabel)) {
        auto s = window->scale_factor();
        // A scale that is missing, not finite or not positive leaves the factor at 1.
        if (s && std::isfinite(*s) && *s > 0) scale = *s;
    }
    // At scale 1.5, a selection at 100,50 of 200x120 becomes 150,75 of 300x180. The result stays
    // relative to the overlay; no display origin is added.
    const recording::SourceHighlightRectDto physical{std::round(rect.x * scale), std::round(rect.y * scale),
                                                      std::round(rect.width * scale), std::round(rect.height * scale)};
    // The overlay is hidden before the rectangle is handed over, because the receiver may start
    // grabbing the screen as soon as it has it.
    if (auto hidden = hide_area_select(app); !hidden) {
        release_waiter_as_cancelled();
        return hidden;
    }
    if (auto reply = AreaSelectWaiter::process_wide().take()) {
        (void)reply->send(physical);
        return {};
    }
    return with_error_prefix(app.emit_to("main", "area-select-done", recording::to_json(physical)), "area select done event: ");
}

}  // namespace zolmi::shell
