/*
 * Shows a small controls window over the webcam bubble while the pointer is on or near the bubble,
 * and hides it again once the pointer has left. A background thread sleeps, then has the main
 * thread run one tick, which reads both windows, the pointer and the mouse button and returns the
 * state for the next round. A tick that wants the controls on screen goes through the reveal step,
 * which places them before showing them. Moves of the bubble take a separate path that places them
 * again, unless the flag shared with the tick says the pointer is on them.
 */
#include "shell/webcam_controls.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/main_thread_exchange.hpp"
#include "projects/cursor_tracker.hpp"
#include "shell/overlays.hpp"
#include "shell/placement.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;
namespace {

constexpr std::string_view kControlsLogTarget = "zolmi_desktop_lib::webcam_controls";
constexpr std::string_view kBubble = "webcam";
constexpr std::string_view kControls = "webcam-controls";
constexpr double kControlsWidth = 132;
constexpr double kControlsHeight = 52;
// In logical pixels; the tick multiplies it by the bubble's scale, so at 1.5 the near zone reaches
// 27 physical pixels beyond the edges.
constexpr double kNearMargin = 18;
constexpr auto kHideDelay = std::chrono::milliseconds(900);
constexpr auto kFastPoll = std::chrono::milliseconds(50);
constexpr auto kSlowPoll = std::chrono::milliseconds(400);

std::atomic<bool>& hover_started() {
    static std::atomic<bool> started{false};
    return started;
}

std::atomic<bool>& pointer_over_controls() {
    static std::atomic<bool> over{false};
    return over;
}

// Edges count as inside, and `grow` widens the rectangle on all four sides: x 100 with width 200
// and grow 18 accepts 82 to 318.
bool pointer_inside(const RectF& r, double x, double y, double grow = 0) {
    return x >= r.x - grow && x <= r.x + r.width + grow && y >= r.y - grow && y <= r.y + r.height + grow;
}

void hide_if_visible(const fw::Window& window, bool visible) {
    if (visible) (void)window.hide();  // the next tick tries again
}

// The state belongs to this thread and goes into the closure by copy, so a tick that still runs
// after the wait timed out touches nothing here. A timeout keeps the old state and tries again.
void run_webcam_controls_hover(const fw::WeakAppHandle& weak) {
    HoverState state;
    for (;;) {
        std::this_thread::sleep_for(state.fast ? kFastPoll : kSlowPoll);
        // Upgraded for one round at a time, so the sleeping thread does not keep the application
        // alive.
        auto app = weak.upgrade();
        if (!app) break;
        auto next = fw::exchange_with_main_thread<HoverState>(
            *app, [state](const fw::AppHandle& on_main) { return webcam_controls_hover_tick(on_main, state); });
        if (next) {
            state = *next;
        } else if (next.error().kind != fw::ExchangeFailure::timed_out) {
            break;  // the event loop is going away
        }
    }
    // Cleared on the way out: a stale true would stop the controls from following the bubble, and
    // the second flag lets a later start launch a new thread.
    pointer_over_controls().store(false);
    hover_started().store(false);
}

}  // namespace

void start_webcam_controls_hover(const fw::AppHandle& app) {
    // Test and set in one step, so two callers at once cannot both start a thread.
    if (hover_started().exchange(true)) return;
    auto started = core::spawn_thread({.name = "webcam-controls-hover"},
                                      [weak = app.downgrade()] { run_webcam_controls_hover(weak); });
    if (!started) hover_started().store(false);
}

HoverState webcam_controls_hover_tick(const fw::AppHandle& app, const HoverState& previous,
                                      std::chrono::steady_clock::time_point now) {
    auto bubble = app.get_window(kBubble);
    auto controls = app.get_window(kControls);
    // Without both windows the state starts over, which also means the slow poll.
    if (!bubble || !controls) return HoverState{};
    const bool bubble_visible = bubble->is_visible().value_or(false);
    const bool controls_visible = controls->is_visible().value_or(false);

    // Stays true when the bubble is hidden or the pointer or the rectangle cannot be read, so
    // these cases count as the pointer being gone.
    bool away = true;
    bool over_bubble = false;
    bool over_controls = false;
    bool pressed = false;
    auto& desktop = app.desktop();
    if (bubble_visible) {
        auto pointer = desktop.cursor_position();
        auto bubble_rect = window_outer_rect(*bubble);
        if (pointer && bubble_rect) {
            const double scale = bubble->scale_factor().value_or(0);
            const double margin = scale > 0 ? kNearMargin * scale : kNearMargin;
            const double px = pointer->x;
            const double py = pointer->y;
            std::optional<RectF> controls_rect;
            if (controls_visible) controls_rect = window_outer_rect(*controls);
            // Tested before the bubble because the controls lie on top of it: a click on them must
            // not pass for a press on the bubble, which would hide them under the pointer.
            if (controls_rect && pointer_inside(*controls_rect, px, py)) {
                over_controls = true;
                away = false;
            } else if (pointer_inside(*bubble_rect, px, py)) {
                over_bubble = true;
                away = false;
            } else if (pointer_inside(*bubble_rect, px, py, margin) || (controls_rect && pointer_inside(*controls_rect, px, py, margin))) {
                away = false;
            }
            pressed = projects::primary_button_pressed(desktop);
        }
    }
    pointer_over_controls().store(over_controls);

    HoverState next;
    next.fast = bubble_visible;
    if (!bubble_visible) {
        hide_if_visible(*controls, controls_visible);
        return next;
    }
    // Once held, the drag goes on until the button is up, even when the pointer runs ahead of the
    // bubble and is outside it for a tick.
    if (pressed && (over_bubble || previous.held)) {
        hide_if_visible(*controls, controls_visible);
        next.held = true;
        return next;
    }
    if (!away) {
        // A failed reveal is only logged; the controls are still hidden at the next tick, which
        // tries again while the pointer stays near.
        if (!controls_visible) {
            if (auto revealed = reveal_webcam_controls(app); !revealed) {
                core::log::warn(kControlsLogTarget,
                                fmt::format("webcam controls reveal failed: {}", revealed.error().to_string()));
            }
        }
        next.last_near = now;
        return next;
    }
    // Last near at 10.00 s, the controls stay at 10.85 s and go at 10.90 s. Visible controls with
    // no recorded time are hidden at once.
    if (controls_visible && (!previous.last_near || now - *previous.last_near >= kHideDelay)) {
        (void)controls->hide();
        return next;
    }
    // The old time is carried on unchanged, so the delay counts from the last near moment and not
    // from this tick.
    next.last_near = previous.last_near;
    return next;
}

