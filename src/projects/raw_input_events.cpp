/*
 * Turns a cursor track into a JSON array of mouse and keyboard entries. build_raw_input_events
 * settles one NormalisationFrame for the whole track, then walks the events in time order and
 * hands them to raw_mouse_event or raw_keyboard_event, which both stamp times through time_value.
 * Whether the button is held is the one state carried between events, so sorting has to come
 * before the walk.
 */
#include "projects/raw_input_events.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "projects/projections.hpp"
#include "projects/json_values.hpp"

namespace zolmi::projects {

namespace {

using Value = core::json::Value;

// Negative times become 0; 1234.5678 ms is stored as 1.235 seconds.
Value time_value(double time_ms) {
    Value out = Value::object();
    out["seconds"] = f64(round3(std::max(time_ms / 1000.0, 0.0)));
    return out;
}

// A largest coordinate of 0 or below (all positions at or left of the origin)
// would divide by zero or by a wrapped-around huge number; one pixel keeps
// the positions finite.
double extent(std::optional<std::int32_t> largest) {
    if (!largest || *largest < 1) return 1.0;
    return static_cast<double>(*largest);
}

}  // namespace

// Each screen value falls back to its plain counterpart on its own, so a viewport may supply a mix
// of both. Without a viewport, a largest x of 1919 gives a width of 1919, which puts the rightmost
// position at 1.0.
NormalisationFrame normalisation_frame(const CursorTrack& track, const std::optional<CaptureViewport>& capture) {
    if (capture) {
        return {capture->screen_x.value_or(capture->x), capture->screen_y.value_or(capture->y),
                capture->screen_width.value_or(capture->width), capture->screen_height.value_or(capture->height)};
    }
    return {0.0, 0.0, extent(max_pointer_x(track)), extent(max_pointer_y(track))};
}

Value raw_mouse_event(std::string_view mouse_event_type, double time_ms, double x, double y,
                      std::string_view cursor_type, const NormalisationFrame& frame) {
    double nx = x;
    double ny = y;
    // A viewport can still carry a zero size; the coordinates then pass through undivided and y is
    // not flipped.
    if (frame.width > 0 && frame.height > 0) {
        nx = (x - frame.origin_x) / frame.width;
        // With origin_y 100 and height 1000, y = 350 gives 1 - 250 / 1000 = 0.75. Positions
        // outside the frame are not clamped and fall below 0 or above 1.
        ny = 1.0 - (y - frame.origin_y) / frame.height;
    }
    Value out = Value::object();
    out["cursorType"] = std::string(cursor_type);
    out["mouseEventType"] = std::string(mouse_event_type);
    out["time"] = time_value(time_ms);
    out["type"] = "mouse";
    out["x"] = f64(round3(nx));
    out["y"] = f64(round3(ny));
    return out;
}

Value raw_keyboard_event(std::string_view keyboard_event_type, double time_ms) {
    Value out = Value::object();
    out["keyboardEventType"] = std::string(keyboard_event_type);
    out["time"] = time_value(time_ms);
    out["type"] = "keyboard";
    return out;
}

Value build_raw_input_events(const CursorTrack& track, const std::optional<CaptureViewport>& capture) {
    const NormalisationFrame frame = normalisation_frame(track, capture);
    std::vector<const CursorEvent*> sorted;
    sorted.reserve(track.events.size());
    for (const CursorEvent& e : track.events) sorted.push_back(&e);
    // Events with equal times keep their recorded order, which decides whether a move sharing a
    // time with a press is "moved" or "dragged".
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const CursorEvent* a, const CursorEvent* b) { return a->time_ms < b->time_ms; });

    Value out = Value::array();
    bool dragging = false;
    for (const CursorEvent* e : sorted) {
        const std::string cursor_type = e->cursor_type.value_or("cursor");
        switch (e->kind) {
            case CursorEventKind::Down:
                out.push_back(raw_mouse_event("down", e->time_ms, e->x, e->y, cursor_type, frame));
                // Other buttons get their entries too but leave the drag state alone.
                if (e->button == 1) dragging = true;
                break;
            case CursorEventKind::Up:
                out.push_back(raw_mouse_event("up", e->time_ms, e->x, e->y, cursor_type, frame));
                if (e->button == 1) dragging = false;
                break;
            case CursorEventKind::Move:
                out.push_back(raw_mouse_event(dragging ? "dragged" : "moved", e->time_ms, e->x, e->y, cursor_type, frame));
                break;
            case CursorEventKind::Scroll: {
                Value entry = raw_mouse_event("scroll", e->time_ms, e->x, e->y, cursor_type, frame);
                // Scroll deltas go out as recorded, neither scaled by the frame nor flipped.
                entry["deltaX"] = e->delta_x;
                entry["deltaY"] = e->delta_y;
                out.push_back(std::move(entry));
                break;
            }
            case CursorEventKind::KeyDown: out.push_back(raw_keyboard_event("down", e->time_ms)); break;
            case CursorEventKind::KeyUp: out.push_back(raw_keyboard_event("up", e->time_ms)); break;
            // Annotations yield no entry, so the list can be shorter than the track.
            case CursorEventKind::Annotation: break;
        }
    }
    return out;
}

}  // namespace zolmi::projects
