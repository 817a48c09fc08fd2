/*
 * Runs the application around one shared `AppState`: handles, windows and trays all point to it,
 * and its mutex guards the lists that several threads use. `Builder::build` fills the state and
 * sets up the plugins, then `App::run` creates the windows, runs the setup step and stays in the
 * event loop until an exit request is let through. Work from other threads reaches the main thread
 * by being posted to that loop. Callbacks are copied out under the lock and called after it is
 * released. `AppState::shutdown` finally takes everything apart, which also frees callbacks that
 * hold a handle to the state.
 */
#include "platform/framework/app.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/framework/detail/app_state.hpp"

namespace zolmi::platform::framework {
namespace {

constexpr const char* kAppLogTarget = "zolmi_platform::framework";

}  // namespace

// "tray:open-menu" passes, while "file.saved" fails on the dot. An empty name fails too.
core::Status validate_event_name(std::string_view name) {
    bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        // The cast matters: `isalnum` is undefined for a negative `char`, which is what bytes of
        // non-ASCII text can be.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
    });
    if (!ok) return core::fail("only alphanumeric, '-', '/', ':', '_' permitted for event names");
    return {};
}

// ---- AppHandle ----------------------------------------------------------------

bool AppHandle::put_state(std::type_index type, std::shared_ptr<void> value) const {
    std::lock_guard lock(state_->mutex);
    // The first value of a type stays. A second one is dropped and false is returned, so
    // references to the first remain valid.
    return state_->states.emplace(type, std::move(value)).second;
}

// The returned pointer shares ownership, so the value outlives a `shutdown` that happens while the
// caller is using it.
std::shared_ptr<void> AppHandle::get_state(std::type_index type) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->states.find(type);
    return it == state_->states.end() ? nullptr : it->second;
}

void AppHandle::missing_state(const char* type_name) {
    std::fprintf(stderr, "state not managed for type %s\n", type_name);
    // A type that was never registered is a programming error, so the process ends here instead of
    // going on with a null state.
    std::abort();
}

// These accessors take no lock and return references into the state, which are valid only as long
// as some handle keeps it alive.
const Context& AppHandle::config() const { return state_->context; }
const PackageInfo& AppHandle::package_info() const { return state_->context.package; }
const std::optional<Image>& AppHandle::default_window_icon() const { return state_->context.default_window_icon; }
const PathResolver& AppHandle::path() const { return state_->paths; }
AssetScope& AppHandle::asset_protocol_scope() const { return state_->asset_scope; }
desktop::Desktop& AppHandle::desktop() const { return *state_->desktop; }
const std::vector<std::string>& AppHandle::args() const { return state_->args; }

// The `Window` returned shares the state and the window's record, so it stays usable after the
// lock is released.
std::optional<Window> AppHandle::get_window(std::string_view label) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& w : state_->windows) {
        if (w->config.label == label) return Window(state_, w);
    }
    return std::nullopt;
}

std::vector<Window> AppHandle::windows() const {
    std::lock_guard lock(state_->mutex);
    std::vector<Window> out;
    for (const auto& w : state_->windows) out.emplace_back(state_, w);
    return out;
}

namespace {

// The name is the device name, not the friendly one. Sizes become unsigned, so the desktop's
// widths and heights must not be negative.
Monitor to_monitor(const desktop::Monitor& m) {
    Monitor out;
    out.name = m.device_name;
    out.size = {static_cast<std::uint32_t>(m.bounds.width), static_cast<std::uint32_t>(m.bounds.height)};
    out.position = {m.bounds.x, m.bounds.y};
    out.work_area_position = {m.work_area.x, m.work_area.y};
    out.work_area_size = {static_cast<std::uint32_t>(m.work_area.width),
                          static_cast<std::uint32_t>(m.work_area.height)};
    out.scale_factor = m.scale;
    return out;
}

}  // namespace

core::Result<std::vector<Monitor>> AppHandle::available_monitors() const {
    auto monitors = state_->desktop->enumerate_monitors();
    if (!monitors) return core::fail(std::move(monitors.error()));
    std::vector<Monitor> out;
    for (const auto& m : *monitors) out.push_back(to_monitor(m));
    return out;
}

