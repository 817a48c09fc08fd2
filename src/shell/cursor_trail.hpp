#pragma once

// The cursor-trail and annotation overlay of a recording: a window over the
// recorded area (part of the recording, never excluded from capture), the
// thread that follows the pointer while Control is held (the flare gesture),
// the user's drawing mode, and the pen's colour and width.

#include <array>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/framework/app.hpp"
#include "shell/placement.hpp"

namespace zolmi::shell {

// The pen palette, in order; the first is the default.
inline constexpr std::array<std::string_view, 6> kAnnotationPalette = {"#ff4d29", "#ffcc33", "#34d399",
                                                                      "#38bdf8", "#c084fc", "#ffffff"};
inline constexpr double kDefaultAnnotationWidth = 6;

// Ends a running overlay first, then places and shows "cursor-trail" over the
// area (physical) and starts the trail thread. An area narrower or lower
// than 2 pixels succeeds without an overlay. On an error no thread runs.
core::Status start_cursor_trail(const platform::framework::AppHandle& app, const RectF& area);

// Ends the session (waiting for its thread, off the main thread: on the main
// thread the stop is handed to the blocking pool, since the trail thread may
// itself be waiting for the main thread), switches annotation mode off,
// clears the drawings and hides the overlay without waiting.
void stop_cursor_trail(const platform::framework::AppHandle& app);

// Whether a session runs (read under the session slot's lock).
bool cursor_trail_available();

// Whether annotation mode is on (`get_cursor_trail_enabled`).
bool annotation_mode_active(const platform::framework::AppHandle& app);

// Drawing on (the overlay catches the mouse) or off (click-through again).
// Without a session, switching on answers false and changes nothing else.
// Switching on while a flare holds the mode makes the mode the person's.
core::Result<bool> set_cursor_trail_enabled(const platform::framework::AppHandle& app, bool enabled);

// The recorder action "annotation": switches the mode the person owns, so a
// mode a flare switched on counts as off and the press keeps drawing on.
core::Status toggle_annotation_mode(const platform::framework::AppHandle& app);

// A press of one of the program's shortcuts that carries Control: the
// Control press it belongs to draws no flare and changes no mode.
void note_shortcut_control_press();

// Main thread: the overlay asked to close is hidden instead (click-through,
// drawing off); it is never destroyed while the program runs.
void dismiss_cursor_trail_window(const platform::framework::AppHandle& app);

// Erases the drawings (with or without a session).
core::Status clear_annotations(const platform::framework::AppHandle& app);

// The stored pen colour (a palette colour, else the default) and width
// (finite, 2..14, not rounded, else 6).
std::string get_annotation_color(const platform::framework::AppHandle& app);
double get_annotation_width(const platform::framework::AppHandle& app);
// "Unknown annotation color" / "Pen width must be between 2 and 14"; the
// store's error text when the save fails (memory keeps the old value).
core::Status set_annotation_color(const platform::framework::AppHandle& app, std::string_view color);
core::Status set_annotation_width(const platform::framework::AppHandle& app, double width);

}  // namespace zolmi::shell
