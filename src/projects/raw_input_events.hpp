#pragma once

// The raw input events list ("<stem>.input-events.json"): one entry per
// mouse or keyboard event of the cursor track in time order, positions
// normalised to the captured screen (y counted from the bottom), times in
// seconds. Entries are generic values, so their keys come out sorted.

#include <string>

#include "core/json.hpp"
#include "projects/cursor_track.hpp"

namespace zolmi::projects {

// Origin and extent positions are normalised against.
struct NormalisationFrame {
    double origin_x = 0;
    double origin_y = 0;
    double width = 1;
    double height = 1;
};

// From the viewport (its screen values win), else from the track's largest
// pointer position, never below 1 pixel.
NormalisationFrame normalisation_frame(const CursorTrack& track, const std::optional<CaptureViewport>& capture);

core::json::Value raw_mouse_event(std::string_view mouse_event_type, double time_ms, double x, double y,
                                  std::string_view cursor_type, const NormalisationFrame& frame);
core::json::Value raw_keyboard_event(std::string_view keyboard_event_type, double time_ms);

// The list (a JSON array). A move while the left button is held is "dragged".
core::json::Value build_raw_input_events(const CursorTrack& track, const std::optional<CaptureViewport>& capture);

}  // namespace zolmi::projects