// Having no primary monitor is a success with an empty optional, not an error.
core::Result<std::optional<Monitor>> AppHandle::primary_monitor() const {
    auto m = state_->desktop->primary_monitor();
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(*m));
}

core::Result<std::optional<Monitor>> AppHandle::monitor_from_point(double x, double y) const {
    // Rounds down rather than towards zero: -0.5 becomes -1, which belongs to a monitor left of
    // the origin, where a plain cast would give 0 and pick the wrong one.
    auto m = state_->desktop->monitor_from_point(
        {static_cast<std::int32_t>(std::floor(x)), static_cast<std::int32_t>(std::floor(y))});
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(*m));
}

core::Result<PhysicalPosition> AppHandle::cursor_position() const {
    auto p = state_->desktop->cursor_position();
    if (!p) return core::fail(std::move(p.error()));
    return PhysicalPosition{p->x, p->y};
}

namespace {

// Delivers one event in a fixed order: journal, listeners, observer, web views. Everything to be
// called is collected under the lock and called without it, so a listener may itself emit, listen
// or unlisten.
core::Status emit_event(const std::shared_ptr<AppState>& app, std::optional<std::string> target,
                        std::string_view name, const core::json::OrderedValue& payload) {
    if (auto valid = validate_event_name(name); !valid) return valid;
    std::vector<std::shared_ptr<std::function<void(const Event&)>>> handlers;
    std::shared_ptr<std::function<void(const EmittedEvent&)>> observer;
    std::vector<std::shared_ptr<WindowState>> webviews;  // the windows the event reaches
    EmittedEvent emitted{std::string(name), target, payload};
    // The payload is turned into text once, and listeners and web views share that text. The
    // journal and the observer get the structured value.
    Event event{std::string(name), core::json::to_text(payload)};
    // The size charged to the journal. The name "saved" sent to "main" with the payload {"id":7}
    // costs 5 + 4 + 8 = 17 bytes.
    const std::size_t event_bytes = name.size() + (target ? target->size() : 0) + event.payload.size();
    {
        std::lock_guard lock(app->mutex);
        if (target) {
            bool found = std::any_of(app->windows.begin(), app->windows.end(),
                                     [&](const auto& w) { return w->config.label == *target; });
            // An unknown target fails before anything is journaled or called.
            if (!found) return core::fail(fmt::format("window not found: {}", *target));
        }
        for (const auto& listener : app->listeners) {
            // Listeners match by event name alone and hear targeted events too; the target narrows
            // only the web views.
            if (listener.event == name) handlers.push_back(listener.handler);
        }
        app->journal.push_back({emitted, event_bytes});
        app->journal_bytes += event_bytes;
        // Oldest first; the newest event always stays, however large.
        while (app->journal.size() > 1 &&
               (app->journal.size() > kEventJournalMaxEvents || app->journal_bytes > kEventJournalMaxBytes)) {
            // Takes off the size stored with the entry, so the running total always equals the sum
            // of what is left.
            app->journal_bytes -= app->journal.front().bytes;
            app->journal.pop_front();
        }
        observer = app->observer;
        for (const auto& w : app->windows) {
            if (!target || w->config.label == *target) webviews.push_back(w);
        }
    }
    // A listener's failure is its own; the other listeners and the web views
    // still hear the event.
    for (const auto& handler : handlers) {
        try {
            (*handler)(event);
        } catch (const std::exception& e) {
            core::log::error("zolmi_platform::app", "event listener failed", {{"event", event.name}, {"error", e.what()}});
        } catch (...) {
            core::log::error("zolmi_platform::app", "event listener failed", {{"event", event.name}});
        }
    }
    if (observer) {
        try {
            (*observer)(emitted);
        } catch (const std::exception& e) {
            core::log::error("zolmi_platform::app", "event observer failed", {{"event", event.name}, {"error", e.what()}});
        }
    }
    // Web views come last, after the listeners and the observer have returned.
    for (const auto& w : webviews) w->webview.receive(event.name, event.payload);
    return {};
}

}  // namespace