// Works in logical pixels of the bubble's scale. A bubble at physical x 300, 400 wide, at scale 2
// gives 150 + (200 - 132) / 2 = 184, set as physical 368.
core::Status place_webcam_controls(const fw::AppHandle& app) {
    auto bubble = app.get_window(kBubble);
    if (!bubble) return core::fail("webcam window missing");
    auto controls = app.get_window(kControls);
    if (!controls) return core::fail("webcam controls window missing");
    auto s = bubble->scale_factor();
    if (!s) return core::fail(fmt::format("webcam scale factor: {}", s.error().to_string()));
    auto position = bubble->outer_position();
    if (!position) return core::fail(fmt::format("webcam position: {}", position.error().to_string()));
    auto size = bubble->outer_size();
    if (!size) return core::fail(fmt::format("webcam size: {}", size.error().to_string()));
    double x = position->x / *s + (size->width / *s - kControlsWidth) / 2;
    double y = position->y / *s + (size->height / *s - kControlsHeight) / 2;
    auto monitor = bubble->current_monitor();
    if (!monitor) return core::fail(monitor.error().to_string());
    // With no monitor reported, the centred position is used without clamping.
    if (*monitor) {
        const auto& m = **monitor;
        const double left = m.work_area_position.x / *s;
        const double top = m.work_area_position.y / *s;
        const double right = left + m.work_area_size.width / *s;
        const double bottom = top + m.work_area_size.height / *s;
        // The inner max keeps the upper bound from falling below the lower one, which std::clamp
        // requires; a work area narrower than the controls puts them at its left edge.
        x = std::clamp(x, left, std::max(left, right - kControlsWidth));
        y = std::clamp(y, top, std::max(top, bottom - kControlsHeight));
    }
    // In the bubble's monitor's physical pixels: the controls may still sit
    // on a monitor of another scale.
    if (auto sized = controls->set_size(fw::to_physical(fw::LogicalSize{kControlsWidth, kControlsHeight}, *s)); !sized) {
        return core::fail(fmt::format("webcam controls size: {}", sized.error().to_string()));
    }
    if (auto moved = controls->set_position(fw::to_physical(fw::LogicalPosition{std::round(x), std::round(y)}, *s));
        !moved) {
        return core::fail(fmt::format("webcam controls position: {}", moved.error().to_string()));
    }
    return {};
}

// Showing comes last, so the window appears already in place, clickable, on top and excluded from
// capture. The first step that fails ends the call with the window not shown by it.
core::Status reveal_webcam_controls(const fw::AppHandle& app) {
    auto controls = app.get_window(kControls);
    if (!controls) return core::fail("webcam controls window missing");
    if (auto placed = place_webcam_controls(app); !placed) return placed;
    if (auto focusable = controls->set_focusable(false); !focusable) {
        return core::fail(fmt::format("webcam controls focusable: {}", focusable.error().to_string()));
    }
    if (auto input = controls->set_ignore_cursor_events(false); !input) {
        return core::fail(fmt::format("webcam controls cursor events: {}", input.error().to_string()));
    }
    if (auto top = controls->set_always_on_top(true); !top) {
        return core::fail(fmt::format("webcam controls always-on-top: {}", top.error().to_string()));
    }
    exclude_window_from_capture(app, kControls);
    if (auto shown = controls->show(); !shown) {
        return core::fail(fmt::format("show webcam controls: {}", shown.error().to_string()));
    }
    return {};
}

core::Status follow_webcam_with_controls(const fw::AppHandle& app) {
    if (pointer_over_controls().load()) return {};  // the controls stay under the pointer
    auto controls = app.get_window(kControls);
    if (!controls || !controls->is_visible().value_or(false)) return {};
    return place_webcam_controls(app);
}

}  // namespace zolmi::shell
