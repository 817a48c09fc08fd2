/*
 * Runs the first-start setup flow and the restarts that depend on an idle recorder. Persisted
 * settings flags decide whether setup opens at launch or may be offered, while in-memory flags
 * cover the current run. Opening the window records that setup should resume; closing it clears
 * that, counts as a dismissal unless setup was just finished, and brings up the main panel. A
 * relaunch into setup sets the same resume flag, which the next start reads before the completed
 * flag.
 */
#include "shell/onboarding.hpp"

#include <atomic>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "recording/recording_controller.hpp"
#include "shell/main_panel.hpp"
#include "shell/settings.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;
namespace {

constexpr std::string_view kOnboardingLogTarget = "zolmi_desktop_lib::onboarding";

// The flow's flags for one run of the application, never persisted.
struct OnboardingRun {
    // True from the decision to open setup at launch until the attempt has ended, whether it
    // worked or not.
    std::atomic<bool> opening{false};
    // Hand-off from finish_onboarding to the close handler: exactly one
    // close is exempted from counting as a dismissal.
    std::atomic<bool> closing_after_finish{false};
    // Keeps offers away for the rest of the run even if the persisted dismissed flag could not be
    // written.
    std::atomic<bool> dismissed_this_run{false};
};

// Creates the state on first use. The reference returned is read back from the app, so callers
// share the registered instance.
OnboardingRun& onboarding_run(const fw::AppHandle& app) {
    if (auto run = app.try_state<OnboardingRun>()) return *run;
    (void)app.manage(std::make_shared<OnboardingRun>());
    return app.state<OnboardingRun>();
}

// For bookkeeping writes whose failure must not stop the flow: they are logged and otherwise
// ignored.
void warn_on_failure(const core::Status& status, std::string_view what) {
    if (!status) core::log::warn(kOnboardingLogTarget, fmt::format("{}: {}", what, status.error().to_string()));
}

// Called after every successful open, new window or existing one. It wipes earlier dismissals and
// any leftover exemption, so the next close is judged afresh.
void note_setup_window_opened(const fw::AppHandle& app) {
    OnboardingRun& run = onboarding_run(app);
    run.dismissed_this_run.store(false);
    run.closing_after_finish.store(false);
    warn_on_failure(clear_settings_key(app, settings_key::onboarding_dismissed), "could not clear dismissed setup");
    // While the window is open, a quit or crash brings the flow back next time.
    warn_on_failure(set_settings_flag(app, settings_key::onboarding_resume), "could not record setup resume");
}

void on_onboarding_window_event(const fw::AppHandle& app, const fw::WindowEvent& event) {
    if (event.kind != fw::WindowEvent::Kind::CloseRequested) return;
    warn_on_failure(clear_settings_key(app, settings_key::onboarding_resume), "could not clear setup resume");
    OnboardingRun& run = onboarding_run(app);
    // The exchange reads and resets the exemption in one step, so it covers a single close.
    // Without it, closing after a finished setup would be stored as a dismissal.
    if (!run.closing_after_finish.exchange(false)) {
        run.dismissed_this_run.store(true);
        warn_on_failure(set_settings_flag(app, settings_key::onboarding_dismissed), "could not record dismissed setup");
    }
    // Runs after a finish as well as after a dismissal, so finish_onboarding leaves showing the
    // panel to this handler when it closes the window.
    show_main(app);
}

void open_onboarding_at_launch(const fw::AppHandle& app) {
    auto opened = open_onboarding_window(app);
    onboarding_run(app).opening.store(false);
    if (!opened) {
        // A run that ends before its first window was up has nobody to show
        // anything to: that is no fault.
        if (!app.run_on_main_thread([] {})) {
            // The empty task above is a probe: when it cannot be queued, the main loop is taken to
            // be ending and the failure is logged as information.
            core::log::info(kOnboardingLogTarget, "setup window not opened: the application is closing");
            return;
        }
        core::log::error(kOnboardingLogTarget, fmt::format("open setup window at launch: {}", opened.error().to_string()));
        // Never leave the user without a window.
        show_main(app);
    }
}

}  // namespace

