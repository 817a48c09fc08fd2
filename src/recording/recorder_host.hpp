#pragma once

// What the recorder asks of the application around it: events to the web
// views, the windows it shows and hides by label, and the shell's overlays.
// The shell implements it over the window framework and passes it where the
// recorder's operations take the application handle; tests pass a double.
//
// Every operation may fail without consequence for the recorder: callers drop
// the failures the way their operation says.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace zolmi::recording {

class RecorderHost {
public:
    virtual ~RecorderHost() = default;

    // Events: to every window, or to the window with this label.
    virtual core::Status emit(std::string_view event, const nlohmann::ordered_json& payload) const = 0;
    virtual core::Status emit_to(std::string_view window, std::string_view event,
                                 const nlohmann::ordered_json& payload) const = 0;

    // The shell's overlays put away when the recorder goes idle.
    virtual void dismiss_webcam_bubble() const = 0;
    virtual void stop_cursor_trail() const = 0;
    // Applies the capture exclusion policy to one of the program's windows.
    virtual void exclude_window_from_capture(std::string_view window) const = 0;
    // Shows the webcam bubble's window with the recording's camera frames
    // (run on the main thread).
    virtual void show_native_webcam_preview() const = 0;

    // Hands a job to the main thread and returns at once.
    virtual core::Status run_on_main_thread(std::function<void()> job) const = 0;

    // The clipboard and the default browser.
    virtual core::Status write_clipboard_text(std::string_view text) const = 0;
    virtual core::Status open_url(std::string_view url) const = 0;

    // Windows by label.
    virtual bool window_exists(std::string_view window) const = 0;
    virtual core::Status show_window(std::string_view window) const = 0;
    virtual core::Status hide_window(std::string_view window) const = 0;
    // Places the window at a position and size in the desktop's own pixels
    // (physical), whatever the scale of the monitor it leaves or lands on.
    virtual core::Status set_window_bounds(std::string_view window, std::int32_t x, std::int32_t y,
                                           std::uint32_t width, std::uint32_t height) const = 0;
    virtual core::Status set_ignore_cursor_events(std::string_view window, bool ignore) const = 0;
    virtual core::Status set_always_on_top(std::string_view window, bool on_top) const = 0;
    virtual core::Result<double> window_scale_factor(std::string_view window) const = 0;

    // The scale factor of the monitor that contains the point, if any does.
    virtual std::optional<double> monitor_scale_at(double x, double y) const = 0;
};

}  // namespace zolmi::recording
