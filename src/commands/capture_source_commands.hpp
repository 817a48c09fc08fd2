#pragma once

// Choosing what to record: the listing of displays and windows, their small
// pictures, the window picks (at a click, or through picker windows laid
// over every display), and the preview frame around the chosen source.

#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

namespace fw = platform::framework;

void list_capture_sources_task(fw::AppHandle app, fw::Responder answer);
void get_source_thumbnail_task(fw::Invoke call);
void pick_window_at_click_task(fw::Invoke call);

void pick_window_interactively_task(fw::Invoke call);
void handle_get_window_picker_snapshot(fw::Invoke& call);
void handle_complete_window_picker(fw::Invoke& call);
void handle_cancel_window_picker(fw::Invoke& call);

void handle_show_source_highlight(fw::Invoke& call);
void handle_hide_source_highlight(fw::Invoke& call);

void handle_show_area_select(fw::Invoke& call);
void handle_hide_area_select(fw::Invoke& call);
void handle_cancel_area_select(fw::Invoke& call);
void handle_complete_area_select(fw::Invoke& call);

void handle_set_recording_controls_layout(fw::Invoke& call);
void handle_set_recording_controls_size(fw::Invoke& call);
void handle_set_recording_controls_hint(fw::Invoke& call);
void handle_get_recording_controls_hint(fw::Invoke& call);
void handle_set_recording_hint_bounds(fw::Invoke& call);

}  // namespace zolmi::commands