core::Status set_settings_flag(const fw::AppHandle& app, std::string_view key) {
    auto store = open_settings_store(app);
    if (!store) return core::fail(std::move(store.error()));
    // Skips the write when the flag is already true; a stored value of another type is
    // overwritten.
    if (auto value = (*store)->get(key); value && value->is_boolean() && value->get<bool>()) return {};
    return write_settings(app, {{std::string(key), core::json::OrderedValue(true)}});
}

core::Status clear_settings_key(const fw::AppHandle& app, std::string_view key) {
    auto store = open_settings_store(app);
    if (!store) return core::fail(std::move(store.error()));
    // A missing key is success and causes no write. Below, an empty value in the change list
    // stands for removal.
    if (!(*store)->get(key)) return {};
    return write_settings(app, {{std::string(key), std::nullopt}});
}

// Returns whether setup is being opened. Resume outranks completed, so a finished installation can
// be sent through setup again; with neither flag set, setup opens too. The dismissed flag is not
// consulted here but in offer_onboarding_window.
bool start_onboarding_at_setup(const fw::AppHandle& app) {
    if (read_settings_flag(app, settings_key::onboarding_resume)) {
        // Cleared before the attempt and set again once the window is up. If opening fails on a
        // completed installation, the next start therefore does not try again.
        warn_on_failure(clear_settings_key(app, settings_key::onboarding_resume), "could not clear resumed setup");
    } else if (read_settings_flag(app, settings_key::onboarding_completed)) {
        warn_on_failure(clear_settings_key(app, settings_key::onboarding_dismissed), "could not clear dismissed setup");
        return false;
    }
    // Must come before the task starts: the task resets the flag, and setting it afterwards could
    // leave it true for good.
    onboarding_run(app).opening.store(true);
    auto started = core::spawn([app] { open_onboarding_at_launch(app); });
    (void)started;
    return true;
}

// Reads the state without creating it; before setup has touched it, the answer is false.
bool onboarding_opening(const fw::AppHandle& app) {
    auto run = app.try_state<OnboardingRun>();
    return run && run->opening.load();
}

// Brings an existing window forward, or builds one and attaches the close handler to it. Each
// successful path ends in note_setup_window_opened.
core::Status open_onboarding_window(const fw::AppHandle& app) {
    if (auto window = app.get_window(kOnboardingLabel)) {
        if (auto shown = window->show(); !shown) return shown;
        (void)window->unminimize();
        if (auto focused = window->set_focus(); !focused) return focused;
        note_setup_window_opened(app);
        return {};
    }
    auto built = fw::WindowBuilder(app, std::string(kOnboardingLabel), "index.html#onboarding")
                     .title("Welcome to Zolmi")
                     .inner_size(760, 540)
                     .resizable(false)
                     .maximizable(false)
                     .build();
    if (built) {
        // The handler belongs to the window, so it holds the app weakly; a strong handle there
        // could keep the app alive through its own window.
        const fw::WeakAppHandle weak = app.downgrade();
        built->on_window_event([weak](fw::Window&, const fw::WindowEvent& event) {
            if (auto strong = weak.upgrade()) on_onboarding_window_event(*strong, event);
        });
        (void)built->set_focus();
        note_setup_window_opened(app);
        return {};
    }
    // Two opens at once: the loser brings forward what the winner built.
    if (auto window = app.get_window(kOnboardingLabel)) {
        (void)window->show();
        (void)window->unminimize();
        (void)window->set_focus();
        note_setup_window_opened(app);
        return {};
    }
    return core::fail(fmt::format("open setup window: {}", built.error().to_string()));
}

// Returns false, without an error, if setup was dismissed earlier or in this run, or if its window
// exists already. True means this call opened it.
core::Result<bool> offer_onboarding_window(const fw::AppHandle& app) {
    if (read_settings_flag(app, settings_key::onboarding_dismissed) || onboarding_run(app).dismissed_this_run.load() ||
        app.get_window(kOnboardingLabel)) {
        return false;
    }
    if (auto opened = open_onboarding_window(app); !opened) return core::fail(std::move(opened.error()));
    return true;
}

