#pragma once

// What the stop of a recording leaves next to the finished MP4: its measured
// duration and the editor files (the enriched cursor track, the zoom file of
// a studio recording, the raw input events and the Oblaro-compatible files).
// Called synchronously by the stop sequence; nothing fails out of it.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/clock.hpp"
#include "projects/cursor_track.hpp"
#include "recording/capture_source.hpp"
#include "recording/recording_options.hpp"

namespace zolmi::projects {

// The media file's container duration in milliseconds; none (logged at WARN)
// when it cannot be opened, or when it rounds to 0.
std::optional<std::uint64_t> probe_recording_duration(const std::filesystem::path& path);

// Sets `capture`, `capture_source` (normalised) and the frame-pixel render
// position of each click lacking one, as the cursor file carries them.
CursorTrack enrich_cursor_track(CursorTrack track, std::uint64_t duration_ms,
                                const std::optional<CaptureViewport>& capture,
                                const std::optional<recording::CaptureSourceMetadataDto>& capture_source);

// Writes "<stem>.cursor.json", "<stem>.zoom.json" (studio; removed otherwise),
// "<stem>.input-events.json" and the compat files next to `recording_path`.
// Every failure is logged and the next file is still written.
void write_recording_sidecars(const std::filesystem::path& recording_path, CursorTrack track,
                              std::uint64_t duration_ms, const std::optional<CaptureViewport>& capture,
                              const std::optional<recording::CaptureSourceMetadataDto>& capture_source,
                              const recording::AudioOptionsDto& audio,
                              const std::optional<recording::WebcamCaptureDto>& webcam,
                              const std::optional<std::filesystem::path>& camera_path, bool studio,
                              const core::Clock& clock = core::Clock::system());

}  // namespace zolmi::projects
