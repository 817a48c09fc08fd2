#pragma once

// The two error values of the recorder, recognised in error chains: a stop,
// cancel or mute that finds no recording, and a cancelled upload.

#include "core/error.hpp"
#include "service/upload_cancelled.hpp"

namespace zolmi::recording {

struct NoRecordingInProgress {};
// The streaming upload's own cause, so a finish cancelled by an abort is
// recognised as such.
using UploadCancelled = service::UploadCancelled;

// "no recording in progress", with the typed cause attached.
core::Error no_recording_in_progress_error();
// "upload cancelled", with the typed cause attached.
core::Error upload_cancelled_error();

}  // namespace zolmi::recording
