/*
 * Runs the history window from opening to handing the focus back. The shortcut first records in
 * ClipboardHistory where the user came from, either a window of this application or the outside
 * window in front, and only then places and shows the window. Dismissal takes those two records
 * and returns the focus by them, so paste has to look at them beforehand. Paste puts the entry on
 * the clipboard, dismisses, waits for the target to be in front and sends Ctrl+V. When only the
 * keystroke part fails, the user gets a notification and the outcome says not pasted, because the
 * entry is already on the clipboard.
 */
#include "clipboard/clipboard_window.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "clipboard/clipboard_writer.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/plugins/notification.hpp"

namespace zolmi::clipboard {

namespace desktop = platform::desktop;

namespace {

// The hook replaces the direct call, it does not add to it. A window handle of 0 is skipped, and a
// refused affinity is dropped, so neither stops the window from opening.
void keep_out_of_captures(const fw::AppHandle& app, const fw::Window& window, const ShellHooks& hooks) {
    if (hooks.exclude_window_from_capture) return hooks.exclude_window_from_capture(window.label());
    if (window.hwnd() != 0) (void)app.desktop().set_display_affinity(window.hwnd(), desktop::DisplayAffinity::exclude_from_capture);
}

// NaN goes first because std::clamp would hand it back unchanged, and converting it, or a value
// out of range, to an integer is undefined behaviour.
std::int32_t clamp_i32(double value) {
    if (std::isnan(value)) return 0;
    return static_cast<std::int32_t>(std::clamp(value, double(std::numeric_limits<std::int32_t>::min()),
                                                double(std::numeric_limits<std::int32_t>::max())));
}

// Negative sizes become 0. The upper bound is the largest 32-bit unsigned value, which a double
// holds exactly.
std::uint32_t clamp_u32(double value) {
    if (std::isnan(value)) return 0;
    return static_cast<std::uint32_t>(std::clamp(value, 0.0, 4294967295.0));
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

core::Result<fw::Window> open_clipboard_window(const fw::AppHandle& app, const ShellHooks& hooks) {
    // Built hidden, so that it can be kept out of captures here, and placed by the shortcut path,
    // before anything is seen on screen.
    auto built = fw::WindowBuilder(app, kClipboardWindow, "index.html#clipboard")
                     .title("Clipboard history")
                     .inner_size(1100, 680)
                     .visible(false)
                     .transparent(true)
                     .decorations(false)
                     .shadow(false)
                     .always_on_top(true)
                     .resizable(false)
                     .skip_taskbar(true)
                     .build();
    if (!built) return core::fail("open clipboard history: " + built.error().to_string());
    // Hides itself when it loses the focus; the slots stay for the next opening.
    built->on_window_event([](fw::Window& window, const fw::WindowEvent& event) {
        if (event.kind == fw::WindowEvent::Kind::Focused && !event.focused) (void)window.hide();
    });
    keep_out_of_captures(app, *built, hooks);
    return std::move(*built);
}

ClipboardPlacement clipboard_window_placement(double x, double y, double width, double height, double s) {
    // Divides by the scale to work in logical units, and multiplies by it again below. On a 1920 x
    // 1080 monitor at scale 1, 0.95 of the width is cut to 760, 64% gives 1228.8 and wins, so w is
    // 1229; h becomes 778 the same way. On a monitor 600 wide, 95% (570) beats 64% (384), so the
    // window still fits. The caps are 1500 and 940.
    const double w = std::round(std::min(std::max(std::min(0.95 * width / s, 760.0), 0.64 * width / s), 1500.0));
    const double h = std::round(std::min(std::max(std::min(0.9 * height / s, 520.0), 0.72 * height / s), 940.0));
    ClipboardPlacement out;
    out.x = clamp_i32(std::round(x + (width - w * s) * 0.5));
    // A third of the spare height goes above the window and two thirds below: (1080 - 778) / 3
    // gives y = 101 on a monitor at the origin. The monitor's own x and y are added, so the result
    // is in desktop coordinates and may be negative.
    out.y = clamp_i32(std::round(y + (height - h * s) / 3.0));
    out.width = clamp_u32(std::round(w * s));
    out.height = clamp_u32(std::round(h * s));
    return out;
}

void place_clipboard_window(const fw::AppHandle& app, const fw::Window& window) {
    std::optional<fw::Monitor> monitor;
    if (auto pointer = app.cursor_position()) {
        // The call can fail or succeed without a monitor, hence the two checks. Either way the
        // primary monitor is tried next, and centring is the last resort.
        if (auto under = app.monitor_from_point(pointer->x, pointer->y); under && *under) monitor = **under;
    }
    if (!monitor) {
        if (auto primary = app.primary_monitor(); primary && *primary) monitor = **primary;
    }
    if (!monitor) {
        (void)window.center();
        return;
    }
    const auto place = clipboard_window_placement(monitor->position.x, monitor->position.y, monitor->size.width,
                                                  monitor->size.height, monitor->scale_factor);
    // Position, size, then the position again: a size change on another
    // monitor's scale may move the window.
    (void)window.set_position(fw::PhysicalPosition{place.x, place.y});
    (void)window.set_size(fw::PhysicalSize{place.width, place.height});
    (void)window.set_position(fw::PhysicalPosition{place.x, place.y});
}

PasteTarget foreground_window_outside_app(const fw::AppHandle& app) {
    auto& desk = app.desktop();
    auto foreground = desk.foreground_window();
    if (!foreground) return {};
    auto window = desk.window(*foreground);
    // A window whose details cannot be read counts as not outside. The handle is returned all the
    // same, so callers must test `outside` before using it.
    const bool outside = window && window->process_id != desk.process_id();
    return {outside, foreground};
}

// True when the focus was handed back. Both slots are taken up front, so one opening is answered
// by one dismissal. A label whose window no longer exists leaves the result of the first step
// standing.
bool dismiss_clipboard_window(const fw::AppHandle& app, ClipboardHistory& history) {
    const PasteTarget target = history.take_paste_target();
    const std::optional<std::string> label = history.take_app_window();
    bool result = false;
    // Done while the clipboard window is still up: Windows lets the foreground process pass the
    // foreground on, whereas hiding first would let the system activate a window of its own
    // choice.
    if (target.outside && target.window) result = app.desktop().set_foreground_window(*target.window);
    if (auto window = app.get_window(kClipboardWindow)) (void)window->hide();
    if (label) {
        if (auto window = app.get_window(*label)) result = window->set_focus().has_value();
    }
    return result;
}

void notify_paste_failed(const fw::AppHandle& app) {
    // A notification that cannot be shown changes nothing for the user's item.
    if (auto notifications = app.try_state<fw::Notifications>()) {
        (void)notifications->show("Clipboard history", fmt::format("Copied. Zolmi couldn't paste it for you, so press {}.", "Ctrl+V"));
    }
}

core::Status copy_clipboard_entry(const fw::AppHandle& app, ClipboardHistory& history, std::uint64_t id) {
    // Copying comes before dismissal, so a failure leaves the window open and the recorded slots
    // untouched.
    if (auto put = put_entry_on_clipboard(app, history, id); !put) return put;
    (void)dismiss_clipboard_window(app, history);
    return {};
}

core::json::OrderedValue to_json(const PasteOutcome& outcome) {
    core::json::OrderedValue out = core::json::OrderedValue::object();
    out["pasted"] = outcome.pasted;
    return out;
}

core::Result<PasteOutcome> paste_clipboard_entry(const fw::AppHandle& app, ClipboardHistory& history, std::uint64_t id) {
    if (auto put = put_entry_on_clipboard(app, history, id); !put) return core::fail(std::move(put.error()));
    auto paste = [&app] {
        const bool sent = send_ctrl_v(app);
        if (!sent) notify_paste_failed(app);
        return sent;
    };
    // For a window of this application only the label is recorded, with no handle to compare with
    // the foreground, so a fixed pause takes the place of the polling below.
    if (history.app_window()) {
        if (!dismiss_clipboard_window(app, history)) {
            notify_paste_failed(app);
            return PasteOutcome{false};
        }
        sleep_ms(120);
        return PasteOutcome{paste()};
    }
    // Copied before the dismissal, which takes the slot.
    const PasteTarget target = history.paste_target();
    const bool ok = dismiss_clipboard_window(app, history);
    if (!ok || !target.outside || !target.window) {
        notify_paste_failed(app);
        return PasteOutcome{false};
    }
    auto& desk = app.desktop();
    // Polls for at most 50 x 20 ms, one second. The loop also ends when the tries run out, so the
    // test is repeated after it; without that, Ctrl+V could land in whichever program happens to
    // be in front.
    for (int i = 0; i < 50 && desk.foreground_window() != target.window; ++i) sleep_ms(20);
    if (desk.foreground_window() != target.window) {
        notify_paste_failed(app);
        return PasteOutcome{false};
    }
    sleep_ms(60);
    return PasteOutcome{paste()};
}

void hide_clipboard_history(const fw::AppHandle& app, ClipboardHistory& history) {
    (void)dismiss_clipboard_window(app, history);
}

core::Status open_clipboard_history_from_shortcut(const fw::AppHandle& app, const ShellHooks& hooks) {
    // One opening at a time: a second press waits, then toggles back.
    static std::mutex clipboard_shortcut_lock;
    std::lock_guard guard(clipboard_shortcut_lock);
    auto history = app.try_state<ClipboardHistory>();
    // With the history missing or switched off, the shortcut does nothing and reports success.
    if (!history || !history->enabled.load()) return {};
    auto existing = app.get_window(kClipboardWindow);
    if (existing) {
        auto visible = existing->is_visible();
        if (visible && *visible) {
            (void)dismiss_clipboard_window(app, *history);
            return {};
        }
    }
    // Has to be read before the clipboard window is shown, since afterwards the window in front
    // would be our own.
    const PasteTarget front = foreground_window_outside_app(app);
    std::optional<std::string> app_window;
    if (!front.outside) {
        for (const fw::Window& window : app.windows()) {
            if (window.label() == kClipboardWindow) continue;
            auto focused = window.is_focused();
            if (focused && *focused) {
                app_window = window.label();
                break;
            }
        }
    }
    // Both slots are overwritten at every opening. That clears what remains from an opening that
    // hid itself on losing the focus, and at most one of the two is filled.
    history->set_app_window(app_window);
    history->set_paste_target(front.outside ? front : PasteTarget{});
    auto run = [&]() -> core::Status {
        if (!existing) {
            auto opened = open_clipboard_window(app, hooks);
            if (!opened) return core::fail(std::move(opened.error()));
            existing = std::move(*opened);
        }
        // Expired entries go before the window is shown, and the front end is told only when
        // something was removed.
        if (prune_expired_clip_entries(*history, now_unix_ms())) {
            (void)app.emit_to(kClipboardWindow, "clipboard-history-changed", nullptr);
        }
        place_clipboard_window(app, *existing);
        // Repeated for a reused window too, before it becomes visible.
        keep_out_of_captures(app, *existing, hooks);
        if (auto shown = existing->show(); !shown) return shown;
        (void)existing->set_focus();
        (void)app.emit_to(kClipboardWindow, "clipboard-history-opened", nullptr);
        if (hooks.record_feature_tried) hooks.record_feature_tried("clipboard");
        return {};
    };
    // Turns a standard exception into a failed status, so the caller has one kind of failure to
    // handle.
    try {
        return run();
    } catch (const std::exception& e) {
        return core::fail(e.what());
    }
}

}  // namespace zolmi::clipboard