core::Status AppHandle::emit(std::string_view event, const core::json::OrderedValue& payload) const {
    return emit_event(state_, std::nullopt, event, payload);
}

core::Status AppHandle::emit_to(std::string_view label, std::string_view event,
                                const core::json::OrderedValue& payload) const {
    return emit_event(state_, std::string(label), event, payload);
}

// The handler is kept behind a shared pointer, so an emit can hold on to it cheaply and still call
// it after it has been removed from the list.
EventId AppHandle::listen(std::string event, std::function<void(const Event&)> handler) const {
    std::lock_guard lock(state_->mutex);
    EventId id = state_->next_listener++;
    state_->listeners.push_back(
        {id, std::move(event), std::make_shared<std::function<void(const Event&)>>(std::move(handler))});
    return id;
}

// An unknown id does nothing. An emit that has already collected its handlers may still call this
// one once more.
void AppHandle::unlisten(EventId id) const {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->listeners, [&](const AppState::Listener& l) { return l.id == id; });
}

// Returns a copy of the events still in the journal; older ones may have been trimmed by
// `emit_event`.
std::vector<EmittedEvent> AppHandle::emitted_events() const {
    std::lock_guard lock(state_->mutex);
    std::vector<EmittedEvent> out;
    out.reserve(state_->journal.size());
    for (const auto& entry : state_->journal) out.push_back(entry.event);
    return out;
}

// There is one observer at a time: a new one replaces the old, and an empty function removes it.
void AppHandle::set_event_observer(std::function<void(const EmittedEvent&)> observer) const {
    std::lock_guard lock(state_->mutex);
    state_->observer =
        observer ? std::make_shared<std::function<void(const EmittedEvent&)>>(std::move(observer)) : nullptr;
}

bool AppHandle::is_main_thread() const { return state_->loop.is_main_thread(); }

// On the main thread the task runs at once, before this returns. From any other thread it is only
// queued, and success means queued, not done.
core::Status AppHandle::run_on_main_thread(std::function<void()> task) const {
    if (state_->loop.is_main_thread()) {
        if (state_->loop.closed()) return core::fail("the event loop is not running any more");
        task();
        return {};
    }
    return state_->loop.post(std::move(task));
}

// Blocks until the loop has run the task. Call it from another thread than the main one, which
// would otherwise wait for work that it has to do itself.
core::Status AppHandle::post_and_wait(std::function<void()> task) const {
    // A promise cannot be copied, but the posted callable may have to be, so the promise is shared
    // through a pointer.
    auto promise = std::make_shared<std::promise<void>>();
    auto done = promise->get_future();
    auto posted = state_->loop.post([promise, task = std::move(task)] {
        task();
        promise->set_value();
    });
    if (!posted) return posted;
    promise.reset();  // a task dropped unrun breaks the promise and wakes us
    try {
        done.get();
    } catch (const std::future_error&) {
        return core::fail("the event loop stopped before running the task");
    }
    return {};
}

// Only asks for the exit: the request is queued even from the main thread, so this returns first,
// and a plugin or the run handler can still prevent it.
void AppHandle::exit(int code) const {
    auto app = state_;
    auto posted = state_->loop.post([app, code] { app->handle_exit_request(code); });
    if (!posted) {
        // The loop has already ended, so the process is on its way out.
        core::log::debug(kAppLogTarget, "exit request after the event loop ended", {{"code", code}});
    }
}

void AppHandle::restart() const {
    {
        std::lock_guard lock(state_->mutex);
        // Set before the exit is queued, so whoever handles that exit already sees that a restart
        // is wanted.
        state_->restart_requested = true;
    }
    exit(kRestartExitCode);
}

bool AppHandle::restart_requested() const {
    std::lock_guard lock(state_->mutex);
    return state_->restart_requested;
}

