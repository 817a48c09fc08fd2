/*
 * Builds the recorder's errors, attaching a typed cause where the kind must be recognisable
 * without its text. Stopping twice shares its cause with finding no recording, while
 * nothing_written_error carries text alone.
 */
#include "recording/recording_errors.hpp"

namespace zolmi::recording {

core::Error no_recording_in_progress_error() {
    return core::Error::with_cause("no recording in progress", NoRecordingInProgress{});
}

core::Error already_stopping_error() {
    return core::Error::with_cause(std::string(kAlreadyStopping), NoRecordingInProgress{});
}

core::Error nothing_written_error() { return core::Error(std::string(kNothingWritten)); }

core::Error upload_cancelled_error() { return core::Error::with_cause("upload cancelled", UploadCancelled{}); }

}  // namespace zolmi::recording
