/*
 * Measures a finished recording and writes the editor files beside it. write_recording_sidecars
 * enriches the cursor track first, and the cursor file, zoom segments, input events and compat
 * files are all built from that one result. Building a text goes through serialize and storing it
 * through write_side_file; both turn a failure into a log line, so the following files still get
 * their turn.
 */
#include "projects/sidecar_writer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "media/own_mp4.hpp"
#include "projects/compat_document.hpp"
#include "projects/compat_files.hpp"
#include "projects/projections.hpp"
#include "projects/raw_input_events.hpp"
#include "projects/zoom_planner.hpp"

namespace zolmi::projects {

namespace {

// Writes one side file; the texts name the file in the log lines.
void write_side_file(const std::filesystem::path& path, const std::string& text, std::string_view what,
                     std::size_t count, std::string_view count_name) {
    auto written = core::write_file_atomic(path, text);
    // The failure ends here: the caller gets no result and carries on with the next file.
    if (!written) {
        core::log::warn(kEditorFilesLog, fmt::format("{} write failed: {} ({} bytes -> {})", what,
                                                     written.error().chain(), text.size(), path.string()));
        return;
    }
    core::log::info(kEditorFilesLog,
                    fmt::format("wrote {} ({} {}, {} bytes) -> {}", what, count, count_name, text.size(), path.string()));
}

// Runs `build` inside the try, so a std::exception thrown while making the text costs only this
// one file. The caller skips the write on an empty result, which leaves a file already at that
// path as it was.
template <class Build>
std::optional<std::string> serialize(std::string_view what, Build&& build) {
    try {
        return build();
    } catch (const std::exception& e) {
        core::log::warn(kEditorFilesLog, fmt::format("{} serialize failed: {}", what, e.what()));
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::uint64_t> probe_recording_duration(const std::filesystem::path& path) {
    // Our own MP4 only, read through a descriptor opened without following a
    // link at its name: whatever was saved in its place opens nothing else.
    auto context = media::open_own_mp4_file(path);
    if (!context) {
        core::log::warn(kEditorFilesLog,
                        fmt::format("recording duration probe failed for {}: {}", path.string(), context.error().chain()));
        return std::nullopt;
    }
    // Copied out before the reset below, which gives up the context the value lives in.
    const std::int64_t duration = (*context)->duration;
    context->reset();
    // FFmpeg reports an unknown duration as AV_NOPTS_VALUE; this exit writes no log line.
    if (duration == AV_NOPTS_VALUE || duration <= 0) return std::nullopt;
    // The container duration is in microseconds: 1,234,567 becomes 1235 ms, while 499 rounds to 0
    // and is rejected by the next check.
    const double ms = std::round(static_cast<double>(duration) * 1000.0 / 1'000'000.0);
    if (!std::isnormal(ms) || ms <= 0) return std::nullopt;
    // As a double this limit is 2^64, and casting a value that large to uint64_t would be
    // undefined, so it saturates instead.
    if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

CursorTrack enrich_cursor_track(CursorTrack track, std::uint64_t duration_ms,
                                const std::optional<CaptureViewport>& capture,
                                const std::optional<recording::CaptureSourceMetadataDto>& capture_source) {
    // Must be set before any position is mapped: the mapping falls back to the track's own capture
    // when no timeline entry applies.
    track.capture = capture;
    track.capture_source = capture_source ? std::optional(recording::normalize_capture_source_metadata(*capture_source))
                                          : std::nullopt;
    // A partly filled last frame counts as a whole one: 1000 ms gives 60 frames, 1001 ms gives 61.
    const double frames_f = std::ceil(60.0 * static_cast<double>(duration_ms) / 1000.0);
    const std::uint64_t frames = frames_f >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                    : static_cast<std::uint64_t>(frames_f);
    // Without frames, `frames - 1` below would wrap around to a huge number. The track still
    // leaves with its capture data set, but clicks get no render position here.
    if (frames == 0) return track;

    std::vector<PointerSample> moves;
    for (const CursorEvent& e : track.events) {
        if (e.kind != CursorEventKind::Move) continue;
        // Each move is mapped at its own time, since the viewport in force can change during the
        // track.
        const OutputPoint p = map_pointer_to_output(track, e.time_ms, e.x, e.y);
        moves.push_back({e.time_ms, p.x, p.y});
    }
    // The binary search below needs ascending times. Among moves at the same time the one recorded
    // last stays last, and so is the one picked.
    std::stable_sort(moves.begin(), moves.end(),
                     [](const PointerSample& a, const PointerSample& b) { return a.time_ms < b.time_ms; });
    for (CursorEvent& e : track.events) {
        // A click keeps its stored position only when both coordinates are present; with just one,
        // both are computed anew.
        if (e.kind != CursorEventKind::Down || (e.render_x && e.render_y)) continue;
        // Rounding to the nearest frame can land after the click: 1010 ms is frame 61 (60.6
        // rounded), which starts at about 1016.67 ms, so a move at 1015 ms still counts for that
        // click.
        const double f = static_cast<double>(frame_at_ms(e.time_ms, frames - 1));
        const double frame_start_ms = f * 1000.0 / 60.0;
        OutputPoint p = map_pointer_to_output(track, e.time_ms, e.x, e.y);
        // The check on the first move guarantees that upper_bound does not return begin(), which
        // makes std::prev valid. When no move has happened by the frame start, the click's own
        // mapped position stands.
        if (!moves.empty() && moves.front().time_ms <= frame_start_ms) {
            auto after = std::upper_bound(moves.begin(), moves.end(), frame_start_ms,
                                          [](double t, const PointerSample& s) { return t < s.time_ms; });
            const PointerSample& last = *std::prev(after);
            p = {last.x, last.y};
        }
        e.render_x = round3(p.x);
        e.render_y = round3(p.y);
    }
    return track;
}

void write_recording_sidecars(const std::filesystem::path& recording_path, CursorTrack tracker_track,
                              std::uint64_t duration_ms, const std::optional<CaptureViewport>& capture,
                              const std::optional<recording::CaptureSourceMetadataDto>& capture_source,
                              const recording::AudioOptionsDto& audio,
                              const std::optional<recording::WebcamCaptureDto>& webcam,
                              const std::optional<std::filesystem::path>& camera_path, bool studio,
                              const core::Clock& clock) {
    try {
        // A bare file name without a folder, or a name that yields no stem, ends the call with
        // nothing written.
        if (!recording_path.has_parent_path()) return;
        const auto stem = utf8_stem(recording_path);
        if (!stem) return;
        const std::filesystem::path dir = recording_path.parent_path();
        auto side = [&](std::string_view suffix) { return dir / (*stem + std::string(suffix)); };
        // Filled by position, so the order here has to match the member order of CompatPaths.
        CompatPaths paths{recording_path,
                          side(".cursor.json"),
                          side(".zoom.json"),
                          side(".input-events.json"),
                          side(".oblaro-project.json"),
                          side(".record-info.json"),
                          side(".player-props.json"),
                          side(".oblaro.json")};

        // tracker_track is moved from here; everything below uses the enriched track.
        const CursorTrack track = enrich_cursor_track(std::move(tracker_track), duration_ms, capture, capture_source);

        if (auto text = serialize("cursor sidecar", [&] { return cursor_track_to_pretty_text(track); })) {
            write_side_file(paths.cursor, *text, "cursor sidecar", track.events.size(), "events");
        }

        // Planned for every recording, not just studio ones, because the compat files below take
        // the segments as well.
        const std::vector<ZoomSegment> segments = plan_zoom_segments(track, duration_ms);
        if (studio) {
            if (auto text = serialize("zoom sidecar", [&] { return zoom_file_text(segments); })) {
                write_side_file(paths.zoom, *text, "zoom sidecar", segments.size(), "segments");
            }
        } else {
            std::error_code ignored;  // a missing file is the usual case
            // Clears a zoom file left under this name. The error_code overload reports failure
            // without throwing; a throw would jump to the outer catch and skip the input events
            // and compat files.
            std::filesystem::remove(paths.zoom, ignored);
        }

        std::size_t entries = 0;
        if (auto text = serialize("Oblaro raw input-events sidecar", [&] {
                const core::json::Value list = build_raw_input_events(track, capture);
                // Counted inside the lambda because the list is gone once its text exists, and its
                // size can differ from the track's event count.
                entries = list.size();
                return core::json::to_pretty_text(list);
            })) {
            write_side_file(paths.input_events, *text, "Oblaro raw input-events sidecar", entries, "events");
        }

        const std::optional<recording::AudioOptionsDto> audio_options = audio;
        // Runs outside serialize, so an exception thrown from here is caught by the handler below,
        // after the other side files have been handled.
        write_compat_project(paths, {track, segments, duration_ms, capture_source, audio_options, webcam, camera_path},
                             clock);
    } catch (const std::exception& e) {
        // The end of a recording must go on whatever happens to its side files.
        core::log::warn(kEditorFilesLog, fmt::format("recording side files failed: {}", e.what()));
    }
}

}  // namespace zolmi::projects
