#pragma once

// The Oblaro player's properties: the output frame, background, cursor and
// click effects, the zoom timeline and the per-frame data at 60 frames per
// second evaluated from the zoom segments, the camera bubble and the sound
// switches. The per-frame and per-event arrays are written as they are made
// (an hour holds over 200,000 frames); the builders returning whole values
// serve small inputs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "projects/compat_files.hpp"
#include "projects/cursor_track.hpp"
#include "projects/projections.hpp"
#include "projects/zoom_segments.hpp"
#include "recording/recording_options.hpp"

namespace zolmi::projects {

double zoom_level_at(const std::vector<ZoomSegment>& segments, double t_s);
std::optional<OutputPoint> focal_point_at(const std::vector<FocalCurvePoint>& curve, double t_s);
std::optional<OutputPoint> zoom_focus_at(const std::vector<ZoomSegment>& segments, double t_s);
double cursor_size_for_type(std::string_view cursor_type);
std::optional<ClickPoint> nearest_click_in_span(const std::vector<ClickPoint>& clicks, double start_s, double end_s);
core::json::Value zoom_scale_keyframe(const ZoomSegment& segment, std::uint64_t in, std::uint64_t out,
                                      std::uint64_t last);
core::json::Value zoom_position_keyframe(const ZoomSegment& segment, std::optional<std::uint64_t> click_frame,
                                         const std::vector<PointerSample>& positions, std::uint64_t in,
                                         std::uint64_t out, std::uint64_t last, std::uint32_t width,
                                         std::uint32_t height);

// The cursor at the start of each frame: the last sample at or before it,
// else the first sample, else (0, 0, "cursor"). Frames are asked for in
// ascending order.
class FrameCursor {
public:
    explicit FrameCursor(const std::vector<CursorSample>& samples);
    FrameCursor(const FrameCursor&) = delete;  // may point at its own default
    FrameCursor& operator=(const FrameCursor&) = delete;
    const CursorSample& at(std::uint64_t frame);

private:
    const std::vector<CursorSample>& samples_;
    std::size_t next_ = 0;
    const CursorSample* current_ = nullptr;
    CursorSample none_{0, 0, 0, "cursor"};
};

struct FramesDataInput {
    const std::vector<ZoomSegment>& segments;
    const std::vector<CursorSample>& samples;  // sorted by time
    double centre_x = 0;
    double centre_y = 0;
    double camera_size = 0;
    std::uint64_t frame_count = 0;
};
core::json::Value build_frames_data(const FramesDataInput& input);
void write_frames_data(PrettyJsonStream& out, const FramesDataInput& input);
core::json::Value build_zoom_timeline(const std::vector<ZoomSegment>& segments, const std::vector<ClickPoint>& clicks,
                                      const std::vector<PointerSample>& positions, std::uint64_t last_frame,
                                      std::uint32_t width, std::uint32_t height);
void write_zoom_timeline(PrettyJsonStream& out, const std::vector<ZoomSegment>& segments,
                         const std::vector<ClickPoint>& clicks, const std::vector<PointerSample>& positions,
                         std::uint64_t last_frame, std::uint32_t width, std::uint32_t height);

// The move events as cursor samples sorted by time (equal times keep track order).
std::vector<CursorSample> sorted_cursor_samples(const CursorTrack& track);

struct PlayerPropsInput {
    std::filesystem::path recording_path;
    const CursorTrack& track;
    const std::vector<ZoomSegment>& segments;
    std::uint64_t duration_ms = 0;
    std::uint64_t frame_count = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double x_offset = 0;
    double y_offset = 0;
    double scale = 1;
    const core::json::Value& audio_manifest;
    const std::optional<recording::WebcamCaptureDto>& webcam;
    const std::optional<std::filesystem::path>& camera_path;
};
// "clicks", "cursorPositions", "framesData" and "zooms" are streamed; their
// writers read the input's track and segments, which must outlive them.
StreamedDocument build_compat_player_props(const PlayerPropsInput& input);

}  // namespace zolmi::projects
