#pragma once

// The one window-event handler of the program: it keeps each web view at its
// window's scale, keeps the main panel alive when the user closes it, keeps
// the webcam bubble's position and its controls with it, and hides the
// recording hint when the controls bar is dragged.

#include "platform/framework/window.hpp"

namespace zolmi::shell {

void handle_window_event(platform::framework::Window& window, const platform::framework::WindowEvent& event);

}  // namespace zolmi::shell
