#pragma once

// What the start, stop and cancel of a recording use of the subsystems around
// the recorder that the recording library does not link: the desktop session,
// telemetry, the streaming upload, the local recordings, the editor files and
// the shell's overlays. The application fills it from its registered parts
// (commands/recording_wiring.cpp); tests fill it with their doubles.
//
// An operation that is empty is not available in this build: the start
// refuses what it cannot do without it (a clear error), and the stop and
// cancel skip it.

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "recording/capture_source.hpp"
#include "recording/recording_clock.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_options.hpp"
#include "recording/recording_records.hpp"
#include "service/telemetry_event.hpp"

namespace zolmi::platform::desktop {
class Desktop;
}
namespace zolmi::platform::capture {
class CaptureHost;
}
namespace zolmi::capture {
class DisplayRegistry;
class WindowRegistry;
}  // namespace zolmi::capture

namespace zolmi::recording {

// What the streaming upload of a new recording is started with.
struct StreamingUploadRequest {
    std::string service_origin;
    std::string session_token;  // never logged
    std::string recording_id;
    std::filesystem::path output_path;
    std::optional<std::uint32_t> max_height;
    bool instant = true;
    // Fired when the recording is dropped while the upload is still opened.
    core::CancelToken cancel;
};

// What the editor side files of a stopped recording are written from.
struct SidecarRequest {
    std::filesystem::path output_path;
    std::any cursor_track;
    std::uint64_t duration_ms = 0;
    std::optional<ScreenGeometry> screen_geometry;
    std::optional<CaptureSourceMetadataDto> capture_source_metadata;
    AudioOptionsDto audio;
    std::optional<WebcamCaptureDto> webcam;
    bool studio = false;
};

struct StudioRegistration {
    std::string recording_id;
    std::filesystem::path output_path;
    std::uint64_t bytes = 0;
    std::uint64_t duration_ms = 0;
    std::optional<WebcamCaptureDto> webcam;
    AudioOptionsDto audio;
};

struct RecordingServices {
    // ---- the simulated Windows session the capture runs on ----
    platform::desktop::Desktop* desktop = nullptr;
    platform::capture::CaptureHost* capture_host = nullptr;
    capture::DisplayRegistry* displays = nullptr;
    capture::WindowRegistry* windows = nullptr;

    // ---- application ----
    std::function<core::Result<std::filesystem::path>()> app_data_dir;
    std::function<core::Result<std::filesystem::path>()> resource_dir;
    std::function<void(std::string_view title, std::string_view body)> show_notification;
    std::function<void(std::string_view feature)> record_feature_tried;
    std::function<core::Status(std::string_view public_id)> open_studio_editor;
    std::function<void(std::string_view recording_id)> end_agent_bridge_session;
    // Overlays of a screen recording (webcam bubble, cursor trail).
    std::function<core::Status(const WebcamCaptureDto& webcam, const CaptureRect& display_rect, bool instant)>
        prepare_webcam_for_recording;
    std::function<core::Status(const CaptureRect& recorded_rect)> start_cursor_trail;

    // ---- service session and telemetry ----
    std::function<std::optional<std::string>()> current_access_token;
    std::function<core::Status()> clear_desktop_session;
    std::function<std::optional<std::string>()> out_of_date_message;
    service::TrackEvent track_event;
    // The build's development session token; none in a build without one.
    std::optional<std::string> development_session_token;

    // ---- streaming upload ----
    // Initiates the upload and starts its tasks; answers what the recording keeps.
    std::function<core::Result<UploadHandle>(const StreamingUploadRequest& request)> start_streaming_upload;

    // ---- local recordings ----
    std::function<core::Result<std::filesystem::path>(const std::string& recording_id)> local_recording_dir;
    std::function<core::Status(const std::filesystem::path& folder)> start_local_processing;
    std::function<void()> cancel_local_processing;
    // A start refused after its local job was accepted: ends the job and takes
    // the recording's folder away again (nothing was recorded into it).
    std::function<void(const std::filesystem::path& folder)> discard_local_recording;
    // Stops the running local job because its recording failed: the job ends with `reason`, not as cancelled.
    std::function<void(const core::Error& reason)> end_local_processing;
    std::function<bool()> local_processing_busy;
    std::function<core::Result<core::json::Value>(const core::json::Value& request)> run_local_op;
    std::function<core::Status(const std::filesystem::path& folder, const RecordingMetadata& metadata)>
        finish_local_capture;
    std::function<core::Status(const std::filesystem::path& folder, std::string_view code, const core::Error& error)>
        write_processing_diagnostic;

    // ---- editor files ----
    std::function<core::Result<CursorTracking>(std::shared_ptr<RecordingClock> clock)> start_cursor_tracker;
    std::function<std::optional<std::uint64_t>(const std::filesystem::path& output_path)> probe_recording_duration;
    std::function<void(const SidecarRequest& request)> write_recording_sidecars;
    std::function<void(const RecordingController& controller, const StudioRegistration& registration)>
        register_studio_recording;
    // At the upload's end: rewrites the studio file of the controller's
    // record, `linked` being its copy with the share link set. Serialised
    // with camera saves of the same recording, it writes the record as the
    // controller holds it then (so a camera saved meanwhile is kept), read
    // with its companions' contents, and answers it for the event that tells
    // the editor.
    std::function<StudioRecordingDto(const RecordingController& controller, StudioRecordingDto linked)>
        write_studio_metadata;
};

}  // namespace zolmi::recording
