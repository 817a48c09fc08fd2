#pragma once

// The commands of the recording overlays: the cursor trail and annotation
// pen, and the webcam bubble. The bodies are the shell's
// (shell/cursor_trail.hpp, shell/webcam_bubble.hpp).

#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

// Cursor trail and annotation.
void handle_set_cursor_trail_enabled(platform::framework::Invoke& call);  // "enabled"
void handle_get_cursor_trail_enabled(platform::framework::Invoke& call);
void handle_get_cursor_trail_available(platform::framework::Invoke& call);
void handle_clear_annotations(platform::framework::Invoke& call);
void handle_get_annotation_color(platform::framework::Invoke& call);
void handle_set_annotation_color(platform::framework::Invoke& call);  // "color"
void handle_get_annotation_width(platform::framework::Invoke& call);
void handle_set_annotation_width(platform::framework::Invoke& call);  // "width"

// Webcam bubble.
void handle_set_webcam_layout(platform::framework::Invoke& call);  // "layout", "shape", "size", "rect"?
void handle_get_webcam_bubble_state(platform::framework::Invoke& call);
void handle_get_recording_webcam_visible(platform::framework::Invoke& call);
void handle_update_persist_webcam_position(platform::framework::Invoke& call);  // "enabled"
void handle_update_webcam_appearance(platform::framework::Invoke& call);        // "shape", "size", "mirrored"
void show_webcam_bubble_task(platform::framework::Invoke call);                 // "deviceId"?
void hide_webcam_bubble_task(platform::framework::Invoke call);
void toggle_recording_webcam_task(platform::framework::Invoke call);

}  // namespace zolmi::commands
