#pragma once

// The Oblaro-compatible document ("<stem>.oblaro.json") of a finished
// recording and its three projections: the recording in the layout of the
// Oblaro editor's project, with a per-frame cursor and input timeline, the
// player properties and the record info. Every failure is logged; nothing
// stops the end of a recording.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "projects/compat_files.hpp"
#include "projects/cursor_track.hpp"
#include "projects/zoom_segments.hpp"
#include "recording/capture_source.hpp"
#include "recording/recording_options.hpp"

namespace zolmi::projects {

struct CompatPaths {
    std::filesystem::path recording;
    std::filesystem::path cursor;
    std::filesystem::path zoom;
    std::filesystem::path input_events;
    std::filesystem::path project;
    std::filesystem::path record_info;
    std::filesystem::path player_props;
    std::filesystem::path document;
};

struct CompatInputs {
    const CursorTrack& track;
    const std::vector<ZoomSegment>& segments;
    std::uint64_t duration_ms = 0;
    const std::optional<recording::CaptureSourceMetadataDto>& capture_source;
    const std::optional<recording::AudioOptionsDto>& audio;
    const std::optional<recording::WebcamCaptureDto>& webcam;
    const std::optional<std::filesystem::path>& camera_path;
};

// The document as written (before the projections add their descriptors),
// with the creation time read from `clock`. The frame timeline
// ("recording.inputEvents") and the player properties' large arrays are
// streamed; their writers read the inputs' track and segments.
StreamedDocument build_compat_document(const CompatPaths& paths, const CompatInputs& inputs,
                                       const core::Clock& clock = core::Clock::system());

// Builds the document, writes the record-info, player-props and project
// projections, then the document itself.
void write_compat_project(const CompatPaths& paths, const CompatInputs& inputs,
                          const core::Clock& clock = core::Clock::system());

}  // namespace zolmi::projects
