#include "shell/cursor_trail.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/thread.hpp"
#include "platform/desktop/desktop.hpp"
#include "projects/cursor_tracker.hpp"
#include "shell/settings.hpp"
#include "shell/whats_new.hpp"
#include "shell/window_helpers.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;
namespace {

constexpr std::string_view kCursorTrailLogTarget = "zolmi_desktop_lib::cursor_trail";
constexpr std::string_view kTrailLabel = "cursor-trail";

struct CursorTrailSession {
    std::shared_ptr<std::atomic<bool>> stop;
    core::Task<void> thread;
};

// The running overlay. Held while a stop joins the thread; the loop never
// takes it, so the join cannot deadlock.
struct CursorTrailSlot {
    std::mutex mutex;
    std::optional<CursorTrailSession> session;
};

CursorTrailSlot& cursor_trail_slot() {
    static CursorTrailSlot slot;
    return slot;
}

core::json::OrderedValue trail_point(double x, double y) {
    core::json::OrderedValue out;
    out["x"] = x;
    out["y"] = y;
    out["visible"] = true;
    return out;
}

// The release of the gesture: whole zeros, as the page expects them.
core::json::OrderedValue trail_release_point() {
    core::json::OrderedValue out;
    out["x"] = 0;
    out["y"] = 0;
    out["visible"] = false;
    return out;
}

// Who switched annotation mode on: the flare gesture (its Control release
// switches it off again) or the person (only the person switches it off).
// Lock order: this mutex, then the desktop's own, never the other way.
struct ModeOwner {
    std::mutex mutex;
    bool flare_owns = false;
};

ModeOwner& mode_owner() {
    static ModeOwner owner;
    return owner;
}

// The flare switches the mode on only when it is off; true when it did.
bool flare_takes_mode(platform::desktop::Desktop& desktop) {
    auto& owner = mode_owner();
    std::lock_guard lock(owner.mutex);
    if (desktop.annotation_mode_active()) return false;
    desktop.set_annotation_mode_active(true);
    owner.flare_owns = true;
    return true;
}

// The end of a flare switches off only a mode the flare switched on.
bool flare_returns_mode(platform::desktop::Desktop& desktop) {
    auto& owner = mode_owner();
    std::lock_guard lock(owner.mutex);
    if (!owner.flare_owns) return false;
    owner.flare_owns = false;
    desktop.set_annotation_mode_active(false);
    return true;
}

// The person's switch (and every start, stop and Escape): the mode is theirs.
void set_owned_mode(platform::desktop::Desktop& desktop, bool on) {
    auto& owner = mode_owner();
    std::lock_guard lock(owner.mutex);
    owner.flare_owns = false;
    desktop.set_annotation_mode_active(on);
}

bool person_owns_mode(const platform::desktop::Desktop& desktop) {
    auto& owner = mode_owner();
    std::lock_guard lock(owner.mutex);
    return desktop.annotation_mode_active() && !owner.flare_owns;
}

// Presses of the program's shortcuts that carry Control. A Control press
// during which this count moves belongs to a shortcut, not to a flare.
std::atomic<std::uint64_t>& shortcut_control_presses() {
    static std::atomic<std::uint64_t> presses{0};
    return presses;
}

// Control held alone this long (ticks of 16 ms) before the flare shows: the
// other keys of a shortcut come within it, so a shortcut's own Control draws
// nothing. The points of the wait are drawn when the flare shows.
constexpr std::uint32_t kFlareDelayTicks = 12;

struct FlareState {
    bool shown = false;
    std::uint32_t held_ticks = 0;
    std::vector<std::pair<double, double>> waiting;  // points of the delay, in overlay units
};

void end_flare(const fw::AppHandle& app, FlareState& flare) {
    if (flare.shown) {
        if (flare_returns_mode(app.desktop())) (void)app.emit("annotation-mode", false);
        (void)app.emit_to(kTrailLabel, "cursor-trail-point", trail_release_point());
    }
    flare = FlareState{};
}

void cursor_trail_loop(const fw::WeakAppHandle& weak, const std::atomic<bool>& stop, double left, double top,
                       double scale) {
    FlareState flare;
    // The shortcut count when Control was last seen up.
    std::uint64_t presses_while_up = shortcut_control_presses().load();
    std::uint64_t ticks = 0;
    for (;;) {
        // The loop must not keep an ended application alive.
        auto strong = weak.upgrade();
        if (!strong) return;
        const fw::AppHandle& app = *strong;
        auto& desktop = app.desktop();
        if (desktop.annotation_mode_active() && projects::escape_pressed(desktop)) {
            set_owned_mode(desktop, false);
            if (auto window = app.get_window(kTrailLabel)) (void)window->set_ignore_cursor_events(true);
            (void)app.emit("annotation-mode", false);
        }
        // Read before the keys, so a shortcut pressed after this read is
        // never mistaken for one that came while Control was up.
        const std::uint64_t presses = shortcut_control_presses().load();
        const bool held = projects::control_held(desktop);
        bool flare_began = false;
        if (!held) {
            end_flare(app, flare);
            presses_while_up = presses;
        } else if (shortcut_control_presses().load() != presses_while_up) {
            end_flare(app, flare);  // a shortcut's Control: nothing more is drawn
        } else {
            std::optional<std::pair<double, double>> point;
            if (auto at = desktop.cursor_position()) point = std::pair{(at->x - left) / scale, (at->y - top) / scale};
            if (!flare.shown) {
                ++flare.held_ticks;
                if (point) flare.waiting.push_back(*point);
                if (flare.held_ticks >= kFlareDelayTicks) {
                    flare.shown = flare_began = true;
                    (void)record_feature_tried(app, "flare");
                    if (flare_takes_mode(desktop)) (void)app.emit("annotation-mode", true);
                    for (const auto& [x, y] : flare.waiting) {
                        (void)app.emit_to(kTrailLabel, "cursor-trail-point", trail_point(x, y));
                    }
                    flare.waiting.clear();
                }
            } else if (point) {
                (void)app.emit_to(kTrailLabel, "cursor-trail-point", trail_point(point->first, point->second));
            }
        }
        // Re-raised as a flare begins and every 16th tick while it or
        // drawing is on, so other topmost windows do not cover them.
        if (flare.shown || desktop.annotation_mode_active()) {
            if (flare_began || ticks % 16 == 0) raise_overlay_windows(app);
            ++ticks;
        } else {
            ticks = 0;
        }
        strong.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
        if (stop.load()) return;
    }
}

// On the main thread. The overlay is left in captures on purpose: the trail
// and the drawings belong in the recording. `logical` is in units of the
// area's monitor, whose scale is `scale`; the window is placed in that
// monitor's physical pixels, wherever it sits now.
core::Status place_cursor_trail_window(const fw::AppHandle& app, const RectF& logical, double scale) {
    auto window = app.get_window(kTrailLabel);
    if (!window) return core::fail("cursor trail window missing");
    const double width = std::max(2.0, std::round(logical.width));
    const double height = std::max(2.0, std::round(logical.height));
    if (auto sized = window->set_size(fw::to_physical(fw::LogicalSize{width, height}, scale)); !sized) {
        return core::fail(fmt::format("cursor trail size: {}", sized.error().to_string()));
    }
    if (auto moved = window->set_position(
            fw::to_physical(fw::LogicalPosition{std::round(logical.x), std::round(logical.y)}, scale));
        !moved) {
        return core::fail(fmt::format("cursor trail position: {}", moved.error().to_string()));
    }
    if (auto focusable = window->set_focusable(false); !focusable) return focusable;
    if (auto through = window->set_ignore_cursor_events(true); !through) {
        return core::fail(fmt::format("cursor trail cursor events: {}", through.error().to_string()));
    }
    if (auto top = window->set_always_on_top(true); !top) {
        return core::fail(fmt::format("cursor trail always-on-top: {}", top.error().to_string()));
    }
    if (auto shown = window->show(); !shown) {
        return core::fail(fmt::format("cursor trail show: {}", shown.error().to_string()));
    }
    return {};
}

// Off the main thread only: the trail thread may be waiting for the main
// thread (a window call) while this join holds the slot.
void stop_cursor_trail_off_main(const fw::AppHandle& app) {
    {
        auto& slot = cursor_trail_slot();
        std::lock_guard lock(slot.mutex);
        if (auto session = std::exchange(slot.session, std::nullopt)) {
            set_owned_mode(app.desktop(), false);
            session->stop->store(true);
            if (!session->thread.join()) {
                core::log::warn(kCursorTrailLogTarget, "cursor trail thread panicked while stopping");
            }
        }
    }
    (void)app.emit("annotation-mode", false);
    (void)app.emit_to(kTrailLabel, "annotation-clear", nullptr);
    // Click-through again before hiding, so a hidden overlay never takes the mouse.
    (void)queue_on_main_thread(app, [](const fw::AppHandle& on_main) {
        if (auto window = on_main.get_window(kTrailLabel)) {
            (void)window->set_ignore_cursor_events(true);
            (void)window->hide();
        }
    });
}

bool is_palette_colour(std::string_view color) {
    return std::find(kAnnotationPalette.begin(), kAnnotationPalette.end(), color) != kAnnotationPalette.end();
}

bool is_pen_width(double width) { return std::isfinite(width) && width >= 2 && width <= 14; }

}  // namespace

