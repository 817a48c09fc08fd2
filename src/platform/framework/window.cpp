/*
 * Implements windows over a desktop object that keeps rectangles, visibility and styles, while
 * WindowState keeps focus, scale, flags and handlers. Window methods run their body on the main
 * thread, confirm that the window still exists, change the desktop or the state, and post a
 * WindowEvent when something changed. The loop later delivers that event to the application-wide
 * handler and then to the window's own, and a close request nobody prevented ends in destruction.
 * Mutexes are held just long enough to read or copy state and are released before handlers run, so
 * handlers may call window methods.
 */
#include "platform/framework/window.hpp"

#include <fmt/format.h>

#include "platform/framework/detail/app_state.hpp"
#include "platform/framework/page_view.hpp"

namespace zolmi::platform::framework {
namespace {

// Falls back to 1.0 when the desktop finds no monitor for the rectangle, so callers can multiply
// by the result without a check.
double scale_for(const AppState& app, const desktop::Rect& rect) {
    auto monitor = app.desktop->monitor_from_rect(rect);
    return monitor ? monitor->scale : 1.0;
}

// The answer describes the moment of the call, since the lock is released on return. Bodies on the
// main thread can act on it because the calls to destroy_window_now in this code run there too.
core::Status check_alive(const WindowState& window) {
    std::lock_guard lock(window.mutex);
    if (window.destroyed) return core::fail(fmt::format("window not found: {}", window.config.label));
    return {};
}

// Returns the desktop's record by value, so callers still have the old rectangle to compare with
// after they change the window. A destroyed state and a handle the desktop does not know give the
// same error.
core::Result<desktop::DesktopWindow> desktop_window(const AppState& app, const WindowState& window) {
    if (auto alive = check_alive(window); !alive) return core::fail(std::move(alive.error()));
    auto w = app.desktop->window(window.hwnd);
    if (!w) return core::fail(fmt::format("window not found: {}", window.config.label));
    return *w;
}

WindowEvent make_event(WindowEvent::Kind kind) {
    WindowEvent event;
    event.kind = kind;
    return event;
}

// On the main thread: gives the focus to `target`, taking it from the
// program's other window that had it.
void focus_now(AppState& app, const std::shared_ptr<WindowState>& target) {
    // Working on a copy of the list lets go of the application's mutex before a window's mutex is
    // taken, so the two are not held together.
    std::vector<std::shared_ptr<WindowState>> windows;
    {
        std::lock_guard lock(app.mutex);
        windows = app.windows;
    }
    for (const auto& w : windows) {
        if (w == target) continue;
        bool had_focus = false;
        {
            std::lock_guard lock(w->mutex);
            // Reading and clearing the flag under one lock means a loss of focus is reported once,
            // even when focus_now and blur_now follow each other.
            had_focus = w->focused;
            w->focused = false;
        }
        if (had_focus) {
            auto event = make_event(WindowEvent::Kind::Focused);
            event.focused = false;
            app.post_window_event(w, event);
        }
    }
    bool was_focused = false;
    {
        std::lock_guard lock(target->mutex);
        was_focused = target->focused;
        target->focused = true;
    }
    // The desktop is asked even when the target's flag was already set; only the event below
    // depends on a change. The other window's loss was posted before this window's gain.
    app.desktop->set_foreground_window(target->hwnd);
    if (!was_focused) {
        auto event = make_event(WindowEvent::Kind::Focused);
        event.focused = true;
        app.post_window_event(target, event);
    }
}

// Clears the program's own focus flag and reports the loss; it does not touch the desktop's
// foreground window. A second call finds the flag already cleared and posts nothing.
void blur_now(AppState& app, const std::shared_ptr<WindowState>& window) {
    bool had_focus = false;
    {
        std::lock_guard lock(window->mutex);
        had_focus = window->focused;
        window->focused = false;
    }
    if (had_focus) {
        auto event = make_event(WindowEvent::Kind::Focused);
        event.focused = false;
        app.post_window_event(window, event);
    }
}

}  // namespace

// ---- Webview -----------------------------------------------------------------

bool Webview::supports_scale_control() const {
    std::lock_guard lock(mutex_);
    return supported_;
}

void Webview::set_supports_scale_control(bool supported) {
    std::lock_guard lock(mutex_);
    supported_ = supported;
}

void Webview::set_should_detect_monitor_scale_changes(bool detect) {
    std::lock_guard lock(mutex_);
    // Without scale control the call changes nothing and leaves no journal entry, so the journal
    // lists just the settings that were accepted, in call order.
    if (!supported_) return;
    detect_ = detect;
    journal_.push_back(fmt::format("detect={}", detect));
}

void Webview::set_rasterization_scale(double scale) {
    std::lock_guard lock(mutex_);
    if (!supported_) return;
    scale_ = scale;
    // A scale of 1.25 is recorded as "scale=1.25". Setting the same value again adds another
    // entry, because the old value is not compared.
    journal_.push_back(fmt::format("scale={}", scale));
}

bool Webview::should_detect_monitor_scale_changes() const {
    std::lock_guard lock(mutex_);
    return detect_;
}

double Webview::rasterization_scale() const {
    std::lock_guard lock(mutex_);
    return scale_;
}

std::vector<std::string> Webview::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

void Webview::set_page(std::shared_ptr<PageView> page) {
    std::lock_guard lock(mutex_);
    page_ = std::move(page);
}

std::shared_ptr<PageView> Webview::page() const {
    std::lock_guard lock(mutex_);
    return page_;
}

void Webview::receive(std::string_view event, std::string_view payload) const noexcept {
    std::shared_ptr<PageView> page;
    {
        std::lock_guard lock(mutex_);
        // The copied pointer keeps the page alive during the call below, even if set_page()
        // replaces it meanwhile. The call is made without the lock, so the page can use this web
        // view's methods. Without a page the message is dropped.
        page = page_;
    }
    if (page) page->receive(event, payload);
}

// ---- AppState window plumbing -------------------------------------------------

void AppState::post_window_event(const std::shared_ptr<WindowState>& window, WindowEvent event) {
    // Handlers receive a const event, yet they can write to the shared bool and so keep the window
    // open. The flag survives copying the event into the task; one that the caller supplied is
    // kept.
    if (event.kind == WindowEvent::Kind::CloseRequested && !event.close_prevented) {
        event.close_prevented = std::make_shared<bool>(false);
    }
    // The task owns both the application and the window state, so neither can disappear while the
    // event waits in the loop.
    auto self = shared_from_this();
    (void)loop.post([self, window, event] {
        {
            std::lock_guard lock(window->mutex);
            // The window may have been destroyed between posting and delivery, and then the event
            // is dropped. For that reason destroy_window_now calls the handlers for Destroyed
            // itself instead of posting.
            if (window->destroyed) return;
        }
        Window handle(self, window);
        if (self->window_event_handler) self->window_event_handler(handle, event);
        std::vector<std::shared_ptr<std::function<void(Window&, const WindowEvent&)>>> handlers;
        {
            std::lock_guard lock(window->mutex);
            // The copy lets a handler register another one without disturbing the loop below; the
            // newcomer is first called for the next event.
            handlers = window->handlers;
        }
        for (const auto& h : handlers) (*h)(handle, event);
        // The flag is read after the last handler has returned, so the window's own handlers can
        // still stop a close that the application-wide handler let pass.
        if (event.kind == WindowEvent::Kind::CloseRequested && !*event.close_prevented) {
            self->destroy_window_now(window);
        }
    });
}

// Brings the focus flags in line with the window the desktop has in front. An empty `foreground`
// matches no window, so windows that had the focus lose it.
void AppState::sync_focus(std::optional<desktop::WindowHandle> foreground) {
    std::vector<std::shared_ptr<WindowState>> all;
    {
        std::lock_guard lock(mutex);
        all = windows;
    }
    for (const auto& window : all) {
        bool focused = foreground && window->hwnd == *foreground;
        {
            std::lock_guard lock(window->mutex);
            // A window that is not focusable can lose the focus but not gain it: a change to true
            // is skipped, a change to false goes through. Unchanged and destroyed windows produce
            // no event.
            if (window->destroyed || window->focused == focused || (focused && !window->focusable)) continue;
            window->focused = focused;
        }
        auto event = make_event(WindowEvent::Kind::Focused);
        event.focused = focused;
        post_window_event(window, event);
    }
}

void AppState::destroy_window_now(const std::shared_ptr<WindowState>& window) {
    {
        std::lock_guard lock(window->mutex);
        if (window->destroyed) return;
        // Set before anything else happens, so a repeated or nested call returns above and
        // Destroyed is reported once. Events still queued for the window are dropped on delivery
        // from here on.
        window->destroyed = true;
        window->focused = false;
    }
    {
        std::lock_guard lock(mutex);
        // Leaving the list before the handlers run means they see the application without this
        // window, and its label is free for a new one.
        std::erase(windows, window);
    }
    (void)desktop->destroy_window(window->hwnd);
    Window handle(shared_from_this(), window);
    auto event = make_event(WindowEvent::Kind::Destroyed);
    if (window_event_handler) window_event_handler(handle, event);
    std::vector<std::shared_ptr<std::function<void(Window&, const WindowEvent&)>>> handlers;
    {
        std::lock_guard lock(window->mutex);
        // Swapping the handlers out releases them, with all they captured, after this last event.
        // A handler that captured a Window would otherwise keep its own state alive in a cycle.
        handlers.swap(window->handlers);
    }
    for (const auto& h : handlers) (*h)(handle, event);
}

// Looks up the scale of the windows again after monitors changed. A window whose monitor goes from
// 1.0 to 1.5 gets one ScaleFactorChanged with 1.5 and its present pixel size; the rectangle itself
// is not resized here.
void AppHandle::displays_changed() const {
    auto app = state_;
    (void)run_on_main_thread([app] {
        std::vector<std::shared_ptr<WindowState>> windows;
        {
            std::lock_guard lock(app->mutex);
            windows = app->windows;
        }
        for (const auto& window : windows) {
            auto w = app->desktop->window(window->hwnd);
            if (!w) continue;
            double scale = scale_for(*app, w->rect);
            {
                std::lock_guard lock(window->mutex);
                // Comparing and storing under one lock means an unchanged scale posts nothing, and
                // calling this repeatedly is harmless.
                if (scale == window->scale) continue;
                window->scale = scale;
            }
            auto event = make_event(WindowEvent::Kind::ScaleFactorChanged);
            event.scale_factor = scale;
            event.size = {static_cast<std::uint32_t>(w->rect.width), static_cast<std::uint32_t>(w->rect.height)};
            app->post_window_event(window, event);
        }
    });
}

// ---- Window -------------------------------------------------------------------

const std::string& Window::label() const { return state_->config.label; }
AppHandle Window::app_handle() const { return AppHandle(app_); }
// Handle, label and configuration are filled in by WindowBuilder::build() before the state is
// shared and are not written afterwards here, so these getters take no lock.
std::uint64_t Window::hwnd() const { return state_->hwnd; }
const WindowConfig& Window::config() const { return state_->config; }
Webview& Window::webview() const { return state_->webview; }

bool Window::is_destroyed() const {
    std::lock_guard lock(state_->mutex);
    return state_->destroyed;
}

// Handlers run in the order they were added. There is no way here to remove a single one;
// destruction lets go of them together.
void Window::on_window_event(std::function<void(Window&, const WindowEvent&)> handler) const {
    std::lock_guard lock(state_->mutex);
    state_->handlers.push_back(std::make_shared<std::function<void(Window&, const WindowEvent&)>>(std::move(handler)));
}

// Runs the braced body on the main thread with `app` and `state` in scope.
#define ZOLMI_ON_MAIN(T, ...) \
    return on_main<T>(app_, [app = app_, state = state_]() -> core::Result<T> __VA_ARGS__);

// The macro passes the body through __VA_ARGS__, so commas inside it do no harm. It captures only
// `app` and `state`, which is why methods with a parameter, such as set_title(), write their
// lambda out.
core::Status Window::show() const {
    ZOLMI_ON_MAIN(void, {
        if (auto alive = check_alive(*state); !alive) return alive;
        return app->desktop->set_window_visible(state->hwnd, true);
    })
}

// Reports the loss of focus before the window disappears. A later show() changes the visibility
// alone, so the caller has to use set_focus() to get the focus back.
core::Status Window::hide() const {
    ZOLMI_ON_MAIN(void, {
        if (auto alive = check_alive(*state); !alive) return alive;
        blur_now(*app, state);
        return app->desktop->set_window_visible(state->hwnd, false);
    })
}

// Only asks for the close: success means the request was handed on, and a handler may still
// prevent it. The window continues to exist until the loop has delivered the event.
core::Status Window::close() const {
    ZOLMI_ON_MAIN(void, {
        if (auto alive = check_alive(*state); !alive) return alive;
        app->post_window_event(state, make_event(WindowEvent::Kind::CloseRequested));
        return {};
    })
}

// Skips CloseRequested, so no handler can refuse. The Destroyed handlers have run by the time the
// body returns.
core::Status Window::destroy() const {
    ZOLMI_ON_MAIN(void, {
        if (auto alive = check_alive(*state); !alive) return alive;
        app->destroy_window_now(state);
        return {};
    })
}

core::Status Window::minimize() const {
    ZOLMI_ON_MAIN(void, {
        if (auto alive = check_alive(*state); !alive) return alive;
        blur_now(*app, state);
        return app->desktop->minimize_window(state->hwnd);
    })
}

// minimize() cleared the focus flag and this call does not set it again; set_focus() does.
core::Status Window::unminimize() const {
    ZOLMI_ON_MAIN(void, {
        if (auto alive = check_alive(*state); !alive) return alive;
        return app->desktop->restore_window(state->hwnd);
    })
}

// A window that is hidden or not focusable yields success without taking the focus, so a caller
// that needs certainty has to ask is_focused() afterwards.
core::Status Window::set_focus() const {
    ZOLMI_ON_MAIN(void, {
        auto w = desktop_window(*app, *state);
        if (!w) return core::fail(std::move(w.error()));
        {
            std::lock_guard lock(state->mutex);
            if (!state->focusable) return {};
        }
        // A hidden window cannot take the focus; asking is not an error.
        if (!w->visible) return {};
        focus_now(*app, state);
        return {};
    })
}

core::Status Window::set_always_on_top(bool on_top) const {
    return on_main<void>(app_, [app = app_, state = state_, on_top]() -> core::Status {
        if (auto alive = check_alive(*state); !alive) return alive;
        return app->desktop->set_topmost(state->hwnd, on_top);
    });
}

core::Status Window::set_ignore_cursor_events(bool ignore) const {
    return on_main<void>(app_, [state = state_, ignore]() -> core::Status {
        if (auto alive = check_alive(*state); !alive) return alive;
        std::lock_guard lock(state->mutex);
        // The choice is kept in the state alone; the desktop is not told about it here, and
        // ignores_cursor_events() reads the same flag back.
        state->ignore_cursor = ignore;
        return {};
    });
}

core::Status Window::set_focusable(bool focusable) const {
    return on_main<void>(app_, [app = app_, state = state_, focusable]() -> core::Status {
        if (auto alive = check_alive(*state); !alive) return alive;
        {
            std::lock_guard lock(state->mutex);
            state->focusable = focusable;
        }
        // A window that may no longer take the focus also gives up the one it holds. blur_now()
        // locks the window's mutex itself, so the block above has to end first.
        if (!focusable) blur_now(*app, state);
        return {};
    });
}

core::Status Window::set_title(std::string title) const {
    return on_main<void>(app_, [app = app_, state = state_, title = std::move(title)]() -> core::Status {
        if (auto alive = check_alive(*state); !alive) return alive;
        return app->desktop->set_window_title(state->hwnd, title);
    });
}

core::Status Window::set_size(Size size) const {
    return on_main<void>(app_, [app = app_, state = state_, size]() -> core::Status {
        auto w = desktop_window(*app, *state);
        if (!w) return core::fail(std::move(w.error()));
        double scale = 1.0;
        {
            std::lock_guard lock(state->mutex);
            scale = state->scale;
        }
        PhysicalSize physical = to_physical(size, scale);
        const auto& config = state->config;
        // The configured minimum is in logical units and is scaled before comparing: with
        // min_width 400 at scale 1.5, a request for 500 pixels becomes 600. The limit also holds
        // for sizes given in pixels.
        if (config.min_width) physical.width = std::max<std::uint32_t>(physical.width, std::lround(*config.min_width * scale));
        if (config.min_height) physical.height = std::max<std::uint32_t>(physical.height, std::lround(*config.min_height * scale));
        // Starting from the current rectangle keeps x and y, so the window grows or shrinks at its
        // right and bottom edges.
        desktop::Rect rect = w->rect;
        rect.width = static_cast<std::int32_t>(physical.width);
        rect.height = static_cast<std::int32_t>(physical.height);
        if (auto status = app->desktop->set_window_rect(state->hwnd, rect); !status) return status;
        // Asking for the size the window already has still succeeds but reports no Resized. The
        // event carries the pixel size after the minimum was applied.
        if (rect != w->rect) {
            auto event = make_event(WindowEvent::Kind::Resized);
            event.size = physical;
            app->post_window_event(state, event);
        }
        return {};
    });
}

namespace {

// On the main thread: moves the window and reports Moved, and
// ScaleFactorChanged when it lands on a monitor of another scale.
core::Status move_now(AppState& app, const std::shared_ptr<WindowState>& state, const desktop::DesktopWindow& w,
                      PhysicalPosition to) {
    desktop::Rect rect = w.rect;
    rect.x = to.x;
    rect.y = to.y;
    if (auto status = app.desktop->set_window_rect(state->hwnd, rect); !status) return status;
    // Moving to the present position posts no Moved, though the scale below is still checked.
    if (rect != w.rect) {
        auto moved = make_event(WindowEvent::Kind::Moved);
        moved.position = to;
        app.post_window_event(state, moved);
    }
    // Looked up for the new rectangle. Going from a monitor at 1.0 to one at 1.5, an 800 by 600
    // window keeps 800 by 600 pixels; handlers learn the new scale and this size from the event,
    // which is posted after Moved.
    double new_scale = scale_for(app, rect);
    bool changed = false;
    {
        std::lock_guard lock(state->mutex);
        changed = new_scale != state->scale;
        state->scale = new_scale;
    }
    if (changed) {
        auto event = make_event(WindowEvent::Kind::ScaleFactorChanged);
        event.scale_factor = new_scale;
        event.size = {static_cast<std::uint32_t>(rect.width), static_cast<std::uint32_t>(rect.height)};
        app.post_window_event(state, event);
    }
    return {};
}

}  // namespace

core::Status Window::set_position(Position position) const {
    return on_main<void>(app_, [app = app_, state = state_, position]() -> core::Status {
        auto w = desktop_window(*app, *state);
        if (!w) return core::fail(std::move(w.error()));
        double scale = 1.0;
        {
            std::lock_guard lock(state->mutex);
            scale = state->scale;
        }
        // The conversion gets the scale the window had before the move, even when the target lies
        // on a monitor with another scale; move_now() updates it afterwards.
        return move_now(*app, state, *w, to_physical(position, scale));
    });
}

// Centres within the monitor's work area and adds the area's own origin, so it also works on a
// monitor that does not start at 0. The division drops the half pixel: an area 1920 wide and a
// window 801 wide give an offset of 559. A window 2000 wide gets -40 and sticks out equally on
// both sides.
core::Status Window::center() const {
    ZOLMI_ON_MAIN(void, {
        auto w = desktop_window(*app, *state);
        if (!w) return core::fail(std::move(w.error()));
        auto monitor = app->desktop->monitor_from_rect(w->rect);
        if (!monitor) return core::fail("no monitor to centre the window on");
        const auto& area = monitor->work_area;
        PhysicalPosition to{area.x + (area.width - w->rect.width) / 2, area.y + (area.height - w->rect.height) / 2};
        return move_now(*app, state, *w, to);
    })
}

core::Result<PhysicalPosition> Window::outer_position() const {
    ZOLMI_ON_MAIN(PhysicalPosition, {
        auto w = desktop_window(*app, *state);
        if (!w) return core::fail(std::move(w.error()));
        return PhysicalPosition{w->rect.x, w->rect.y};
    })
}

core::Result<PhysicalPosition> Window::inner_position() const {
    // Windows of this program have no frame: inner and outer agree.
    return outer_position();
}

core::Result<PhysicalSize> Window::outer_size() const {
    ZOLMI_ON_MAIN(PhysicalSize, {
        auto w = desktop_window(*app, *state);
        if (!w) return core::fail(std::move(w.error()));
        return PhysicalSize{static_cast<std::uint32_t>(w->rect.width), static_cast<std::uint32_t>(w->rect.height)};
    })
}

core::Result<PhysicalSize> Window::inner_size() const { return outer_size(); }

// Answers with the stored scale, which build(), moves and displays_changed() keep up to date,
// rather than asking the desktop again.
core::Result<double> Window::scale_factor() const {
    ZOLMI_ON_MAIN(double, {
        if (auto alive = check_alive(*state); !alive) return core::fail(std::move(alive.error()));
        std::lock_guard lock(state->mutex);
        return state->scale;
    })
}

core::Result<bool> Window::is_visible() const {
    ZOLMI_ON_MAIN(bool, {
        auto w = desktop_window(*app, *state);
        if (!w) return core::fail(std::move(w.error()));
        return w->visible;
    })
}

// Reads the program's own flag, which focus_now(), blur_now() and sync_focus() maintain, not the
// desktop's foreground window.
core::Result<bool> Window::is_focused() const {
    ZOLMI_ON_MAIN(bool, {
        if (auto alive = check_alive(*state); !alive) return core::fail(std::move(alive.error()));
        std::lock_guard lock(state->mutex);
        return state->focused;
    })
}

core::Result<bool> Window::is_minimized() const {
    ZOLMI_ON_MAIN(bool, {
        auto w = desktop_window(*app, *state);
        if (!w) return core::fail(std::move(w.error()));
        return w->minimized;
    })
}

// Tests the same style bit that build() sets for always_on_top, so the desktop's record is the
// single source for this answer.
core::Result<bool> Window::is_always_on_top() const {
    ZOLMI_ON_MAIN(bool, {
        auto w = desktop_window(*app, *state);
        if (!w) return core::fail(std::move(w.error()));
        return (w->ex_style & desktop::kExStyleTopmost) != 0;
    })
}

core::Result<bool> Window::ignores_cursor_events() const {
    ZOLMI_ON_MAIN(bool, {
        if (auto alive = check_alive(*state); !alive) return core::fail(std::move(alive.error()));
        std::lock_guard lock(state->mutex);
        return state->ignore_cursor;
    })
}

core::Result<bool> Window::is_focusable() const {
    ZOLMI_ON_MAIN(bool, {
        if (auto alive = check_alive(*state); !alive) return core::fail(std::move(alive.error()));
        std::lock_guard lock(state->mutex);
        return state->focusable;
    })
}

core::Result<std::string> Window::title() const {
    ZOLMI_ON_MAIN(std::string, {
        auto w = desktop_window(*app, *state);
        if (!w) return core::fail(std::move(w.error()));
        return w->title;
    })
}

// The desktop's monitor is translated into the framework's Monitor by looking it up again at its
// centre point. No monitor under the window is a success with an empty value, whereas center()
// fails in that case.
core::Result<std::optional<Monitor>> Window::current_monitor() const {
    ZOLMI_ON_MAIN(std::optional<Monitor>, {
        auto w = desktop_window(*app, *state);
        if (!w) return core::fail(std::move(w.error()));
        auto monitor = app->desktop->monitor_from_rect(w->rect);
        if (!monitor) return std::optional<Monitor>();
        auto point = monitor->bounds.centre();
        return AppHandle(app).monitor_from_point(point.x, point.y);
    })
}

#undef ZOLMI_ON_MAIN

core::Status Window::with_webview(std::function<void(Webview&)> task) const {
    // Checked here so the caller gets an error for a window already gone, and again in the task
    // because the window can be destroyed in between. In that second case the task is dropped
    // silently, so success does not prove that it ran.
    if (auto alive = check_alive(*state_); !alive) return alive;
    auto state = state_;
    return AppHandle(app_).run_on_main_thread([state, task = std::move(task)] {
        {
            std::lock_guard lock(state->mutex);
            if (state->destroyed) return;
        }
        // Runs without the lock, so the task may call window methods that take it. The captured
        // state keeps the web view alive meanwhile.
        task(state->webview);
    });
}

// ---- WindowBuilder --------------------------------------------------------------

WindowBuilder::WindowBuilder(const AppHandle& app, std::string label, std::string url) : app_(app.internal()) {
    config_.label = std::move(label);
    config_.url = std::move(url);
}

WindowBuilder::WindowBuilder(const AppHandle& app, WindowConfig config)
    : app_(app.internal()), config_(std::move(config)) {}

// The setters only fill the configuration; conflicts between them are settled in build(), so the
// order of the calls does not matter.
WindowBuilder& WindowBuilder::title(std::string title) {
    config_.title = std::move(title);
    return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
    config_.width = width;
    config_.height = height;
    return *this;
}
// These limits stay in the window's configuration: build() raises the first size to them, and
// later set_size() calls are held to them too.
WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
    config_.min_width = width;
    config_.min_height = height;
    return *this;
}
WindowBuilder& WindowBuilder::position(double x, double y) {
    config_.x = x;
    config_.y = y;
    return *this;
}
WindowBuilder& WindowBuilder::decorations(bool on) {
    config_.decorations = on;
    return *this;
}
WindowBuilder& WindowBuilder::transparent(bool on) {
    config_.transparent = on;
    return *this;
}
WindowBuilder& WindowBuilder::shadow(bool on) {
    config_.shadow = on;
    return *this;
}
WindowBuilder& WindowBuilder::always_on_top(bool on) {
    config_.always_on_top = on;
    return *this;
}
WindowBuilder& WindowBuilder::skip_taskbar(bool on) {
    config_.skip_taskbar = on;
    return *this;
}
WindowBuilder& WindowBuilder::visible(bool on) {
    config_.visible = on;
    return *this;
}
WindowBuilder& WindowBuilder::resizable(bool on) {
    config_.resizable = on;
    return *this;
}
WindowBuilder& WindowBuilder::maximizable(bool on) {
    config_.maximizable = on;
    return *this;
}
// Takes effect only for a window that is also built visible and focusable.
WindowBuilder& WindowBuilder::focused(bool on) {
    config_.focus = on;
    return *this;
}
WindowBuilder& WindowBuilder::focusable(bool on) {
    config_.focusable = on;
    return *this;
}
// Wins over position(), whichever of the two is called first.
WindowBuilder& WindowBuilder::center() {
    config_.center = true;
    return *this;
}
WindowBuilder& WindowBuilder::accept_first_mouse(bool on) {
    config_.accept_first_mouse = on;
    return *this;
}
WindowBuilder& WindowBuilder::background_color(std::array<std::uint8_t, 4> rgba) {
    config_.background_color = rgba;
    return *this;
}

