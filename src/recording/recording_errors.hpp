#pragma once

// The two error values of the recorder, recognised in error chains: a stop,
// cancel or mute that finds no recording, and a cancelled upload.

#include "core/error.hpp"

namespace zolmi::recording {

struct NoRecordingInProgress {};
struct UploadCancelled {};

// "no recording in progress", with the typed cause attached.
core::Error no_recording_in_progress_error();
// "upload cancelled", with the typed cause attached.
core::Error upload_cancelled_error();

}  // namespace zolmi::recording
