/*
 * Carries out the recorder's requests to the shell: events, windows, clipboard, links and
 * main-thread jobs. The host holds only a weak handle to the application, so each request first
 * turns it into a strong one, and window requests then look the window up by its label. Once the
 * application has ended, requests that return a status or result fail with an error, and those
 * that return nothing do nothing.
 */
#include "shell/recorder_host.hpp"

#include <fmt/format.h>

#include "platform/framework/plugins/clipboard.hpp"
#include "platform/framework/plugins/shell.hpp"
#include "shell/cursor_trail.hpp"
#include "shell/overlays.hpp"
#include "shell/webcam_bubble.hpp"
#include "shell/window_helpers.hpp"

namespace zolmi::shell {
namespace framework = platform::framework;

// The strong handle lives only as long as the caller keeps it, so the host itself does not keep
// the application alive.
core::Result<framework::AppHandle> AppRecorderHost::app() const {
    if (auto app = app_.upgrade()) return *app;
    return core::fail("the application has ended");
}

// Looked up on every call, so a window that was closed and created again under the same label is
// found. For a missing label "main" the error reads "window main not found".
core::Result<framework::Window> AppRecorderHost::window(std::string_view label) const {
    auto app = this->app();
    if (!app) return std::unexpected(app.error());
    if (auto window = app->get_window(label)) return *window;
    return core::fail(fmt::format("window {} not found", label));
}

core::Status AppRecorderHost::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
    auto app = this->app();
    if (!app) return std::unexpected(app.error());
    return app->emit(event, payload);
}

// Goes through the application and not through the window lookup, so a missing window does not
// give the "not found" error here.
core::Status AppRecorderHost::emit_to(std::string_view window, std::string_view event,
                                      const nlohmann::ordered_json& payload) const {
    auto app = this->app();
    if (!app) return std::unexpected(app.error());
    return app->emit_to(window, event, payload);
}

// The namespace is spelled out because the member of the same name would otherwise hide the free
// function; the next methods do the same.
void AppRecorderHost::dismiss_webcam_bubble() const {
    if (auto app = this->app()) shell::dismiss_webcam_bubble(*app);
}

void AppRecorderHost::stop_cursor_trail() const {
    if (auto app = this->app()) shell::stop_cursor_trail(*app);
}

void AppRecorderHost::exclude_window_from_capture(std::string_view window) const {
    if (auto app = this->app()) shell::exclude_window_from_capture(*app, window);
}

void AppRecorderHost::show_native_webcam_preview() const {
    if (auto app = this->app()) shell::begin_native_camera_preview(*app);
}

// When the application has ended, the job is dropped without being run, so a caller that waits for
// its effect must check the status first.
core::Status AppRecorderHost::run_on_main_thread(std::function<void()> job) const {
    auto app = this->app();
    if (!app) return std::unexpected(app.error());
    return app->run_on_main_thread(std::move(job));
}

// The plug-in is looked up at each call, and its absence has an error text of its own, distinct
// from that of an ended application.
core::Status AppRecorderHost::write_clipboard_text(std::string_view text) const {
    auto app = this->app();
    if (!app) return std::unexpected(app.error());
    auto clipboard = app->try_state<framework::ClipboardText>();
    if (!clipboard) return core::fail("the clipboard plug-in is not loaded");
    return clipboard->write_text(text);
}

core::Status AppRecorderHost::open_url(std::string_view url) const {
    auto app = this->app();
    if (!app) return std::unexpected(app.error());
    auto shell = app->try_state<framework::Shell>();
    if (!shell) return core::fail("the shell plug-in is not loaded");
    return shell->open(url);
}

// Also false when the application has ended, since the lookup fails for either reason. The
// parameter hides the member function, hence the explicit this.
bool AppRecorderHost::window_exists(std::string_view window) const { return this->window(window).has_value(); }

core::Status AppRecorderHost::show_window(std::string_view label) const {
    auto window = this->window(label);
    if (!window) return std::unexpected(window.error());
    return window->show();
}

// Hiding a window that does not exist is an error, not a quiet success.
core::Status AppRecorderHost::hide_window(std::string_view label) const {
    auto window = this->window(label);
    if (!window) return std::unexpected(window.error());
    return window->hide();
}

// The position is signed because a monitor left of or above the primary one has negative
// coordinates.
core::Status AppRecorderHost::set_window_bounds(std::string_view label, std::int32_t x, std::int32_t y,
                                                std::uint32_t width, std::uint32_t height) const {
    auto window = this->window(label);
    if (!window) return std::unexpected(window.error());
    return shell::set_window_bounds(*window, x, y, width, height);
}

core::Status AppRecorderHost::set_ignore_cursor_events(std::string_view label, bool ignore) const {
    auto window = this->window(label);
    if (!window) return std::unexpected(window.error());
    return window->set_ignore_cursor_events(ignore);
}

core::Status AppRecorderHost::set_always_on_top(std::string_view label, bool on_top) const {
    auto window = this->window(label);
    if (!window) return std::unexpected(window.error());
    return window->set_always_on_top(on_top);
}

core::Result<double> AppRecorderHost::window_scale_factor(std::string_view label) const {
    auto window = this->window(label);
    if (!window) return std::unexpected(window.error());
    return window->scale_factor();
}

// An ended application, a failed monitor query and a point on no monitor all give none, so the
// caller cannot tell them apart and needs its own fallback scale.
std::optional<double> AppRecorderHost::monitor_scale_at(double x, double y) const {
    auto app = this->app();
    if (!app) return std::nullopt;
    auto monitor = app->monitor_from_point(x, y);
    if (!monitor || !*monitor) return std::nullopt;
    return (*monitor)->scale_factor;
}

}  // namespace zolmi::shell
