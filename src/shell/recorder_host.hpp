/*
 * Carries out the recorder's requests on windows, the clipboard and the main thread behind an
 * abstract interface. run() creates the object once the application is built and registers it cast
 * to recording::RecorderHost, so a lookup by type has to name that base and not this class.
 */
#pragma once

// The recorder's view of the application, over the window framework. It is
// registered as a state object so command bodies reach it by type.

#include "platform/framework/app.hpp"
#include "recording/recorder_host.hpp"

namespace zolmi::shell {

class AppRecorderHost final : public recording::RecorderHost {
public:
    // An owning handle here would form a cycle, the application holding this object and this
    // object holding the application, and neither would be released.
    explicit AppRecorderHost(platform::framework::WeakAppHandle app) : app_(std::move(app)) {}

    core::Status emit(std::string_view event, const nlohmann::ordered_json& payload) const override;
    core::Status emit_to(std::string_view window, std::string_view event,
                         const nlohmann::ordered_json& payload) const override;
    void dismiss_webcam_bubble() const override;
    void stop_cursor_trail() const override;
    void exclude_window_from_capture(std::string_view window) const override;
    void show_native_webcam_preview() const override;
    core::Status run_on_main_thread(std::function<void()> job) const override;
    core::Status write_clipboard_text(std::string_view text) const override;
    core::Status open_url(std::string_view url) const override;
    bool window_exists(std::string_view window) const override;
    core::Status show_window(std::string_view window) const override;
    core::Status hide_window(std::string_view window) const override;
    // The position is signed because a monitor left of or above the primary one has negative
    // coordinates; the size cannot be negative.
    core::Status set_window_bounds(std::string_view window, std::int32_t x, std::int32_t y, std::uint32_t width,
                                   std::uint32_t height) const override;
    core::Status set_ignore_cursor_events(std::string_view window, bool ignore) const override;
    core::Status set_always_on_top(std::string_view window, bool on_top) const override;
    core::Result<double> window_scale_factor(std::string_view window) const override;
    std::optional<double> monitor_scale_at(double x, double y) const override;

private:
    // Gives a Result because the weak handle may outlive the application, so callers need a path
    // for an application that is gone.
    core::Result<platform::framework::AppHandle> app() const;
    core::Result<platform::framework::Window> window(std::string_view label) const;

    // Weak: the application owns its state objects, this one among them.
    platform::framework::WeakAppHandle app_;
};

}  // namespace zolmi::shell
