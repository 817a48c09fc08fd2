#pragma once

// Small window helpers shared by the shell's commands: moving and sizing a
// window in physical pixels, its native handle, keeping the overlays on top,
// clipping the recording hint to its bounds, the hint event, the camera look
// settings, putting away the set-up overlays when the panel is dismissed,
// and the JSON objects that carry hints, hint bounds and webcam frames.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record_decoder.hpp"
#include "platform/framework/app.hpp"
#include "recording/recording_enums.hpp"

namespace zolmi::shell {

// The hint beside the recording controls: {"text", "y"}.
struct Hint {
    std::string text;
    double y = 0;
    bool operator==(const Hint&) const = default;
};

// The hint's rectangle inside the "recording-hint" window, logical pixels.
struct HintBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const HintBounds&) const = default;
};

// The remembered logical position of the "webcam" window for one layout.
struct WebcamWindowFrame {
    double x = 0;
    double y = 0;
    bool operator==(const WebcamWindowFrame&) const = default;
};

const core::json::Record<Hint>& hint_record();
const core::json::Record<HintBounds>& hint_bounds_record();
const core::json::Record<WebcamWindowFrame>& webcam_window_frame_record();
core::json::OrderedValue to_json(const Hint& hint);
core::json::OrderedValue to_json(const WebcamWindowFrame& frame);

using WebcamWindowFrames = std::map<recording::WebcamLayoutDto, WebcamWindowFrame>;
// The stored "webcam_window_frames": an object of layout spelling to frame;
// one bad entry makes the whole value unreadable.
core::Result<WebcamWindowFrames> read_webcam_window_frames(const core::json::Value& value);
core::json::OrderedValue webcam_window_frames_to_json(const WebcamWindowFrames& frames);

// The process-wide hint bounds cell ("set_recording_hint_bounds").
void set_recording_hint_bounds(std::optional<HintBounds> bounds);
std::optional<HintBounds> recording_hint_bounds();

// Clips "recording-hint" to the hint bounds with margins of 18 logical px
// left and right, 12 above and 24 below. Nothing happens without bounds, a
// scale factor or a native handle.
void apply_recording_hint_region(const platform::framework::Window& window);

// Physical position, size (each side at least 2), position again; the first
// failure ends it.
core::Status set_window_bounds(const platform::framework::Window& window, std::int32_t x, std::int32_t y,
                               std::uint32_t width, std::uint32_t height);
std::optional<std::uint64_t> window_hwnd(const platform::framework::Window& window);

// "cursor-trail", "webcam", "webcam-controls", "notes", "stop-controls", in
// this order, each put back on top when visible.
void raise_overlay_windows(const platform::framework::AppHandle& app);

// Sends the hint to every window under `event`.
core::Status emit_hint_event(const platform::framework::Window& window, std::string_view event,
                             const std::optional<Hint>& hint);

struct CameraLookSettings {
    double touch_up_strength = 0.5;
    bool touch_up_enabled = false;
    bool auto_lighting = false;
    bool operator==(const CameraLookSettings&) const = default;
};
CameraLookSettings load_camera_look_settings(const platform::framework::AppHandle& app);

// The panel was dismissed: the source highlight, the webcam preview and the
// microphone monitor go away.
void dismiss_capture_setup_overlays(const platform::framework::AppHandle& app);

// A failed window operation's error with `prefix` (naming the step) in front
// of its text; a success passes through.
core::Status with_error_prefix(const core::Status& status, std::string_view prefix);

}  // namespace zolmi::shell
