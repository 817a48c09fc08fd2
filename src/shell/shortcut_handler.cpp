/*
 * Turns global shortcut events into recorder actions and tracks which start/stop hotkey is
 * registered. An event passes the hold check first, then the recorder actions, and what they leave
 * goes to a task that picks start or stop from the recording phase. The held keys and the
 * remembered registration sit in one app-managed state behind one mutex, which is released before
 * any plug-in or recorder call. Registration clears a key's hold, so the next press counts as a
 * first press.
 */
#include "shell/shortcut_handler.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "recording/recording_controller.hpp"
#include "shell/cursor_trail.hpp"
#include "shell/main_panel.hpp"
#include "shell/recorder_actions.hpp"
#include "shell/run_events.hpp"
#include "shell/settings.hpp"
#include "shell/tray.hpp"
#include "shell/tray_actions.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;
using recording::RecordingPhase;

namespace {

constexpr std::string_view kHandlerLogTarget = "zolmi_desktop_lib";

// One mutex guards both fields. The held keys are a list because several shortcuts can be down at
// once.
struct ShortcutHandlerState {
    std::mutex mutex;
    std::optional<ParsedShortcut> start_stop;  // what is registered as the start/stop hotkey
    std::vector<ParsedShortcut> held;          // keys whose first press was acted on, until released
};

// Creates the state on first use. Two threads may both get past the lookup, so the result is read
// back from the app after registering, and both end up on the same instance and mutex.
ShortcutHandlerState& handler_state(const fw::AppHandle& app) {
    if (auto state = app.try_state<ShortcutHandlerState>()) return *state;
    (void)app.manage(std::make_shared<ShortcutHandlerState>());  // the first one registered wins
    return app.state<ShortcutHandlerState>();
}

// Dereferences the parse result unchecked, so the default text must stay one that `parse_hotkey`
// accepts. It also runs when the stored text parses, since `value_or` evaluates its argument
// either way.
ParsedShortcut fallback_start_stop() { return *parse_hotkey(kDefaultStartStopHotkey); }

// True for the first press of a hold; false for an auto-repeat.
bool begin_hold(const fw::AppHandle& app, const ParsedShortcut& shortcut) {
    auto& state = handler_state(app);
    std::lock_guard lock(state.mutex);
    if (std::find(state.held.begin(), state.held.end(), shortcut) != state.held.end()) return false;
    state.held.push_back(shortcut);
    return true;
}

// Erasing a shortcut that is not held does nothing, so a release without a recorded press is
// harmless.
void end_hold(const fw::AppHandle& app, const ParsedShortcut& shortcut) {
    auto& state = handler_state(app);
    std::lock_guard lock(state.mutex);
    std::erase(state.held, shortcut);
}

// The stop is the front end's own command, run through the dispatcher (the
// command layer sits above the shell), so every road to a stop is one.
void stop_from_hotkey(const fw::AppHandle& app) {
    fw::InvokeRequest request;
    request.cmd = "stop_recording";
    request.body = nlohmann::json::object();
    request.window_label = "main";
    app.invoke(std::move(request), [](fw::InvokeResponse answer) {
        if (answer.kind != fw::InvokeResponse::Kind::Rejected) return;  // the result itself is not needed
        // A string rejection is logged without JSON quotes; any other value is logged as its JSON
        // text.
        const std::string text = answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
        core::log::warn(kHandlerLogTarget, "hotkey stop failed: " + text);
    });
}

}  // namespace

// The catch keeps standard exceptions from travelling back into the plug-in that calls this
// handler.
void handle_global_shortcut(fw::AppHandle& app, const fw::Shortcut& shortcut, fw::ShortcutState state) {
    try {
        // Releases are handled before anything else: if one were dropped, the shortcut would stay
        // in the held list and its next press would pass for an auto-repeat.
        if (state == fw::ShortcutState::Released) {
            end_hold(app, shortcut);
            return;
        }
        // The Control of a shortcut is no flare gesture.
        if ((shortcut.modifiers & fw::modifiers::kControl) != 0) note_shortcut_control_press();
        if (!begin_hold(app, shortcut)) return;  // auto-repeat of a held key
        if (dispatch_recorder_shortcut(app, shortcut)) return;
        // On the control lane: a crowd of stalled jobs on the other pools
        // never holds the hotkey's stop. Not waited for.
        (void)core::spawn_control([app] { start_stop_hotkey_task(app); });
    } catch (const std::exception& e) {
        core::log::warn(kHandlerLogTarget, std::string("global shortcut not handled: ") + e.what());
    }
}

