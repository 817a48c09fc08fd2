#pragma once

// Ending a running recording and turning it into its final form: every
// source stops, the pump closes the MP4, the duration is settled, the editor
// side files are written, and then by mode the upload finishes with a share
// link (instant), finishes in the background while the editor opens
// (studio), or the folder goes to local processing (local).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/task.hpp"
#include "recording/command_order.hpp"
#include "recording/recorder_host.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_records.hpp"
#include "recording/recording_services.hpp"

namespace zolmi::recording {

// Fails with `NoRecordingInProgress` outside recording and paused, with
// `UploadCancelled` (under "recording saved locally but upload did not
// complete") when a cancel aborted the upload, or with the upload's or the
// local hand-over's failure.
// A recording whose file could no longer be written fails with that
// failure ("disk_full"): what was written stays on disk and is neither
// uploaded nor announced; a local recording's job ends with that failure
// instead of being handed the cut recording. A file without any media sample fails with
// `kNothingWritten`: nothing is uploaded, linked or handed to local
// processing, and the file is removed. After a recording ended by itself (a failed write,
// a lost camera), the next stop answers how it ended, once. With
// `only_recording_id`, only that recording is stopped. `took_effect` is
// called once the stop holds the recording (or found none to hold), before
// the long part of the stop: the recorder's commands that arrived after it
// may go from there (recording/command_order.hpp).
core::Result<RecordingMetadata> stop_and_finalize_recording(
    std::shared_ptr<const RecorderHost> host, const RecordingServices& services, const RecordingController& controller,
    const std::optional<std::string>& only_recording_id = std::nullopt,
    const std::function<void()>& took_effect = {});

// A stop that waited its limit for earlier starts ends those still under
// way, as a cancel reaches them: a start that has not shown its countdown
// yet ends at once, and one past it is refused when it would publish its
// recording. Either answers as a cancelled countdown; none of them leaves a
// recording running behind the stop. True when there was one to end.
bool end_starts_left_behind(const RecorderHost& host, const RecordingController& controller,
                            const std::vector<RecorderCommandOrder::StartLeftBehind>& starts);
// The answer of a stop that ended such a start before it recorded anything:
// the start's own "Recording countdown cancelled", recognised as a stop that
// found no recording (the tray stays silent about it).
core::Error start_ended_before_recording_error();

// Ends a recording whose file could no longer be written, at once: the
// failure is announced ("recording-failed" with its code and sentence, and a
// notification), kept for the next stop to answer, and the recording is
// stopped keeping what was written (on a thread of its own: the caller may be
// the pump the stop waits for).
void end_recording_after_write_failure(std::shared_ptr<const RecorderHost> host, RecordingServices services,
                                       RecordingController controller, std::string recording_id, core::Error cause);
// Ends a recording whose video source stopped by itself (a camera lost, a
// display disconnected, a window closed), when
// it is still running: the failure is announced ("recording-failed" and a
// notification), and the recording is stopped on a thread of its own (the
// caller is the source's thread, which the stop joins). What was recorded is
// whole, so it goes on as any stopped recording (upload and link, studio
// editor, local hand-over); the next stop answers that stop's result.
void end_recording_after_source_loss(std::shared_ptr<const RecorderHost> host, RecordingServices services,
                                     RecordingController controller, std::string recording_id, core::Error failure);
// Its second half alone: the stop of that recording, on a thread of its own.
void stop_recording_after_write_failure(std::shared_ptr<const RecorderHost> host, RecordingServices services,
                                        RecordingController controller, std::string recording_id);

// Waits for a studio recording's upload to end; a share link is stored,
// announced and written into the studio record of that recording. The upload
// slot is emptied when it still holds this upload's control.
void finish_studio_upload(std::shared_ptr<const RecorderHost> host, const RecordingServices& services,
                          const RecordingController& controller, std::string recording_id,
                          std::shared_ptr<UploadControl> control, core::Task<core::Result<ShareLink>> finish);

}  // namespace zolmi::recording