std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& tray : state_->trays) {
        if (tray->snapshot.id == id) return TrayIcon(state_, tray);
    }
    return std::nullopt;
}

std::vector<TrayIcon> AppHandle::trays() const {
    std::lock_guard lock(state_->mutex);
    std::vector<TrayIcon> out;
    for (const auto& tray : state_->trays) out.emplace_back(state_, tray);
    return out;
}

std::shared_ptr<Plugin> AppHandle::plugin(std::string_view name) const {
    // Plugins are compared in the order they were added, so the first of two with the same name is
    // returned.
    for (const auto& p : state_->plugins) {
        if (p->name() == name) return p;
    }
    return nullptr;
}

WeakAppHandle AppHandle::downgrade() const { return WeakAppHandle(state_); }

// ---- AppState -------------------------------------------------------------------

void AppState::dispatch_run_event(RunEvent& event) {
    // Needs the state to be owned by a shared pointer, as `Builder::build` creates it. Plugins see
    // the event before the run handler, and all share the same object, so a prevention set by one
    // is seen by the next.
    AppHandle handle(shared_from_this());
    for (const auto& plugin : plugins) plugin->on_run_event(handle, event);
    if (run_handler) run_handler(handle, event);
}

void AppState::handle_exit_request(std::optional<int> code) {
    RunEvent event(RunEvent::Kind::ExitRequested, code);
    dispatch_run_event(event);
    // Nothing has been changed yet, so a prevented exit leaves the application running as before.
    if (event.exit_prevented()) return;
    {
        std::lock_guard lock(mutex);
        // The code is stored before the loop is stopped, because `App::run` reads it as soon as
        // the loop returns. A request without a code ends with 0.
        exiting = true;
        exit_code = code.value_or(0);
    }
    loop.stop();
}

void AppState::shutdown() {
    // Locals are destroyed in reverse order, so the plugins, declared first, are released last,
    // after the managed states and windows.
    std::vector<std::shared_ptr<Plugin>> old_plugins;
    std::map<std::type_index, std::shared_ptr<void>> old_states;
    std::vector<std::shared_ptr<WindowState>> old_windows;
    std::vector<std::shared_ptr<TrayState>> old_trays;
    std::vector<Listener> old_listeners;
    decltype(observer) old_observer;
    // The loop closes first; from here on `run_on_main_thread` refuses tasks while the rest is
    // taken apart.
    loop.close();
    {
        std::lock_guard lock(mutex);
        // The lists are swapped out, not cleared in place, because a destructor may call back into
        // a handle that takes this same mutex. A second shutdown, such as the one from `~App`
        // after `run`, finds them empty.
        old_states.swap(states);
        old_windows.swap(windows);
        old_trays.swap(trays);
        old_listeners.swap(listeners);
        old_observer.swap(observer);
    }
    for (const auto& w : old_windows) {
        std::lock_guard lock(w->mutex);
        // A handler that captured a handle keeps the state alive through itself; clearing it
        // breaks that circle. `Window` objects still held elsewhere see the `destroyed` mark.
        w->handlers.clear();
        w->destroyed = true;
    }
    for (const auto& t : old_trays) {
        std::lock_guard lock(t->mutex);
        t->on_menu = nullptr;
        t->on_icon = nullptr;
    }
    old_plugins.swap(plugins);
    window_event_handler = nullptr;
    invoke_handler = nullptr;
    setup = nullptr;
    run_handler = nullptr;
    // Everything dropped here, outside the lock.
}

// ---- App and Builder -------------------------------------------------------------

App::~App() {
    // A moved-from `App` has no state left to shut down.
    if (state_) state_->shutdown();
}

