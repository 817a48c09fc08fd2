#pragma once

// The overlay operations the recorder calls when it goes idle or shows a
// window, in the form they have while the overlays themselves are small:
// hiding the webcam windows and the cursor-trail overlay, and keeping the
// program's own windows out of captures.

#include <string_view>

#include "platform/framework/app.hpp"

namespace zolmi::shell {

// Hides "webcam" and "webcam-controls" on the main thread without waiting.
void dismiss_webcam_bubble(const platform::framework::AppHandle& app);

// Ends the cursor-trail thread (waiting for it), switches annotation mode
// off and hides the "cursor-trail" overlay on the main thread without waiting.
void stop_cursor_trail(const platform::framework::AppHandle& app);

// Shows "webcam" (when it exists) with cursor pass-through off and tells it
// to show the recording's camera frames; failures are dropped. Runs on the
// main thread.
void show_native_webcam_preview(const platform::framework::AppHandle& app);

// Applies the capture-exclusion policy's current answer to the window: left
// out of captures, or (when the policy gives a reason) captured again. A
// window without a native handle is skipped; a failing call is logged.
void exclude_window_from_capture(const platform::framework::AppHandle& app, std::string_view label);

}  // namespace zolmi::shell
