#pragma once

// The webcam bubble: the "webcam" window that shows the user's camera on top
// of the screen. Where it sits for a layout (and the position the user
// dragged it to, remembered per layout), when it is shown and hidden, which
// camera it shows, and the native preview of a camera-only recording. Every
// window operation runs on the main thread; callers off it wait at most 2 s.

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/window.hpp"
#include "recording/recording_enums.hpp"
#include "recording/recording_options.hpp"
#include "shell/placement.hpp"

namespace zolmi::shell {

// The answer of `get_webcam_bubble_state`.
struct WebcamBubbleStateDto {
    bool active = false;
    std::optional<std::string> device_id;
    bool native = false;
    bool camera_only = false;
    bool recordable = true;
    recording::WebcamLayoutDto layout = recording::WebcamLayoutDto::Bubble;
    recording::WebcamShapeDto shape = recording::WebcamShapeDto::Square;
    recording::WebcamSizeDto size = recording::WebcamSizeDto::Medium;
    bool mirrored = true;
};
core::json::OrderedValue to_json(const WebcamBubbleStateDto& state);

// "webcam_mirrored" and "persist_webcam_position": false only when stored false.
bool read_webcam_mirrored(const platform::framework::AppHandle& app);
bool read_persist_webcam_position(const platform::framework::AppHandle& app);

// Lays "webcam" out for the layout, shape and size over the display
// (physical; 80, 80, 1280 x 720 when none is given), at the position the user
// left it for that layout when one is remembered. Visibility is not touched.
// Errors are prefixed with `label` when the main thread does not answer.
core::Status apply_webcam_layout_on_main_thread(const platform::framework::AppHandle& app, std::string_view label,
                                                recording::WebcamLayoutDto layout, recording::WebcamShapeDto shape,
                                                recording::WebcamSizeDto size, const std::optional<RectF>& display);

// Shows the bubble for the camera and tells the page to start it. With
// `only_while_panel_open`, refused ("Camera preview dismissed") unless the
// recorder is idle and the main panel is on screen. A failure leaves no
// camera held and both windows hidden.
core::Status present_webcam_bubble(const platform::framework::AppHandle& app,
                                   const std::optional<std::string>& device_id, bool only_while_panel_open);

// Forgets the bubble's camera.
void clear_webcam_preview();

// Forgets the camera, tells the page to stop it and hides the bubble and its
// controls, without waiting. The recorder calls it when it goes idle, the
// panel when it is dismissed.
void dismiss_webcam_bubble(const platform::framework::AppHandle& app);

// The body of `hide_webcam_bubble`: forgets the camera, stops it and hides
// both windows, waiting at most 2 s for the main thread.
core::Status hide_webcam_bubble(const platform::framework::AppHandle& app);

// At the start of a recording with the webcam enabled: laid out over the
// recorded display, then shown. Nothing when the webcam is off.
core::Status prepare_webcam_for_recording(const platform::framework::AppHandle& app,
                                          const recording::WebcamCaptureDto& webcam,
                                          const std::optional<RectF>& display_rect);

// During a recording: hides a shown bubble (false) or shows it laid out over
// the recorded display (true). Refused while idle ("no recording in
// progress"), during a window-only recording and a camera-only recording.
// The recorder action "camera" and `toggle_recording_webcam` call it.
core::Result<bool> toggle_webcam_bubble_during_recording(const platform::framework::AppHandle& app);

// Stores shape, size (in the recording settings) and the mirror flag with the
// rollback writer, then lays the bubble out again with them.
core::Status update_webcam_appearance(const platform::framework::AppHandle& app, recording::WebcamShapeDto shape,
                                      recording::WebcamSizeDto size, bool mirrored);

// Turning it off forgets every remembered position, on disk too.
core::Status update_persist_webcam_position(const platform::framework::AppHandle& app, bool enabled);

WebcamBubbleStateDto get_webcam_bubble_state(const platform::framework::AppHandle& app);
// The "webcam" window exists and is visible.
bool get_recording_webcam_visible(const platform::framework::AppHandle& app);

// The camera-only recording's preview in the bubble, on the main thread:
// shown where it was with "native-webcam-start", and ended with
// "native-webcam-stop" (both windows hidden, the camera stopped).
void begin_native_camera_preview(const platform::framework::AppHandle& app);
void end_native_camera_preview(const platform::framework::AppHandle& app);

// For every Moved and Resized event: remembers the bubble's position for the
// current layout and saves the positions 400 ms after the last move.
void remember_webcam_position(const platform::framework::Window& window);

// Setup: the positions saved by earlier runs (when remembering is on).
void load_webcam_window_frames(const platform::framework::AppHandle& app);

}  // namespace zolmi::shell
