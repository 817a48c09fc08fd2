#pragma once

// What an application holds; shared by every AppHandle, Window and TrayIcon.
// Private to the framework.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <vector>

#include "platform/desktop/desktop.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/detail/main_loop.hpp"

namespace zolmi::platform::framework {

struct WindowState {
    WindowConfig config;
    desktop::WindowHandle hwnd = 0;
    // Changed on the main thread only; read under the mutex from anywhere.
    mutable std::mutex mutex;
    bool focused = false;
    bool ignore_cursor = false;
    bool focusable = true;
    bool destroyed = false;
    double scale = 1.0;
    std::vector<std::shared_ptr<std::function<void(Window&, const WindowEvent&)>>> handlers;
    Webview webview;
};

struct TrayState {
    mutable std::mutex mutex;
    TraySnapshot snapshot;
    TrayMenuHandler on_menu;
    TrayIconHandler on_icon;
};

struct AppState : std::enable_shared_from_this<AppState> {
    explicit AppState(Context ctx) : context(std::move(ctx)), paths(context.identifier) {}

    Context context;
    PathResolver paths;
    AssetScope asset_scope;
    std::shared_ptr<desktop::Desktop> desktop;
    std::vector<std::string> args;
    detail::MainLoop loop;

    std::vector<std::shared_ptr<Plugin>> plugins;  // fixed after build
    WindowEventHandler window_event_handler;
    InvokeHandler invoke_handler;
    SetupHandler setup;
    RunEventHandler run_handler;

    struct Listener {
        EventId id;
        std::string event;
        std::shared_ptr<std::function<void(const Event&)>> handler;
    };

    // Guards everything below.
    mutable std::mutex mutex;
    std::map<std::type_index, std::shared_ptr<void>> states;
    std::vector<std::shared_ptr<WindowState>> windows;  // creation order
    std::vector<std::shared_ptr<TrayState>> trays;
    std::vector<Listener> listeners;
    EventId next_listener = 1;
    struct JournalEntry {
        EmittedEvent event;
        std::size_t bytes;  // name, target and payload text
    };
    std::deque<JournalEntry> journal;
    std::size_t journal_bytes = 0;  // sum of the entries' bytes
    std::shared_ptr<std::function<void(const EmittedEvent&)>> observer;
    bool restart_requested = false;
    bool exiting = false;
    int exit_code = 0;

    // Delivers a window event on the main thread (posted).
    void post_window_event(const std::shared_ptr<WindowState>& window, WindowEvent event);
    // On the main thread: removes the window and reports Destroyed.
    void destroy_window_now(const std::shared_ptr<WindowState>& window);
    // On the main thread: the focus follows the desktop's foreground window.
    void sync_focus(std::optional<desktop::WindowHandle> foreground);
    // On the main thread: the run event goes to the plug-ins, then the handler.
    void dispatch_run_event(RunEvent& event);
    void handle_exit_request(std::optional<int> code);
    // On the main thread: a call from a web view.
    void dispatch_invoke(Invoke call);
    void route_invoke(Invoke& call);
    // Drops handlers, plug-ins, windows and state objects (they may hold
    // handles to the application).
    void shutdown();
};

// Runs `task` on the main thread and waits (inline when already there).
template <class T>
core::Result<T> on_main(const std::shared_ptr<AppState>& app, std::function<core::Result<T>()> task) {
    return AppHandle(app).run_on_main_thread_and_wait<T>(std::move(task));
}

}  // namespace zolmi::platform::framework
