#pragma once

// The cursor track expressed in the output video: pointer positions mapped
// into frame pixels through the capture viewport in force, times as frame
// numbers at 60 frames per second, the per-event entries the editor files
// are made of, the focal curve that lets an automatic zoom follow the
// pointer, and two small filters.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "projects/cursor_track.hpp"
#include "projects/zoom_segments.hpp"
#include "recording/recording_records.hpp"

namespace zolmi::projects {

struct OutputPoint {
    double x = 0;
    double y = 0;
    bool operator==(const OutputPoint&) const = default;
};

// R(v): nearest integer, halves away from zero.
inline double round_half_away(double v) { return std::round(v); }
// R(v * 1000) / 1000.
double round3(double v);

// The capture viewport in force at `time_ms`: the last timeline entry at or
// before it, else the track's own `capture` (possibly none).
const CaptureViewport* viewport_at(const CursorTrack& track, double time_ms);

// A pointer position at `time_ms` in output frame pixels; unchanged without a
// viewport or with one of zero width or height.
OutputPoint map_pointer_to_output(const CursorTrack& track, double time_ms, double x, double y);
OutputPoint map_pointer_with(const std::optional<CaptureViewport>& capture,
                             const std::vector<CaptureTimelineEntry>& timeline, double time_ms, double x, double y);

// Largest x (y) over move, down, up and scroll events, as signed numbers.
std::optional<std::int32_t> max_pointer_x(const CursorTrack& track);
std::optional<std::int32_t> max_pointer_y(const CursorTrack& track);

// R(time_ms / 1000 * 60), clamped to 0..max_frame.
std::uint64_t frame_at_ms(double time_ms, std::uint64_t max_frame);

struct CursorSample {
    double time_ms = 0;
    double x = 0;
    double y = 0;
    std::string cursor_type;
};

struct PointerSample {
    double time_ms = 0;
    double x = 0;
    double y = 0;
};

struct ClickPoint {
    double time_s = 0;
    std::uint64_t frame = 0;
    double x = 0;
    double y = 0;
};

// Move events only: time, mapped position, cursor type ("cursor" when none).
std::optional<CursorSample> build_cursor_sample(const CursorTrack& track, const CursorEvent& event);
// Move events with start < time < end (both exclusive), mapped at their own time.
std::vector<PointerSample> move_samples_between(const CursorTrack& track, double start_ms, double end_ms);
// Move, down, up and scroll events: time and mapped position.
std::optional<PointerSample> build_pointer_position(const CursorTrack& track, const CursorEvent& event);
// Down events: time in seconds, frame, mapped position.
std::optional<ClickPoint> build_click_point(const CursorTrack& track, std::uint64_t last_frame,
                                            const CursorEvent& event);
// Down events: {"clickEffect": true, "frame": n}.
std::optional<core::json::Value> build_click_entry(std::uint64_t last_frame, const CursorEvent& event);
// Move events: {"cursorType", "frame", "type": "move", "x", "y"}.
std::optional<core::json::Value> build_cursor_position_entry(std::uint64_t last_frame, const CursorTrack& track,
                                                            const CursorEvent& event);
// Down, up, scroll, key_down and key_up events: the editor's input entry,
// with the time clamped to 0..duration_ms first.
std::optional<core::json::Value> build_input_event_entry(std::uint64_t duration_ms, std::uint64_t last_frame,
                                                        const CursorTrack& track, const CursorEvent& event);

// What the auto-zoom planner makes of one cluster of clicks.
struct ZoomCandidate {
    ZoomMode mode;
    std::optional<std::vector<FocalCurvePoint>> focal_curve;
    double start_ms = 0;
    double end_ms = 0;
    double amount = 2.0;
    double ramp_s = 0.8;
    double score = 0;
};

struct ClickCluster {
    double start_ms = 0;  // first click
    double end_ms = 0;    // last click
    std::uint64_t count = 0;
    double x = 0;  // mean position, pointer coordinates
    double y = 0;
};

struct FocalCurveSettings {
    double lead_ms = 800;
    double tail_ms = 1300;
    double min_start_ms = 1;
    double dead_zone_px = 72;
    double follow_ratio = 0.62;
};

// The click candidate of a cluster: window [max(first - lead, min start),
// min(last + tail + 800, latest end)], none when empty; its focal curve
// follows the move events inside the window with a dead zone.
std::optional<ZoomCandidate> follow_cursor_focal_curve(const ClickCluster& cluster,
                                                       const FocalCurveSettings& settings, double latest_end_ms,
                                                       const CursorTrack& track);

// An event of a parsed cursor file whose "kind" is "move", "down" or "up".
bool is_legacy_cursor_event(const core::json::Value& event);

// The entry's path when its name is text ending in ".studio.json" (extension
// "json"); none for anything else, including entries that failed to read.
std::optional<std::filesystem::path> studio_metadata_entry(const core::Result<core::DirEntry>& entry);

// An independent copy of a studio record.
recording::StudioRecordingDto clone_studio_recording(const recording::StudioRecordingDto& record);

}  // namespace zolmi::projects
