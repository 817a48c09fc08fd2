/*
 * Moves, clips, raises and hides shell windows, and translates hints, hint bounds and webcam
 * frames to and from JSON. The only state kept here is the hint rectangle, one cell behind a
 * mutex: a caller stores it first, and the clipping step later reads it and turns it into a
 * physical-pixel region through the desktop layer. The JSON side rests on record descriptions
 * built once, which the readers and writers share. Failures are returned where the caller can act
 * on them, and otherwise logged or replaced by defaults.
 */
#include "shell/window_helpers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

#include "core/log.hpp"
#include "platform/desktop/desktop.hpp"
#include "recording/mic_monitor.hpp"
#include "shell/overlays.hpp"
#include "shell/webcam_bubble.hpp"
#include "shell/placement.hpp"
#include "shell/settings.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;
namespace json = core::json;

namespace {

constexpr std::string_view kWindowHelpersLogTarget = "zolmi_desktop_lib::commands";

// A function-local static is built on first use, and C++ makes that safe across threads. The cell
// below must only be touched with this mutex held.
std::mutex& hint_bounds_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::optional<HintBounds>& hint_bounds_cell() {
    static std::optional<HintBounds> cell;
    return cell;
}

// Halves away from zero, limited to the signed 32-bit range.
std::int32_t round_i32(double v) {
    const double r = std::round(v);
    // Only NaN differs from itself. It would pass through the clamp, and converting it to an
    // integer is undefined, so it becomes 0.
    if (!(r == r)) return 0;
    // The clamp comes before the cast because converting an out-of-range double is undefined as
    // well.
    return static_cast<std::int32_t>(std::clamp(r, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace

const json::Record<Hint>& hint_record() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const auto record = json::Record<Hint>("Hint")
                                   .field("text", &Hint::text, json::text(), json::required)
                                   .field("y", &Hint::y, json::number(), json::required);
    return record;
}

const json::Record<HintBounds>& hint_bounds_record() {
    static const auto record = json::Record<HintBounds>("HintBounds")
                                   .field("x", &HintBounds::x, json::number(), json::required)
                                   .field("y", &HintBounds::y, json::number(), json::required)
                                   .field("width", &HintBounds::width, json::number(), json::required)
                                   .field("height", &HintBounds::height, json::number(), json::required);
    return record;
}

const json::Record<WebcamWindowFrame>& webcam_window_frame_record() {
    static const auto record = json::Record<WebcamWindowFrame>("WebcamWindowFrame")
                                   .field("x", &WebcamWindowFrame::x, json::number(), json::required)
                                   .field("y", &WebcamWindowFrame::y, json::number(), json::required);
    return record;
}

json::OrderedValue to_json(const Hint& hint) { return hint_record().write(hint); }
json::OrderedValue to_json(const WebcamWindowFrame& frame) { return webcam_window_frame_record().write(frame); }

core::Result<WebcamWindowFrames> read_webcam_window_frames(const json::Value& value) {
    if (!value.is_object()) return core::fail("webcam_window_frames: expected an object");
    WebcamWindowFrames frames;
    for (const auto& [key, entry] : value.items()) {
        // The key is wrapped as a JSON string so that the enumeration's own reader decides which
        // layout spellings are accepted.
        auto layout = recording::enumeration<recording::WebcamLayoutDto>().kind().read(json::Value(key));
        if (!layout) return core::fail(std::move(layout.error()));
        auto frame = webcam_window_frame_record().decode(entry);
        if (!frame) return core::fail(std::move(frame.error()));
        frames[*layout] = *frame;
    }
    return frames;
}

// The map iterates in the order of the layout values, so equal maps write their keys in the same
// order.
json::OrderedValue webcam_window_frames_to_json(const WebcamWindowFrames& frames) {
    json::OrderedValue out = json::OrderedValue::object();
    for (const auto& [layout, frame] : frames) out[std::string(recording::spelling(layout))] = to_json(frame);
    return out;
}

void set_recording_hint_bounds(std::optional<HintBounds> bounds) {
    std::lock_guard lock(hint_bounds_mutex());
    hint_bounds_cell() = bounds;
}

// Returns a copy, so the caller can use the bounds after the lock is released.
std::optional<HintBounds> recording_hint_bounds() {
    std::lock_guard lock(hint_bounds_mutex());
    return hint_bounds_cell();
}

void apply_recording_hint_region(const fw::Window& window) {
    auto bounds = recording_hint_bounds();
    auto scale = window.scale_factor();
    // Returning here leaves whatever region the window already has; clearing the bounds does not
    // by itself remove an earlier clip.
    if (!scale || !bounds) return;
    auto hwnd = window_hwnd(window);
    if (!hwnd) return;
    const double s = *scale;
    // A negative side counts as 0, which still leaves the margins: a region of 36 by 36 logical
    // pixels.
    const double w = std::max(bounds->width, 0.0);
    const double h = std::max(bounds->height, 0.0);
    // Edges are scaled and rounded first, and the size is taken from their difference. With bounds
    // 100, 50, 200 by 40 at scale 1.5, the edges are 123, 57, 477 and 171, giving a region of 354
    // by 114 at (123, 57).
    const std::int32_t left = round_i32((bounds->x - 18) * s);
    const std::int32_t top = round_i32((bounds->y - 12) * s);
    const std::int32_t right = round_i32((bounds->x + w + 18) * s);
    const std::int32_t bottom = round_i32((bounds->y + h + 24) * s);
    platform::desktop::Rect region{left, top, right - left, bottom - top};
    auto applied = window.app_handle().desktop().set_window_region(*hwnd, std::vector{region});
    if (!applied) core::log::debug(kWindowHelpersLogTarget, "SetWindowRgn failed", {{"label", window.label()}});
}

core::Status set_window_bounds(const fw::Window& window, std::int32_t x, std::int32_t y, std::uint32_t width,
                               std::uint32_t height) {
    const fw::PhysicalPosition position{x, y};
    // Moving first puts the window on its target monitor before a physical size is set, as
    // crossing to a monitor of another scale can resize it. The last move restores the position if
    // sizing shifted it. A failure midway does not undo the earlier steps.
    if (auto moved = window.set_position(position); !moved) return moved;
    if (auto sized = window.set_size(fw::PhysicalSize{std::max(width, 2u), std::max(height, 2u)}); !sized) {
        return sized;
    }
    return window.set_position(position);
}

std::optional<std::uint64_t> window_hwnd(const fw::Window& window) {
    if (window.is_destroyed()) return std::nullopt;
    const auto handle = window.hwnd();
    // A zero handle is reported as no handle, so callers have a single case to test.
    if (handle == 0) return std::nullopt;
    return handle;
}

void raise_overlay_windows(const fw::AppHandle& app) {
    // Each window is raised above the ones before it, so the order sets the stacking:
    // "stop-controls" ends up highest.
    for (std::string_view label : {"cursor-trail", "webcam", "webcam-controls", "notes", "stop-controls"}) {
        reassert_topmost(app, label);
    }
}

core::Status emit_hint_event(const fw::Window& window, std::string_view event, const std::optional<Hint>& hint) {
    if (auto valid = fw::validate_event_name(event); !valid) return valid;
    // No hint is sent as JSON null. The dump and parse turn the ordered value into the plain JSON
    // type passed to emit.
    return window.app_handle().emit(event, hint ? nlohmann::json::parse(to_json(*hint).dump()) : nlohmann::json());
}

// Each setting is read on its own: a missing value or one of the wrong type keeps that field's
// default without affecting the others.
CameraLookSettings load_camera_look_settings(const fw::AppHandle& app) {
    CameraLookSettings look;
    auto store = open_settings_store(app);
    if (!store) return look;  // the defaults; the error is of no use here
    if (auto v = (*store)->get(settings_key::camera_touch_up_enabled); v && v->is_boolean()) {
        look.touch_up_enabled = v->get<bool>();
    }
    if (auto v = (*store)->get(settings_key::camera_touch_up_strength); v && v->is_number()) {
        // A stored 1.7 is read as 1.0 and a negative strength as 0.0; the stored value itself is
        // not rewritten.
        look.touch_up_strength = std::clamp(v->get<double>(), 0.0, 1.0);
    }
    if (auto v = (*store)->get(settings_key::camera_auto_lighting); v && v->is_boolean()) {
        look.auto_lighting = v->get<bool>();
    }
    return look;
}

void dismiss_capture_setup_overlays(const fw::AppHandle& app) {
    if (auto highlight = app.get_window("source-highlight")) {
        // A failed hide is only logged, so the webcam bubble and the microphone monitor are still
        // put away.
        if (auto hidden = highlight->hide(); !hidden) {
            core::log::warn(kWindowHelpersLogTarget, "picker teardown: " + hidden.error().chain());
        }
    }
    dismiss_webcam_bubble(app);
    recording::retire_current_mic_monitor();
}

core::Status with_error_prefix(const core::Status& status, std::string_view prefix) {
    if (status) return {};
    // Nothing is inserted between the two texts, so the prefix must bring its own separator, such
    // as a trailing ": ".
    return core::fail(std::string(prefix) + status.error().to_string());
}

}  // namespace zolmi::shell
