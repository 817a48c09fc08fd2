#pragma once

// The headless web-view application framework: a builder that collects state
// objects, plug-ins and handlers; the application with its main-thread event
// loop; and `AppHandle`, the cheap shared handle every part of the program
// passes around.
//
// Threading: the thread that calls `App::run` is the main thread. Window
// operations, tray changes and command delivery happen there; callable from
// any thread, they are forwarded and waited for (run inline when already on
// the main thread). Event listeners run on the emitting thread.
//
//     framework::Builder builder;
//     builder.desktop(desktop)
//            .manage(std::make_shared<Config>())
//            .plugin(std::make_shared<framework::StorePlugin>())
//            .invoke_handler([](framework::Invoke& call) { return dispatch(call); })
//            .setup([](framework::AppHandle& app) -> core::Status { ...; return {}; });
//     auto app = builder.build(std::move(context));
//     std::exit(app->run([](framework::AppHandle& app, framework::RunEvent& event) { ... }));

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/framework/context.hpp"
#include "platform/framework/geometry.hpp"
#include "platform/framework/invoke.hpp"
#include "platform/framework/paths.hpp"
#include "platform/framework/tray.hpp"
#include "platform/framework/window.hpp"

namespace zolmi::platform::desktop {
class Desktop;
}

namespace zolmi::platform::framework {

// The exit code that stands for a restart request.
inline constexpr int kRestartExitCode = 2147483647;

struct AppState;
class Plugin;

class RunEvent {
public:
    enum class Kind { Ready, ExitRequested, Exit };

    RunEvent(Kind kind, std::optional<int> code) : kind_(kind), code_(code) {}
    Kind kind() const { return kind_; }
    // The requested exit code (ExitRequested, Exit); none for a plain quit.
    std::optional<int> code() const { return code_; }
    // Keeps the program running (ExitRequested only).
    void prevent_exit() { prevented_ = true; }
    bool exit_prevented() const { return prevented_; }

private:
    Kind kind_;
    std::optional<int> code_;
    bool prevented_ = false;
};

// An event as listeners receive it: its name and its payload as JSON text
// (invalid UTF-8 in its strings replaced by U+FFFD, as everywhere text
// leaves the program).
struct Event {
    std::string name;
    std::string payload;
};

// One emitted event, as the journal and the front-end bridge see it.
struct EmittedEvent {
    std::string name;
    std::optional<std::string> target;  // window label; none: every window
    core::json::OrderedValue payload;    // keys in the order the payload was built
};

using EventId = std::uint64_t;

// Bounds of the journal of emitted events: the most recent events up to this
// many, and up to this many bytes of names, targets and payload texts (a few
// camera frames must not hold on to a lot of memory).
inline constexpr std::size_t kEventJournalMaxEvents = 4096;
inline constexpr std::size_t kEventJournalMaxBytes = 8 << 20;

// Event names: letters, digits, '-', '/', ':' and '_', not empty.
core::Status validate_event_name(std::string_view name);

class WeakAppHandle;

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

