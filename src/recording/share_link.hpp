#pragma once

// Telling the user about a new share link, and handing the webcam bubble the
// recording's camera frames.

#include "recording/recorder_host.hpp"
#include "recording/recording_records.hpp"

namespace zolmi::recording {

// Copies the link to the clipboard, opens it in the default browser and
// shows the "share" window; each failure is logged or ignored, never returned.
void announce_share_link(const RecorderHost& host, const ShareLink& link);

// Queues the showing of the native webcam preview on the main thread and
// returns at once; a failure to queue it is dropped. The host must outlive
// the queued job (the shell's host lives as long as the application).
void queue_native_webcam_preview(const RecorderHost& host);

}  // namespace zolmi::recording
