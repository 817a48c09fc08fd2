#pragma once

// The body of "start_recording": sign-in, the start gate, the busy check, the
// recording folder and its free space, the countdown, then the capture
// pipeline. The phase goes idle, countdown, recording; every refusal answers
// a `StartRecordingError`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "recording/capture_source.hpp"
#include "recording/command_order.hpp"
#include "recording/recorder_host.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_options.hpp"
#include "recording/recording_services.hpp"
#include "recording/start_failure.hpp"

namespace zolmi::platform::desktop {
class Desktop;
}

namespace zolmi::recording {

struct StartRecordingRequest {
    std::optional<CaptureSourceDto> source;
    AudioOptionsDto audio;
    VideoOptionsDto video;
    std::optional<WebcamCaptureDto> webcam;
    std::optional<CaptureSourceMetadataDto> capture_source_metadata;
    RecordingMode mode = RecordingMode::Instant;
    std::optional<std::uint32_t> countdown_seconds;
    std::optional<RecordingIntentDto> intent;
};

// The free space the recording folder's volume must have.
inline constexpr std::uint64_t kRequiredFreeBytes = 5368709120;

// The text of a start whose countdown (or capture start) was cancelled.
inline constexpr std::string_view kCountdownCancelled = "Recording countdown cancelled";

// Answers the recording id, or the refusal. With `arrival` (the start's place
// among the recorder's commands), the busy check waits for the stops,
// cancels, pauses and resumes that arrived earlier, a cancel that arrived
// later ends the start as a cancelled countdown even before its countdown
// began, and the start tells the order when it has taken effect.
std::expected<std::string, StartRecordingError> start_recording(
    std::shared_ptr<const RecorderHost> host, const RecordingServices& services, const RecordingController& controller,
    StartRecordingRequest request, const core::Clock& clock = core::Clock::system(),
    RecorderCommandOrder::Arrival* arrival = nullptr);

// At least 5 GiB free on the folder's volume, else the user's sentence.
core::Status check_free_disk_space(const platform::desktop::Desktop& desktop, const std::filesystem::path& folder);
// Its refusal: "Not enough free disk space to start recording. ...".
std::string not_enough_disk_space_text(const std::filesystem::path& folder, std::uint64_t free_bytes);

// The metadata the pipeline keeps: `windowCapture` set for a window source
// (made up from the source when the front end sent none), cleared otherwise.
std::optional<CaptureSourceMetadataDto> effective_capture_source_metadata(
    std::optional<CaptureSourceMetadataDto> metadata, const std::optional<CaptureSourceDto>& source);

// Whether a failed start means the service refused the session: a refusal
// with status 401 in the chain, or the text "Invalid or revoked token".
bool is_session_refused(const core::Error& error);

}  // namespace zolmi::recording
