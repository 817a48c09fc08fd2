/*
 * Builds cursor and keyboard events and turns a cursor track, with its viewports and click
 * elements, into JSON. The event factories fill in the fields their kind uses, and the to_json
 * overloads write just those, from single events up to the whole track. They work on ordered
 * values, so the order of the assignments is the order of the keys in the text. The functions
 * ending in _value convert the results to the generic JSON type for use in other documents.
 */
#include "projects/cursor_track.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace zolmi::projects {

namespace {

using Json = core::json::OrderedValue;

// JSON has no form for NaN or infinity, so such a number becomes null and its key stays in place.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

// These words are the "kind" values in the written track, so changing one changes the file format.
// The switch has no default, which lets a compiler warn about a kind without a case; the return
// after it serves values outside the enum.
std::string_view spelling(CursorEventKind kind) {
    switch (kind) {
        case CursorEventKind::Move: return "move";
        case CursorEventKind::Down: return "down";
        case CursorEventKind::Up: return "up";
        case CursorEventKind::Scroll: return "scroll";
        case CursorEventKind::KeyDown: return "key_down";
        case CursorEventKind::KeyUp: return "key_up";
        case CursorEventKind::Annotation: return "annotation";
    }
    return "move";
}

// Any value other than LogicalMacos is spelled "physical_windows", so a new space needs its own
// branch.
std::string_view spelling(CoordSpace space) {
    return space == CoordSpace::LogicalMacos ? "logical_macos" : "physical_windows";
}

// The base for down, up and scroll, which call it and then replace the kind; a field set here
// reaches those three as well.
CursorEvent CursorEvent::move(double time_ms, std::int32_t x, std::int32_t y, std::optional<std::string> cursor_type) {
    CursorEvent e;
    e.kind = CursorEventKind::Move;
    e.time_ms = time_ms;
    e.x = x;
    e.y = y;
    e.cursor_type = std::move(cursor_type);
    return e;
}

CursorEvent CursorEvent::down(double time_ms, std::uint8_t button, std::int32_t x, std::int32_t y,
                              std::optional<std::string> cursor_type) {
    CursorEvent e = move(time_ms, x, y, std::move(cursor_type));
    e.kind = CursorEventKind::Down;
    e.button = button;
    return e;
}

// Built from down() so that the button and position are filled in the same way; just the kind
// differs.
CursorEvent CursorEvent::up(double time_ms, std::uint8_t button, std::int32_t x, std::int32_t y,
                            std::optional<std::string> cursor_type) {
    CursorEvent e = down(time_ms, button, x, y, std::move(cursor_type));
    e.kind = CursorEventKind::Up;
    return e;
}

CursorEvent CursorEvent::scroll(double time_ms, std::int32_t x, std::int32_t y, std::int32_t delta_x,
                                std::int32_t delta_y, std::optional<std::string> cursor_type) {
    CursorEvent e = move(time_ms, x, y, std::move(cursor_type));
    e.kind = CursorEventKind::Scroll;
    e.delta_x = delta_x;
    e.delta_y = delta_y;
    return e;
}

// Key events carry no position: x and y keep their defaults, and to_json leaves them out.
CursorEvent CursorEvent::key_down(double time_ms, std::uint16_t key_code) {
    CursorEvent e;
    e.kind = CursorEventKind::KeyDown;
    e.time_ms = time_ms;
    e.key_code = key_code;
    return e;
}

CursorEvent CursorEvent::key_up(double time_ms, std::uint16_t key_code) {
    CursorEvent e = key_down(time_ms, key_code);
    e.kind = CursorEventKind::KeyUp;
    return e;
}

CursorEvent CursorEvent::annotation(double time_ms, bool active) {
    CursorEvent e;
    e.kind = CursorEventKind::Annotation;
    e.time_ms = time_ms;
    e.active = active;
    return e;
}

// These are the same kinds for which to_json writes x and y; a new kind with a position has to be
// added in both places.
bool CursorEvent::positioned() const {
    return kind == CursorEventKind::Move || kind == CursorEventKind::Down || kind == CursorEventKind::Up ||
           kind == CursorEventKind::Scroll;
}

// Writes the kind and time first, then what the kind uses. A scroll gives kind, time_ms, x, y,
// delta_x, delta_y and, if set, cursor_type.
Json to_json(const CursorEvent& event) {
    Json out = Json::object();
    out["kind"] = std::string(spelling(event.kind));
    out["time_ms"] = finite_or_null(event.time_ms);
    switch (event.kind) {
        case CursorEventKind::Down:
        // The button goes in before falling through to the shared position code, which puts it
        // ahead of x and y in the text.
        case CursorEventKind::Up: out["button"] = event.button; [[fallthrough]];
        case CursorEventKind::Move:
        case CursorEventKind::Scroll:
            out["x"] = event.x;
            out["y"] = event.y;
            if (event.kind == CursorEventKind::Scroll) {
                out["delta_x"] = event.delta_x;
                out["delta_y"] = event.delta_y;
            }
            if (event.cursor_type) out["cursor_type"] = *event.cursor_type;
            // The render position is written for presses alone, even if another event has it set.
            if (event.kind == CursorEventKind::Down) {
                if (event.render_x) out["render_x"] = finite_or_null(*event.render_x);
                if (event.render_y) out["render_y"] = finite_or_null(*event.render_y);
            }
            break;
        case CursorEventKind::KeyDown:
        case CursorEventKind::KeyUp: out["key_code"] = event.key_code; break;
        case CursorEventKind::Annotation: out["active"] = event.active; break;
    }
    return out;
}

namespace {

// Fills an object the caller has already made, so a timeline entry can hold its time and the
// viewport's members side by side, without a nested object.
void put_viewport(Json& out, const CaptureViewport& viewport) {
    out["x"] = finite_or_null(viewport.x);
    out["y"] = finite_or_null(viewport.y);
    out["width"] = finite_or_null(viewport.width);
    out["height"] = finite_or_null(viewport.height);
    out["output_width"] = viewport.output_width;
    out["output_height"] = viewport.output_height;
    // An unset screen member is left out, while one that is set but not finite is written as null;
    // a reader can tell the two apart.
    if (viewport.screen_x) out["screen_x"] = finite_or_null(*viewport.screen_x);
    if (viewport.screen_y) out["screen_y"] = finite_or_null(*viewport.screen_y);
    if (viewport.screen_width) out["screen_width"] = finite_or_null(*viewport.screen_width);
    if (viewport.screen_height) out["screen_height"] = finite_or_null(*viewport.screen_height);
}

}  // namespace

Json to_json(const CaptureViewport& viewport) {
    Json out = Json::object();
    put_viewport(out, viewport);
    return out;
}

Json to_json(const CaptureTimelineEntry& entry) {
    Json out = Json::object();
    out["time_ms"] = finite_or_null(entry.time_ms);
    put_viewport(out, entry.viewport);
    return out;
}

Json to_json(const ClickElement& element) {
    Json out = Json::object();
    out["time_ms"] = finite_or_null(element.time_ms);
    if (element.role) out["role"] = *element.role;
    if (element.label) out["label"] = *element.label;
    return out;
}

// The events, sample rate and coordinate space are written even for an empty track. The other
// members appear only when they hold something, so a missing key means none were recorded in the
// track. The whole tree is built in memory, one object per event.
Json to_json(const CursorTrack& track) {
    Json out = Json::object();
    Json events = Json::array();
    for (const CursorEvent& event : track.events) events.push_back(to_json(event));
    out["events"] = std::move(events);
    out["sample_hz"] = track.sample_hz;
    out["coord_space"] = std::string(spelling(track.coord_space));
    if (track.capture) out["capture"] = to_json(*track.capture);
    if (!track.capture_timeline.empty()) {
        Json timeline = Json::array();
        for (const auto& entry : track.capture_timeline) timeline.push_back(to_json(entry));
        out["capture_timeline"] = std::move(timeline);
    }
    if (track.capture_source) out["capture_source"] = recording::capture_source_metadata_to_json(*track.capture_source);
    if (!track.click_elements.empty()) {
        Json clicks = Json::array();
        for (const auto& element : track.click_elements) clicks.push_back(to_json(element));
        out["click_elements"] = std::move(clicks);
    }
    return out;
}

// The generic value sorts its keys, so "height" comes first here although put_viewport starts with
// "x".
core::json::Value capture_viewport_value(const CaptureViewport& viewport) {
    return core::json::Value(to_json(viewport));
}

core::json::Value coord_space_value(CoordSpace space) { return core::json::Value(std::string(spelling(space))); }

// An empty timeline gives an empty array, whereas to_json for a track drops the key.
core::json::Value capture_timeline_value(const std::vector<CaptureTimelineEntry>& timeline) {
    core::json::Value out = core::json::Value::array();
    for (const auto& entry : timeline) out.push_back(core::json::Value(to_json(entry)));
    return out;
}

// Goes from the ordered value straight to text, without the generic type between, so the keys keep
// the order in which to_json set them.
std::string cursor_track_to_pretty_text(const CursorTrack& track) {
    return core::json::to_pretty_text(to_json(track));
}

}  // namespace zolmi::projects