void stop_cursor_trail(const fw::AppHandle& app) {
    if (!app.is_main_thread()) return stop_cursor_trail_off_main(app);
    // The stop runs on without the main thread waiting for it.
    (void)core::spawn_blocking([app] { stop_cursor_trail_off_main(app); });
}

core::Status start_cursor_trail(const fw::AppHandle& app, const RectF& area) {
    if (area.width < 2 || area.height < 2) return {};
    stop_cursor_trail(app);
    set_owned_mode(app.desktop(), false);
    double scale = 1;
    if (app.get_window(kTrailLabel)) {
        scale = monitor_scale_at_point(app, area.x + area.width / 2, area.y + area.height / 2).value_or(1);
    }
    (void)app.emit_to(kTrailLabel, "annotation-clear", nullptr);
    (void)app.emit("annotation-mode", false);
    const RectF logical{area.x / scale, area.y / scale, area.width / scale, area.height / scale};
    auto placed = run_on_main_thread_with_reply(app, "show cursor trail", [logical, scale](const fw::AppHandle& on_main) {
        return place_cursor_trail_window(on_main, logical, scale);
    });
    if (!placed) return placed;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto thread = core::spawn_thread({.name = "zolmi-cursor-trail"}, [weak = app.downgrade(), stop, area, scale] {
        cursor_trail_loop(weak, *stop, area.x, area.y, scale);
    });
    if (!thread) return core::fail(fmt::format("cursor trail thread: {}", thread.error().to_string()));
    auto& slot = cursor_trail_slot();
    std::lock_guard lock(slot.mutex);
    slot.session.emplace(CursorTrailSession{std::move(stop), std::move(*thread)});
    return {};
}