    // ---- state objects: one per type, shared by reference ----
    template <class T>
    bool manage(std::shared_ptr<T> value) const {
        return put_state(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(get_state(typeid(T)));
    }
    // A state object the program registered at start-up; its absence is a
    // fault of the program and ends the process.
    template <class T>
    T& state() const {
        auto value = try_state<T>();
        if (!value) missing_state(typeid(T).name());
        return *value;
    }

    // ---- application data ----
    const Context& config() const;
    const PackageInfo& package_info() const;
    const std::optional<Image>& default_window_icon() const;
    const PathResolver& path() const;
    AssetScope& asset_protocol_scope() const;
    desktop::Desktop& desktop() const;
    // Arguments of this launch (without the program path).
    const std::vector<std::string>& args() const;

    // ---- windows and monitors ----
    std::optional<Window> get_window(std::string_view label) const;
    std::vector<Window> windows() const;
    core::Result<std::vector<Monitor>> available_monitors() const;
    core::Result<std::optional<Monitor>> primary_monitor() const;
    core::Result<std::optional<Monitor>> monitor_from_point(double x, double y) const;
    core::Result<PhysicalPosition> cursor_position() const;
    // The simulated desktop's monitors changed (added, removed, another
    // scale): windows whose monitor scale differs now get ScaleFactorChanged,
    // as a display-settings change would bring.
    void displays_changed() const;

    // ---- events ----
    // To every window and every back-end listener. Never throws: a bad name
    // or target is a failed status; a listener that throws is logged and
    // skipped. Payloads are built as ordered values so records keep their key
    // order; a generic document is passed on as it is.
    core::Status emit(std::string_view event, const core::json::OrderedValue& payload) const;
    template <GenericJson J>
    core::Status emit(std::string_view event, const J& payload) const {
        return emit(event, core::json::OrderedValue(payload));
    }
    // To one window (and the back-end listeners); fails when it does not exist.
    core::Status emit_to(std::string_view label, std::string_view event,
                         const core::json::OrderedValue& payload) const;
    template <GenericJson J>
    core::Status emit_to(std::string_view label, std::string_view event, const J& payload) const {
        return emit_to(label, event, core::json::OrderedValue(payload));
    }
    // Listeners run on the emitting thread, in registration order.
    EventId listen(std::string event, std::function<void(const Event&)> handler) const;
    void unlisten(EventId id) const;
    // The journal of emitted events, oldest first (the most recent ones, within
    // kEventJournalMaxEvents and kEventJournalMaxBytes).
    std::vector<EmittedEvent> emitted_events() const;
    // Sees every emitted event after the listeners (the front-end bridge).
    void set_event_observer(std::function<void(const EmittedEvent&)> observer) const;

    // ---- the main thread ----
    bool is_main_thread() const;
    // FIFO; inline when called on the main thread; fails once the loop has gone.
    core::Status run_on_main_thread(std::function<void()> task) const;
    // Runs `task` on the main thread and waits for its result.
    template <class T>
    core::Result<T> run_on_main_thread_and_wait(std::function<core::Result<T>()> task) const;

    // ---- run events ----
    // Raises an exit request with the code (the run-event handler may prevent it).
    void exit(int code) const;
    // Marks the program to be started again and raises an exit request with
    // kRestartExitCode.
    void restart() const;
    bool restart_requested() const;

    // ---- tray ----
    std::optional<TrayIcon> tray_by_id(std::string_view id) const;
    std::vector<TrayIcon> trays() const;

    // ---- command bridge ----
    // Delivers one call from a web view; the answer arrives through
    // `on_answer` exactly once, on whichever thread answers.
    void invoke(InvokeRequest request, std::function<void(InvokeResponse)> on_answer) const;

    // ---- plug-ins ----
    std::shared_ptr<Plugin> plugin(std::string_view name) const;

    WeakAppHandle downgrade() const;
    const std::shared_ptr<AppState>& internal() const { return state_; }

private:
    bool put_state(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> get_state(std::type_index type) const;
    [[noreturn]] static void missing_state(const char* type_name);
    core::Status post_and_wait(std::function<void()> task) const;

    std::shared_ptr<AppState> state_;
};

// A handle that does not keep the application alive (for closures the
// application itself holds).
class WeakAppHandle {
public:
    WeakAppHandle() = default;
    explicit WeakAppHandle(std::weak_ptr<AppState> state) : state_(std::move(state)) {}
    std::optional<AppHandle> upgrade() const {
        if (auto state = state_.lock()) return AppHandle(std::move(state));
        return std::nullopt;
    }

private:
    std::weak_ptr<AppState> state_;
};

template <class T>
core::Result<T> AppHandle::run_on_main_thread_and_wait(std::function<core::Result<T>()> task) const {
    if (is_main_thread()) return task();
    std::optional<core::Result<T>> result;
    auto status = post_and_wait([&] { result.emplace(task()); });
    if (!status) return core::fail(std::move(status.error()));
    if (!result) return core::fail("the event loop dropped the task");
    return std::move(*result);
}

// A plug-in: set up in registration order when the application is built,
// offered every new web view, every run event and the front-end commands
// addressed to it ("plugin:<name>|<command>").
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    virtual core::Status setup(AppHandle& app) {
        (void)app;
        return {};
    }
    // Answers the call (now or later) and returns true, or returns false for a
    // command it does not have.
    virtual bool invoke(std::string_view command, Invoke& call) {
        (void)command;
        (void)call;
        return false;
    }
    virtual void on_webview_ready(Window& window) { (void)window; }
    virtual void on_run_event(AppHandle& app, RunEvent& event) {
        (void)app;
        (void)event;
    }
};

using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;
// Returns true when it took the call.
using InvokeHandler = std::function<bool(Invoke&)>;
using SetupHandler = std::function<core::Status(AppHandle&)>;
using RunEventHandler = std::function<void(AppHandle&, RunEvent&)>;

class App {
public:
    App(App&&) noexcept = default;
    App& operator=(App&&) noexcept = default;
    ~App();

    AppHandle handle() const { return AppHandle(state_); }
    // Makes this thread the main thread, creates the declared windows (in
    // table order), runs the setup step, reports Ready and runs the event loop
    // until an exit request passes. Returns the exit code; a failing setup
    // step returns 1.
    int run(RunEventHandler on_run_event = {});

private:
    friend class Builder;
    explicit App(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
    std::shared_ptr<AppState> state_;
};

class Builder {
public:
    Builder();

    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        states_.push_back({typeid(T), std::static_pointer_cast<void>(std::move(value))});
        return *this;
    }
    Builder& plugin(std::shared_ptr<Plugin> plugin);
    Builder& on_window_event(WindowEventHandler handler);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHandler handler);
    // The simulated desktop the application lives on (default: the built-in one).
    Builder& desktop(std::shared_ptr<desktop::Desktop> desktop);
    Builder& args(std::vector<std::string> args);

    // Sets up the plug-ins in order; fails when one of them fails.
    core::Result<App> build(Context context);

private:
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
    std::vector<std::shared_ptr<Plugin>> plugins_;
    WindowEventHandler window_event_handler_;
    InvokeHandler invoke_handler_;
    SetupHandler setup_;
    std::shared_ptr<desktop::Desktop> desktop_;
    std::vector<std::string> args_;
};

}  // namespace zolmi::platform::framework
