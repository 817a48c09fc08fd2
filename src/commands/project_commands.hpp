#pragma once

// Handlers of the editor projects' commands: arguments in, the body of
// src/projects/ run, the answer out.

#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

// `cursor_position`: {"x", "y"} of the pointer in physical pixels, or null.
void handle_cursor_position(platform::framework::Invoke& call);

// `get_studio_recording` {publicId?}: the studio record, or null.
void get_studio_recording_task(platform::framework::Invoke call);

// The native studio's commands. Each moves to the blocking pool at once:
// they read large documents, wait on the service or on the renderer, and a
// worker thread is never held that long.

// `list_native_studio_recordings` {limit?}: recent studio records, newest first.
void list_native_studio_recordings_task(platform::framework::Invoke call);
// `save_native_studio_project` {publicId, project}: the written file's path.
void save_native_studio_project_task(platform::framework::Invoke call);
// `save_webcam_sidecar` {recordingId, dataBase64, mimeType}: the camera file's path.
void save_webcam_sidecar_task(platform::framework::Invoke call);
// `get_native_studio_backgrounds_dir`: {"dir"}.
void handle_get_native_studio_backgrounds_dir(platform::framework::Invoke& call);
// `get_native_studio_share_status` {publicId}: StudioShareStatusDto.
void get_native_studio_share_status_task(platform::framework::Invoke call);
// `export_native_studio_project` {publicId, project, outputPath?, format?, cursorJson?}: {"outputPath"}.
void export_native_studio_project_task(platform::framework::Invoke call);
// `analyze_native_studio_cleanup` {publicId}: NativeStudioCleanupDto.
void analyze_native_studio_cleanup_task(platform::framework::Invoke call);
// `share_native_studio_project` {publicId, project, cursorJson?}: StudioShareResultDto.
void share_native_studio_project_task(platform::framework::Invoke call);

}  // namespace zolmi::commands
