#pragma once

// The screenshot commands: capture, the markup window's state and the
// finishing of an edited screenshot.

#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

namespace fw = platform::framework;

void capture_screenshot_task(fw::Invoke call);
void handle_update_screenshot_editor(fw::Invoke& call);
void handle_screenshot_editor_pending(fw::Invoke& call);
void screenshot_editor_source_task(fw::Invoke call);
void handle_stage_screenshot_scene(fw::Invoke& call);
void discard_screenshot_task(fw::Invoke call);
void close_screenshot_editor_task(fw::Invoke call);
void handle_reveal_screenshot(fw::Invoke& call);
void finish_screenshot_task(fw::Invoke call);

}  // namespace zolmi::commands
