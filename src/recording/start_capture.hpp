#pragma once

// The inner start of a recording: builds every moving part in a fixed order
// (video source, microphone monitors' release, microphone, system sound,
// encoder, streaming upload, encoder pump, state ticker, cursor tracker,
// health sampler), stores the `ActiveRecording` in the controller and shows
// the overlays. A fatal failure carries its stage's failure code; whatever
// was made before it is released on the way out and nothing is stored. A
// camera that stops by itself once the recording runs ends that recording
// (see `end_recording_after_source_loss`).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "recording/capture_source.hpp"
#include "recording/recorder_host.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_options.hpp"
#include "recording/recording_services.hpp"

namespace zolmi::recording {

// The text shown (event, notification, ticker) when the microphone could not be opened.
inline constexpr std::string_view kMicStartWarning =
    "Zolmi could not start your microphone, so this recording has no mic audio. Open Settings > Privacy & "
    "security > Microphone and allow desktop apps to use it, or choose another microphone.";

struct StartCaptureInputs {
    std::optional<WebcamCaptureDto> webcam;
    std::optional<CaptureSourceMetadataDto> capture_source_metadata;
    std::string service_origin;
    std::string session_token;  // empty when signed out; never logged
    std::string recording_id;
    std::filesystem::path output_path;
    AudioOptionsDto audio;
    std::optional<std::uint32_t> max_height;
    std::optional<CaptureSourceDto> source;
    RecordingMode mode = RecordingMode::Instant;
    // Fired when the start is cancelled or ended by a stop: the start stops
    // where it is, lets go of what it opened and fails with
    // `CaptureStartCancelled`; its recording is never published.
    core::CancelToken cancel;
};

core::Status start_capture(std::shared_ptr<const RecorderHost> host, const RecordingServices& services,
                           const RecordingController& controller, StartCaptureInputs inputs);

// A start that found the disk full while writing (its folder, its status,
// its file) answers as the start's own free-space check does, with code
// "disk_full", never with the system's technical text. Other errors are
// answered as they are.
core::Error disk_full_sentence_if_full(const RecordingServices& services, const std::filesystem::path& folder,
                                       const core::Error& error);

}  // namespace zolmi::recording