void start_stop_hotkey_task(const fw::AppHandle& app) {
    auto controller = app.try_state<recording::RecordingController>();
    // Without a recording controller the phase counts as idle, so the press takes the start path.
    const auto phase = controller ? controller->snapshot_recording_state().phase : RecordingPhase::Idle;
    switch (phase) {
        case RecordingPhase::Recording:
        case RecordingPhase::Paused:
            stop_from_hotkey(app);
            return;
        case RecordingPhase::Idle:
            // Starting needs a signed-in user; otherwise an open onboarding window takes
            // precedence over the main panel.
            if (!tray_signed_in(app)) {
                if (!show_onboarding_if_open(app)) show_main(app);
                return;
            }
            start_recording_from_tray(app);
            return;
        // In these phases a start or stop is already under way, so the press is dropped, not
        // queued.
        case RecordingPhase::Countdown:
        case RecordingPhase::Stopping:
        case RecordingPhase::Uploading:
            return;
    }
}

// The answered text can differ from what is registered. A stored "KeyR" has no modifier and does
// not parse, so Control+Alt+KeyR is registered while "KeyR" is returned.
std::string register_start_stop_hotkey(const fw::AppHandle& app) {
    std::string text(kDefaultStartStopHotkey);
    // Opened here just to log a failure, since `start_stop_hotkey` falls back to the default
    // silently.
    if (auto store = open_settings_store(app); store) {
        text = start_stop_hotkey(app);
    } else {
        core::log::warn(kHandlerLogTarget, "could not open settings store: " + store.error().to_string());
    }
    const ParsedShortcut shortcut = parse_hotkey(text).value_or(fallback_start_stop());
    if (auto registered = register_global_shortcut(app, shortcut); !registered) {
        core::log::warn(kHandlerLogTarget,
                        "failed to register global hotkey (may be in use): " + registered.error().to_string());
    } else {
        // Remembered only after success, so a hotkey that could not be registered is never
        // reported as the registered one.
        remember_start_stop_registration(app, shortcut);
    }
    return text;
}

std::optional<ParsedShortcut> start_stop_shortcut(const fw::AppHandle& app) {
    if (auto registered = registered_start_stop_shortcut(app)) return registered;
    return parse_hotkey(start_stop_hotkey(app));
}

std::optional<ParsedShortcut> start_stop_shortcut_for(const fw::AppHandle& app, std::string_view text) {
    if (auto registered = registered_start_stop_shortcut(app)) return registered;
    return parse_hotkey(text);
}

std::optional<ParsedShortcut> registered_start_stop_shortcut(const fw::AppHandle& app) {
    auto& state = handler_state(app);
    std::lock_guard lock(state.mutex);
    return state.start_stop;
}

// Passing no value forgets the registration, after which `start_stop_shortcut` goes back to
// parsing the stored text.
void remember_start_stop_registration(const fw::AppHandle& app, std::optional<ParsedShortcut> shortcut) {
    auto& state = handler_state(app);
    std::lock_guard lock(state.mutex);
    state.start_stop = std::move(shortcut);
}

core::Status register_global_shortcut(const fw::AppHandle& app, const ParsedShortcut& shortcut) {
    auto shortcuts = app.try_state<fw::GlobalShortcuts>();
    if (!shortcuts) return core::fail("the global-shortcut plug-in is not loaded");
    // The hold is cleared before the plug-in call, so a press delivered right after registration
    // is not taken for a repeat. It stays cleared even when that call fails.
    end_hold(app, shortcut);
    return shortcuts->register_shortcut(shortcut);
}

core::Status unregister_global_shortcut(const fw::AppHandle& app, const ParsedShortcut& shortcut) {
    auto shortcuts = app.try_state<fw::GlobalShortcuts>();
    if (!shortcuts) return core::fail("the global-shortcut plug-in is not loaded");
    end_hold(app, shortcut);
    return shortcuts->unregister(shortcut);
}

// A missing plug-in reads as not registered here, whereas registering and unregistering report it
// as an error.
bool global_shortcut_registered(const fw::AppHandle& app, const ParsedShortcut& shortcut) {
    auto shortcuts = app.try_state<fw::GlobalShortcuts>();
    return shortcuts && shortcuts->is_registered(shortcut);
}

}  // namespace zolmi::shell