int App::run(RunEventHandler on_run_event) {
    auto app = state_;
    // Set before the windows and the setup step, so that code run from them is recognised as being
    // on the main thread.
    app->loop.set_main_thread(std::this_thread::get_id());
    app->run_handler = std::move(on_run_event);
    AppHandle handle(app);

    for (const auto& config : app->context.windows) {
        if (!config.create) continue;
        auto window = WindowBuilder(handle, config).build();
        if (!window) {
            core::log::error(kAppLogTarget, "failed to create a declared window",
                             {{"label", config.label}, {"error", window.error().chain()}});
            // A failed window or setup step ends the run with code 1 before the loop starts, and
            // neither Ready nor Exit is sent.
            app->shutdown();
            return 1;
        }
    }
    if (app->setup) {
        auto status = app->setup(handle);
        if (!status) {
            core::log::error(kAppLogTarget, "error while running the setup step", {{"error", status.error().chain()}});
            app->shutdown();
            return 1;
        }
    }
    // Sent once the declared windows exist and setup has succeeded, but before the loop handles
    // its first task.
    RunEvent ready(RunEvent::Kind::Ready, std::nullopt);
    app->dispatch_run_event(ready);

    app->loop.run();

    int code = 0;
    {
        std::lock_guard lock(app->mutex);
        code = app->exit_code;
    }
    // Sent after the loop has ended but before `shutdown`, so plugins and the run handler can
    // still reach windows and managed states.
    RunEvent exit_event(RunEvent::Kind::Exit, code);
    app->dispatch_run_event(exit_event);
    app->shutdown();
    return code;
}

Builder::Builder() = default;

// The order of these calls is the order of plugin setup and of run event delivery.
Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
    window_event_handler_ = std::move(handler);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_handler_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHandler handler) {
    setup_ = std::move(handler);
    return *this;
}

Builder& Builder::desktop(std::shared_ptr<desktop::Desktop> desktop) {
    desktop_ = std::move(desktop);
    return *this;
}

Builder& Builder::args(std::vector<std::string> args) {
    args_ = std::move(args);
    return *this;
}

core::Result<App> Builder::build(Context context) {
    auto state = std::make_shared<AppState>(std::move(context));
    // Without a desktop from the caller, a default one is created, so the state never has a null
    // desktop.
    state->desktop = desktop_ ? desktop_ : std::make_shared<desktop::Desktop>();
    state->args = args_;
    state->window_event_handler = window_event_handler_;
    state->invoke_handler = invoke_handler_;
    state->setup = setup_;
    // Managed values go in before the plugins are set up, so that a plugin's setup can already
    // look them up.
    for (auto& [type, value] : states_) state->states.emplace(type, value);
    App app(state);
    AppHandle handle(state);
    // Another program taking the foreground takes the focus from our windows.
    std::weak_ptr<AppState> weak = state;
    // The state owns the desktop, so a strong pointer in this observer would keep both alive for
    // ever. The focus change is posted, so it is handled on the loop and not on the thread that
    // reports it.
    state->desktop->set_foreground_observer([weak](std::optional<desktop::WindowHandle> foreground) {
        if (auto app = weak.lock()) (void)app->loop.post([app, foreground] { app->sync_focus(foreground); });
    });

    // The asset scope's placeholders stand for this user's folders.
    auto data = state->paths.app_data_dir();
    auto resources = state->paths.resource_dir();
    for (std::string pattern : state->context.asset_scope) {
        auto replace = [&](std::string_view key, const core::Result<std::filesystem::path>& folder) {
            if (pattern.rfind(key, 0) != 0) return true;
            if (!folder) return false;
            pattern = folder->string() + pattern.substr(key.size());
            return true;
        };
        // A pattern whose folder could not be found is left out, so the literal placeholder text
        // never enters the scope.
        if (replace("$APPDATA", data) && replace("$RESOURCE", resources)) state->asset_scope.allow_glob(pattern);
    }

    for (const auto& plugin : plugins_) {
        // Added before its own setup, so the plugin can find itself and the earlier ones through
        // the handle, but not those that follow.
        state->plugins.push_back(plugin);
        auto status = plugin->setup(handle);
        if (!status) {
            // The first failure ends the build. The local `app` is destroyed on return, and its
            // destructor shuts down what was set up so far.
            return core::fail(std::move(status.error()).context(fmt::format("plugin {} failed to set up", plugin->name())));
        }
    }
    return app;
}

}  // namespace zolmi::platform::framework