core::Result<Window> WindowBuilder::build() const {
    return on_main<Window>(app_, [app = app_, config = config_]() -> core::Result<Window> {
        {
            // The lock ends here although the window is registered much further down. Building on
            // the main thread is what keeps another build from claiming the label in between.
            std::lock_guard lock(app->mutex);
            for (const auto& w : app->windows) {
                if (w->config.label == config.label) {
                    return core::fail(fmt::format("a window with label `{}` already exists", config.label));
                }
            }
        }
        auto primary = app->desktop->primary_monitor();
        // The final monitor is not known before the window has a rectangle, so size and position
        // are worked out with the primary monitor's scale, or 1.0 without a monitor.
        double scale = primary ? primary->scale : 1.0;
        desktop::DesktopWindow dw;
        dw.title = config.title;
        dw.app_name = app->context.package.package_name.empty() ? "zolmi-desktop.exe"
                                                                 : app->context.package.package_name + ".exe";
        dw.process_id = app->desktop->process_id();
        double width = config.width, height = config.height;
        if (config.min_width) width = std::max(width, *config.min_width);
        if (config.min_height) height = std::max(height, *config.min_height);
        // The minimum was applied in logical units above, then scaled and rounded: width 400 with
        // a minimum of 480 at scale 1.25 gives 600 pixels.
        dw.rect.width = static_cast<std::int32_t>(std::lround(width * scale));
        dw.rect.height = static_cast<std::int32_t>(std::lround(height * scale));
        // Both coordinates are needed; a single one counts as no position and the window is
        // centred in the primary work area. At scale 1.25 an x of 10 becomes 12.5 and rounds to
        // 13. Without a position or a monitor the rectangle's initial origin stays.
        if (config.x && config.y && !config.center) {
            dw.rect.x = static_cast<std::int32_t>(std::lround(*config.x * scale));
            dw.rect.y = static_cast<std::int32_t>(std::lround(*config.y * scale));
        } else if (primary) {
            const auto& area = primary->work_area;
            dw.rect.x = area.x + (area.width - dw.rect.width) / 2;
            dw.rect.y = area.y + (area.height - dw.rect.height) / 2;
        }
        dw.visible = config.visible;
        if (config.always_on_top) dw.ex_style |= desktop::kExStyleTopmost;
        if (config.skip_taskbar) dw.ex_style |= desktop::kExStyleToolWindow;
        dw.colour = kAppWindowColour;
        dw.transparent = config.transparent;
        auto page = make_page_view(config, app->desktop);
        if (page) {
            // The painter holds its own share of the page, so the desktop can draw for as long as
            // it keeps the painter. It has to be made before the page is moved into the web view
            // below.
            dw.painter = std::make_shared<const desktop::WindowPainter>(
                [page](const desktop::Rect& rect) { return page->picture(rect); });
        }
        auto state = std::make_shared<WindowState>();
        state->webview.set_page(std::move(page));
        state->config = config;
        state->focusable = config.focusable;
        state->hwnd = app->desktop->create_window(dw);
        // Taken from the monitor the rectangle really lies on, which may differ from the primary
        // one used for sizing. Later moves and display changes compare against this value; no
        // event is posted for it.
        state->scale = scale_for(*app, dw.rect);
        {
            std::lock_guard lock(app->mutex);
            // Registered once handle, scale and page are in place, because from here on other code
            // can find the window through the list.
            app->windows.push_back(state);
        }
        Window window(app, state);
        // Every new web view is offered to the plug-ins.
        for (const auto& plugin : app->plugins) plugin->on_webview_ready(window);
        // Comes last, so the plug-ins have seen the window before its Focused event is posted. A
        // window built hidden is skipped, and show() will not make up for it.
        if (config.visible && config.focus && config.focusable) focus_now(*app, state);
        return window;
    });
}

}  // namespace zolmi::platform::framework