bool cursor_trail_available() {
    auto& slot = cursor_trail_slot();
    std::lock_guard lock(slot.mutex);
    return slot.session.has_value();
}

bool annotation_mode_active(const fw::AppHandle& app) { return app.desktop().annotation_mode_active(); }

core::Status toggle_annotation_mode(const fw::AppHandle& app) {
    auto set = set_cursor_trail_enabled(app, !person_owns_mode(app.desktop()));
    if (!set) return core::fail(std::move(set.error()));
    return {};
}

void note_shortcut_control_press() { shortcut_control_presses().fetch_add(1); }

void dismiss_cursor_trail_window(const fw::AppHandle& app) {
    auto window = app.get_window(kTrailLabel);
    if (!window) return;
    // Nothing can be drawn on a hidden overlay, so drawing ends with it.
    auto& desktop = app.desktop();
    if (desktop.annotation_mode_active()) {
        set_owned_mode(desktop, false);
        (void)app.emit("annotation-mode", false);
    }
    (void)window->set_ignore_cursor_events(true);
    (void)window->hide();
}

core::Result<bool> set_cursor_trail_enabled(const fw::AppHandle& app, bool enabled) {
    if (enabled && !cursor_trail_available()) {
        set_owned_mode(app.desktop(), false);
        return false;
    }
    auto window = app.get_window(kTrailLabel);
    if (!window) return core::fail("Annotation window missing");
    if (auto through = window->set_ignore_cursor_events(!enabled); !through) {
        return core::fail(through.error().to_string());
    }
    if (enabled) {
        raise_overlay_windows(app);
        set_owned_mode(app.desktop(), true);  // a flare's mode becomes the person's
        (void)record_feature_tried(app, "draw");
    } else {
        set_owned_mode(app.desktop(), false);
    }
    if (auto sent = app.emit("annotation-mode", enabled); !sent) return core::fail(sent.error().to_string());
    return enabled;
}

core::Status clear_annotations(const fw::AppHandle& app) {
    if (auto sent = app.emit_to(kTrailLabel, "annotation-clear", nullptr); !sent) {
        return core::fail(sent.error().to_string());
    }
    return {};
}

std::string get_annotation_color(const fw::AppHandle& app) {
    if (auto store = open_settings_store(app)) {
        auto stored = (*store)->get(settings_key::annotation_color);
        if (stored && stored->is_string() && is_palette_colour(stored->get<std::string>())) {
            return stored->get<std::string>();
        }
    }
    return std::string(kAnnotationPalette.front());
}

double get_annotation_width(const fw::AppHandle& app) {
    if (auto store = open_settings_store(app)) {
        auto stored = (*store)->get(settings_key::annotation_width);
        if (stored && stored->is_number() && is_pen_width(stored->get<double>())) return stored->get<double>();
    }
    return kDefaultAnnotationWidth;
}

core::Status set_annotation_color(const fw::AppHandle& app, std::string_view color) {
    if (!is_palette_colour(color)) return core::fail("Unknown annotation color");
    const std::string owned(color);
    if (auto written = write_settings(app, {{std::string(settings_key::annotation_color), owned}}); !written) {
        return core::fail(written.error().to_string());
    }
    if (auto sent = app.emit("annotation-color", owned); !sent) return core::fail(sent.error().to_string());
    return {};
}

core::Status set_annotation_width(const fw::AppHandle& app, double width) {
    if (!is_pen_width(width)) return core::fail("Pen width must be between 2 and 14");
    if (auto written = write_settings(app, {{std::string(settings_key::annotation_width), width}}); !written) {
        return core::fail(written.error().to_string());
    }
    if (auto sent = app.emit("annotation-width", width); !sent) return core::fail(sent.error().to_string());
    return {};
}

}  // namespace zolmi::shell