// Saves completion first and stops if that fails, leaving the window open so the user can try
// again. Failing to clear the other two flags is just logged.
core::Status finish_onboarding(const fw::AppHandle& app) {
    if (auto completed = set_settings_flag(app, settings_key::onboarding_completed); !completed) {
        return core::fail(fmt::format("Zolmi couldn't save that setup is done: {}", completed.error().to_string()));
    }
    for (std::string_view key : {settings_key::onboarding_dismissed, settings_key::onboarding_resume}) {
        if (auto cleared = clear_settings_key(app, key); !cleared) {
            core::log::warn(kOnboardingLogTarget, fmt::format("could not clear {}: {}", key, cleared.error().to_string()));
        }
    }
    (void)app.emit("onboarding-complete", nullptr);
    auto window = app.get_window(kOnboardingLabel);
    if (!window) {
        // With no window there will be no close event, so the panel has to be shown from here.
        show_main(app);
        return {};
    }
    OnboardingRun& run = onboarding_run(app);
    // Set before close(), because the close handler may run before that call returns.
    run.closing_after_finish.store(true);
    if (auto closed = window->close(); !closed) {
        // The window is still open, so the exemption is withdrawn; otherwise a later close by the
        // user would not count as a dismissal.
        run.closing_after_finish.store(false);
        return core::fail(
            fmt::format("Setup is saved, but its window would not close: {}", closed.error().to_string()));
    }
    return {};
}

namespace {

// Restarts if the recorder is idle and no upload is active, else returns a message for the user.
// Without a registered controller there is nothing to check and the restart goes ahead.
core::Status restart_when_idle_then(const fw::AppHandle& app, bool wait_for_gate,
                                   const std::function<void()>& before_restart) {
    // Declared outside the block so that the gate stays held through the restart; the refusals
    // below release it on return.
    std::optional<core::Semaphore::Permit> permit;
    if (auto controller = app.try_state<recording::RecordingController>()) {
        // The start gate keeps a recording start from slipping in between
        // this check and the exit. A caller that must not wait takes a held
        // gate for what it nearly always is: a recording starting.
        if (wait_for_gate) {
            // Awaited only while the recorder is idle: an upload (a recovery
            // one holds the gate throughout) refuses at once.
            permit = controller->acquire_start_gate_while_idle();
            if (!permit) return core::fail("A recording is in progress. Stop it before restarting.");
        } else {
            permit = controller->start_gate().try_acquire();
            if (!permit) return core::fail("A recording is in progress. Stop it before restarting.");
        }
        // Checked with the gate already held, so an idle answer cannot be made stale by a new
        // start.
        if (controller->snapshot_recording_state().phase != recording::RecordingPhase::Idle) {
            return core::fail("A recording is in progress. Stop it before restarting.");
        }
        if (controller->has_active_upload()) {
            return core::fail("An upload is still finishing. Try again in a moment.");
        }
    }
    // Runs once every check has passed, so a refused restart leaves no side effects such as a
    // resume flag.
    if (before_restart) before_restart();
    app.restart();
    // Held until the process ends: nothing may start a recording now.
    if (permit) permit->forget();
    return {};
}

}  // namespace

// Tries the gate without waiting, so a gate held by anyone is reported as a recording in progress.
core::Status restart_when_recorder_idle(const fw::AppHandle& app) {
    return restart_when_idle_then(app, false, nullptr);
}

// Waits for the gate if the recorder is idle. The resume flag makes start_onboarding_at_setup open
// setup after the restart even if it was completed; if the flag cannot be saved, the app restarts
// anyway.
core::Status relaunch_into_setup(const fw::AppHandle& app) {
    return restart_when_idle_then(app, true, [&app] {
        warn_on_failure(set_settings_flag(app, settings_key::onboarding_resume), "could not record setup resume");
    });
}

}  // namespace zolmi::shell
