#pragma once

// The two error values of the recorder, recognised in error chains: a stop,
// cancel or mute that finds no recording, and a cancelled upload.

#include <string_view>

#include "core/error.hpp"
#include "service/upload_cancelled.hpp"

namespace zolmi::recording {

struct NoRecordingInProgress {};
// A start whose recording was cancelled while its capture started: what it
// built is torn down and the start answers the cancel.
struct CaptureStartCancelled {};

// The answer of a stop or cancel that finds another stop or cancel ending the
// recording. A stop's answer carries `NoRecordingInProgress`, so the tray
// stays silent about it.
inline constexpr std::string_view kAlreadyStopping = "The recording is already stopping.";
core::Error already_stopping_error();
// The streaming upload's own cause, so a finish cancelled by an abort is
// recognised as such.
using UploadCancelled = service::UploadCancelled;

// A stop that found no media sample in the file: nothing was recorded.
inline constexpr std::string_view kNothingWritten =
    "The recording ended before anything was recorded, so there is nothing to keep. Record again.";
core::Error nothing_written_error();

// "no recording in progress", with the typed cause attached.
core::Error no_recording_in_progress_error();
// "upload cancelled", with the typed cause attached.
core::Error upload_cancelled_error();

}  // namespace zolmi::recording
