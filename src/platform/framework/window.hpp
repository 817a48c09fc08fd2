#pragma once

// Web-view windows. A `Window` is a shared handle; every operation may be
// called from any thread: it is carried out on the main thread and waited
// for (inline when already there). Each window is also a top-level window of
// the simulated desktop, owned by this process.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/framework/context.hpp"
#include "platform/framework/geometry.hpp"

namespace zolmi::platform::framework {

struct AppState;
struct WindowState;
class PageView;
class AppHandle;

struct WindowEvent {
    enum class Kind { Resized, Moved, CloseRequested, Destroyed, Focused, ScaleFactorChanged };
    Kind kind = Kind::Resized;
    PhysicalSize size;          // Resized; ScaleFactorChanged: the proposed inner size
    PhysicalPosition position;  // Moved
    bool focused = false;       // Focused
    double scale_factor = 1.0;  // ScaleFactorChanged
    // CloseRequested: keeps the window open.
    void prevent_close() const {
        if (close_prevented) *close_prevented = true;
    }
    std::shared_ptr<bool> close_prevented;
};

// The stand-in for the platform web view inside a window. It records what
// the program orders: automatic scale detection and the pinned scale.
class Webview {
public:
    // Whether this web view offers scale control at all (a runtime without it
    // leaves both settings alone).
    bool supports_scale_control() const;
    void set_supports_scale_control(bool supported);
    void set_should_detect_monitor_scale_changes(bool detect);
    void set_rasterization_scale(double scale);
    bool should_detect_monitor_scale_changes() const;
    double rasterization_scale() const;
    // Orders in the sequence they came: "detect=false", "scale=1.5", ...
    std::vector<std::string> journal() const;

    // The page shown (null: a page that only fills its opaque window).
    void set_page(std::shared_ptr<PageView> page);
    std::shared_ptr<PageView> page() const;
    // An event that reached this web view, its payload as JSON text: the
    // page hears it. Never throws.
    void receive(std::string_view event, std::string_view payload) const noexcept;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<PageView> page_;
    bool supported_ = true;
    bool detect_ = true;
    double scale_ = 1.0;
    std::vector<std::string> journal_;
};

class Window {
public:
    Window(std::shared_ptr<AppState> app, std::shared_ptr<WindowState> state)
        : app_(std::move(app)), state_(std::move(state)) {}

    const std::string& label() const;
    AppHandle app_handle() const;
    // The window's top-level window on the simulated desktop.
    std::uint64_t hwnd() const;

    core::Status show() const;
    core::Status hide() const;
    // Raises CloseRequested; the window is destroyed afterwards unless a
    // handler prevents it.
    core::Status close() const;
    // Destroys at once (no CloseRequested); the label becomes free.
    core::Status destroy() const;
    core::Status minimize() const;
    core::Status unminimize() const;
    core::Status set_focus() const;
    core::Status set_always_on_top(bool on_top) const;
    core::Status set_ignore_cursor_events(bool ignore) const;
    core::Status set_focusable(bool focusable) const;
    core::Status set_title(std::string title) const;
    core::Status set_size(Size size) const;
    core::Status set_position(Position position) const;
    core::Status center() const;

    core::Result<PhysicalPosition> outer_position() const;
    core::Result<PhysicalPosition> inner_position() const;
    core::Result<PhysicalSize> outer_size() const;
    core::Result<PhysicalSize> inner_size() const;
    core::Result<double> scale_factor() const;
    core::Result<bool> is_visible() const;
    core::Result<bool> is_focused() const;
    core::Result<bool> is_minimized() const;
    core::Result<bool> is_always_on_top() const;
    core::Result<bool> ignores_cursor_events() const;
    core::Result<bool> is_focusable() const;
    core::Result<std::string> title() const;
    core::Result<std::optional<Monitor>> current_monitor() const;
    const WindowConfig& config() const;

    // Runs `task` on the window's web view on the main thread: at once when
    // called there, else posted (not waited for). Fails when the loop or the
    // window has gone.
    core::Status with_webview(std::function<void(Webview&)> task) const;
    // The web view itself, for tests reading what was ordered.
    Webview& webview() const;

    // Handlers of this window's events, run on the main thread after the
    // application-wide handler.
    void on_window_event(std::function<void(Window&, const WindowEvent&)> handler) const;

    bool is_destroyed() const;
    const std::shared_ptr<WindowState>& internal() const { return state_; }

private:
    std::shared_ptr<AppState> app_;
    std::shared_ptr<WindowState> state_;
};

// Builds a window at run time: `WindowBuilder(app, "notes", "index.html#notes")
// .title("Notes").inner_size(320, 420).visible(false).build()`.
class WindowBuilder {
public:
    WindowBuilder(const AppHandle& app, std::string label, std::string url);
    explicit WindowBuilder(const AppHandle& app, WindowConfig config);

    WindowBuilder& title(std::string title);
    WindowBuilder& inner_size(double width, double height);
    WindowBuilder& min_inner_size(double width, double height);
    WindowBuilder& position(double x, double y);
    WindowBuilder& decorations(bool on);
    WindowBuilder& transparent(bool on);
    WindowBuilder& shadow(bool on);
    WindowBuilder& always_on_top(bool on);
    WindowBuilder& skip_taskbar(bool on);
    WindowBuilder& visible(bool on);
    WindowBuilder& resizable(bool on);
    WindowBuilder& maximizable(bool on);
    WindowBuilder& focused(bool on);
    WindowBuilder& focusable(bool on);
    WindowBuilder& center();
    WindowBuilder& accept_first_mouse(bool on);
    WindowBuilder& background_color(std::array<std::uint8_t, 4> rgba);
    const WindowConfig& config() const { return config_; }

    // Fails when a window with the label exists.
    core::Result<Window> build() const;

private:
    std::shared_ptr<AppState> app_;
    WindowConfig config_;
};

}  // namespace zolmi::platform::framework
