#include "shell/recorder_actions.hpp"

#include <map>
#include <memory>
#include <utility>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"
#include "platform/framework/first_use_state.hpp"
#include "platform/framework/plugins/notification.hpp"
#include "recording/command_order.hpp"
#include "recording/recorder_host.hpp"
#include "recording/recording_clock.hpp"
#include "recording/recording_controller.hpp"
#include "shell/settings.hpp"
#include "shell/shortcut_handler.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;
using recording::RecordingPhase;

namespace {

constexpr std::string_view kRecorderActionsLogTarget = "zolmi_desktop_lib::recorder_actions";
constexpr std::string_view kNotificationLogTarget = "zolmi_desktop_lib";

// The actions whose feature another part of the program supplies.
constexpr std::array<std::string_view, 3> kTargetActions = {"camera", "annotation", "clipboard_history"};

bool needs_target(std::string_view action) {
    for (auto name : kTargetActions) {
        if (name == action) return true;
    }
    return false;
}

// The process's shared part of the recorder actions: the targets handed
// over, the writers' lock and the turns the action runs take.
struct RecorderActionState {
    std::mutex mutex;  // guards `targets` and `registered_at_start`
    std::map<std::string, RecorderActionTarget, std::less<>> targets;
    bool registered_at_start = false;
    std::mutex writers;
    core::Semaphore turns{1};
};

RecorderActionState& action_state(const fw::AppHandle& app) { return *fw::state_on_first_use<RecorderActionState>(app); }

std::optional<RecorderActionTarget> target_of(const fw::AppHandle& app, std::string_view action) {
    auto& state = action_state(app);
    std::lock_guard lock(state.mutex);
    auto it = state.targets.find(action);
    if (it == state.targets.end()) return std::nullopt;
    return it->second;
}

const RecorderAction* find_action(std::string_view name) {
    for (const RecorderAction& action : RECORDER_ACTIONS) {
        if (action.name == name) return &action;
    }
    return nullptr;
}

std::string_view default_modifiers(std::string_view action) {
    if (action == "clipboard_history") return "Control+Shift+";
    if (screenshot_action_mode(action)) return "Alt+Shift+";
    return "Control+Alt+";
}

std::optional<std::string> default_shortcut(const RecorderAction& action) {
    if (action.default_key.empty()) return std::nullopt;
    return std::string(default_modifiers(action.name)) + std::string(action.default_key);
}

std::string settings_key_of(std::string_view action) {
    return std::string(settings_key::recorder_shortcut_prefix) + std::string(action);
}

std::optional<ParsedShortcut> parsed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parse_hotkey(*text);
}

// The same shortcut: both parse, to one modifier set and one key.
bool same_shortcut(const std::optional<std::string>& text, const ParsedShortcut& shortcut) {
    auto mine = parsed(text);
    return mine && *mine == shortcut;
}

// The first active entry whose shortcut is `shortcut`.
std::optional<std::string_view> owner_of(const fw::AppHandle& app, const ActionShortcutList& list,
                                         const ParsedShortcut& shortcut) {
    for (const ActionShortcut& entry : list) {
        if (action_inactive(app, entry.action)) continue;
        if (same_shortcut(entry.hotkey, shortcut)) return entry.action;
    }
    return std::nullopt;
}

bool owns_live_shortcut(const fw::AppHandle& app, const ActionShortcutList& list,
                        const std::optional<ParsedShortcut>& start_stop, std::string_view action) {
    const ActionShortcut* entry = nullptr;
    for (const ActionShortcut& candidate : list) {
        if (candidate.action == action) entry = &candidate;
    }
    if (entry == nullptr) return false;
    auto shortcut = parsed(entry->hotkey);
    if (!shortcut) return false;
    auto owner = owner_of(app, list, *shortcut);
    if (!global_shortcut_registered(app, *shortcut)) return false;
    if (start_stop && *start_stop == *shortcut) return false;
    return owner && *owner == action;
}

// One action of the start-up registration (and of a target handed over
// later). Never unregisters.
void register_one(const fw::AppHandle& app, std::string_view action,
                  const std::optional<ParsedShortcut>& start_stop) {
    if (action_inactive(app, action)) return;
    auto shortcut = parsed(effective_action_shortcut(app, action));
    if (!shortcut) return;
    if (start_stop && *start_stop == *shortcut) return;
    // Of two actions with one shortcut only the first registers it.
    if (global_shortcut_registered(app, *shortcut)) return;
    if (auto registered = register_global_shortcut(app, *shortcut); !registered) {
        core::log::warn(kRecorderActionsLogTarget, "recorder shortcut " + std::string(action) +
                                                       " unavailable: " + registered.error().to_string());
    }
}

// What a failed action says: one warning and one event to every window.
void report_action_failure(const fw::AppHandle& app, std::string_view action, const std::string& text) {
    core::log::warn(kRecorderActionsLogTarget, "recorder action " + std::string(action) + " failed: " + text);
    (void)app.emit("recorder-action-error", text);  // nobody to tell when this fails
}

// The recorder's own operations for "pause" and "mic".
core::Status run_recorder_operation(const fw::AppHandle& app, std::string_view action,
                                    const recording::RecordingStateDto& snapshot) {
    auto controller = app.try_state<recording::RecordingController>();
    auto host = app.try_state<recording::RecorderHost>();
    if (!controller || !host) return core::fail("the recorder is not available");
    if (action == "pause") {
        return snapshot.phase == RecordingPhase::Paused ? controller->resume_active_recording(*host)
                                                        : controller->pause_active_recording(*host);
    }
    // "mic": only a recording that has a microphone can be muted. The state
    // snapshot follows the mute at the ticker's pace, so a second press right
    // after the first reads the recording's own flag to toggle back.
    if (!snapshot.mic_active) return {};
    const auto muted_now = controller->session().with([](const std::optional<recording::ActiveRecording>& active) {
        return active && active->clock ? std::optional<bool>(active->clock->mic_muted().load()) : std::nullopt;
    });
    return controller->set_active_mic_muted(!muted_now.value_or(snapshot.mic_muted));
}

recording::RecordingStateDto recorder_snapshot(const fw::AppHandle& app) {
    if (auto controller = app.try_state<recording::RecordingController>()) return controller->snapshot_recording_state();
    return {};
}

}  // namespace

core::json::OrderedValue to_json(const RecorderShortcutDto& row) {
    core::json::OrderedValue out = core::json::OrderedValue::object();
    out["action"] = row.action;
    out["hotkey"] = row.hotkey;
    out["registered"] = row.registered;
    return out;
}

core::Status set_recorder_action_target(const fw::AppHandle& app, std::string_view action,
                                        RecorderActionTarget target) {
    if (!needs_target(action)) return core::fail("no target can be given to recorder action " + std::string(action));
    if (!target.run) return core::fail("recorder action " + std::string(action) + " needs something to run");
    auto& state = action_state(app);
    bool registered_at_start = false;
    {
        std::lock_guard lock(state.mutex);
        state.targets.insert_or_assign(std::string(action), std::move(target));
        registered_at_start = state.registered_at_start;
    }
    if (registered_at_start) {
        auto writers = lock_shortcut_writers(app);
        register_one(app, action, start_stop_shortcut(app));
    }
    return {};
}

std::optional<std::string> effective_action_shortcut(const fw::AppHandle& app, std::string_view name) {
    const RecorderAction* action = find_action(name);
    if (action == nullptr) return std::nullopt;
    auto fallback = default_shortcut(*action);
    auto store = open_settings_store(app);
    if (!store) return fallback;  // the defaults serve; nothing to report
    auto value = (*store)->get(settings_key_of(name));
    if (!value || !value->is_string()) return fallback;
    auto text = value->get<std::string>();
    if (text.empty()) return std::nullopt;  // cleared by the user
    if (parse_hotkey(text)) return text;
    return fallback;
}

std::optional<std::string_view> screenshot_action_mode(std::string_view action) {
    if (action == "screenshot_area") return "area";
    if (action == "screenshot_display") return "display";
    return std::nullopt;
}

bool action_inactive(const fw::AppHandle& app, std::string_view action) {
    if (!needs_target(action)) return false;
    auto target = target_of(app, action);
    if (!target) return true;
    return target->enabled && !target->enabled(app);
}

ActionShortcutList collect_action_shortcuts(const fw::AppHandle& app) {
    ActionShortcutList list;
    list.reserve(RECORDER_ACTIONS.size());
    for (const RecorderAction& action : RECORDER_ACTIONS) {
        list.push_back({action.name, effective_action_shortcut(app, action.name)});
    }
    return list;
}

std::optional<ActionShortcut> find_action_by_hotkey(const ActionShortcutList& list, const ParsedShortcut& pressed) {
    for (const ActionShortcut& entry : list) {
        if (same_shortcut(entry.hotkey, pressed)) return entry;
    }
    return std::nullopt;
}

bool shortcut_conflicts(const fw::AppHandle& app, std::string_view action, const ParsedShortcut& shortcut) {
    if (auto start_stop = start_stop_shortcut(app); start_stop && *start_stop == shortcut) return true;
    for (const ActionShortcut& entry : collect_action_shortcuts(app)) {
        if (entry.action == action || action_inactive(app, entry.action)) continue;
        if (same_shortcut(entry.hotkey, shortcut)) return true;
    }
    return false;
}

bool hotkey_used_by_action(const fw::AppHandle& app, const ParsedShortcut& shortcut) {
    for (const ActionShortcut& entry : collect_action_shortcuts(app)) {
        if (same_shortcut(entry.hotkey, shortcut)) return true;
    }
    return false;
}

core::Status register_action_shortcut(const fw::AppHandle& app, std::string_view action) {
    auto shortcut = parsed(effective_action_shortcut(app, action));
    if (!shortcut) return {};
    if (shortcut_conflicts(app, action, *shortcut)) {
        return core::fail(
            "That shortcut is already used by another Zolmi shortcut. Pick a new key for Clipboard under Shortcuts "
            "first.");
    }
    if (global_shortcut_registered(app, *shortcut)) return {};
    if (auto registered = register_global_shortcut(app, *shortcut); !registered) {
        return core::fail("failed to register shortcut: " + registered.error().to_string());
    }
    return {};
}

void unregister_action_shortcut(const fw::AppHandle& app, std::string_view action) {
    auto shortcut = parsed(effective_action_shortcut(app, action));
    if (!shortcut) return;
    if (shortcut_conflicts(app, action, *shortcut)) return;  // still in use elsewhere
    (void)unregister_global_shortcut(app, *shortcut);          // a refusal changes nothing
}

void register_recorder_shortcuts(const fw::AppHandle& app, std::string_view start_stop_text) {
    {
        auto& state = action_state(app);
        std::lock_guard lock(state.mutex);
        state.registered_at_start = true;
    }
    const auto start_stop = start_stop_shortcut_for(app, start_stop_text);
    for (const RecorderAction& action : RECORDER_ACTIONS) register_one(app, action.name, start_stop);
}

bool action_owns_live_shortcut(const fw::AppHandle& app, std::string_view action) {
    const auto start_stop = start_stop_shortcut(app);
    return owns_live_shortcut(app, collect_action_shortcuts(app), start_stop, action);
}

// Nesting: the settings writers' lock (write_settings) is taken inside this
// one, never the other way round.
std::unique_lock<std::mutex> lock_shortcut_writers(const fw::AppHandle& app) {
    return std::unique_lock(action_state(app).writers);
}

std::vector<RecorderShortcutDto> get_recorder_shortcuts(const fw::AppHandle& app) {
    const auto start_stop = start_stop_shortcut(app);
    const auto list = collect_action_shortcuts(app);
    std::vector<RecorderShortcutDto> rows;
    rows.reserve(list.size());
    for (const ActionShortcut& entry : list) {
        rows.push_back({std::string(entry.action), entry.hotkey.value_or(""),
                        owns_live_shortcut(app, list, start_stop, entry.action)});
    }
    return rows;
}

core::Status set_recorder_shortcut(const fw::AppHandle& app, std::string_view name, std::string_view hotkey) {
    const RecorderAction* action = find_action(name);
    if (action == nullptr) return core::fail("Unknown recorder action");
    const std::string text(core::trim(hotkey));
    const bool clearing = text.empty();

    auto writers = lock_shortcut_writers(app);
    std::optional<ParsedShortcut> wanted;
    if (!clearing) {
        wanted = parse_hotkey(text);
        if (!wanted) return core::fail("invalid hotkey: " + text);
        if (auto start_stop = start_stop_shortcut(app); start_stop && *start_stop == *wanted) {
            return core::fail("That is the start/stop shortcut");
        }
        for (const ActionShortcut& entry : collect_action_shortcuts(app)) {
            if (entry.action != name && same_shortcut(entry.hotkey, *wanted)) {
                return core::fail("Another recording control already uses that shortcut");
            }
        }
    }
    const auto old = parsed(effective_action_shortcut(app, name));
    const bool inactive = action_inactive(app, name);

    // The new shortcut is taken before anything is stored, so a key another
    // program holds leaves the old shortcut working.
    bool newly_registered = false;
    if (wanted && !inactive && !global_shortcut_registered(app, *wanted)) {
        if (auto registered = register_global_shortcut(app, *wanted); !registered) {
            return core::fail("failed to register shortcut: " + registered.error().to_string());
        }
        newly_registered = true;
    }

    // A failed save (or a store that cannot be opened) puts the previous
    // value back in memory, and the registration made above is let go, so
    // neither the setting nor the keys change.
    if (auto written = write_settings(app, {{settings_key_of(name), core::json::OrderedValue(text)}}); !written) {
        if (newly_registered) (void)unregister_global_shortcut(app, *wanted);
        return written;
    }

    // An inactive action registered nothing, so it has nothing to let go.
    if (old && !inactive && (clearing || *old != *wanted) && !shortcut_conflicts(app, name, *old)) {
        (void)unregister_global_shortcut(app, *old);  // a refusal changes nothing
    }
    return {};
}

bool dispatch_recorder_shortcut(const fw::AppHandle& app, const ParsedShortcut& pressed) {
    if (auto start_stop = start_stop_shortcut(app); start_stop && *start_stop == pressed) return false;
    auto found = find_action_by_hotkey(collect_action_shortcuts(app), pressed);
    if (!found) return false;
    std::string action(found->action);
    if (action == "pause") {
        // Pause and resume take their place in the order of the recorder's
        // commands now, at the press, and wait in the order's one waiting
        // thread, never a thread each. Not waited for.
        auto order = app.try_state<recording::RecorderCommandOrder>();
        auto arrival = order ? order->arrive() : recording::RecorderCommandOrder::Arrival();
        if (!order) {
            (void)core::spawn_control([app, arrival = std::move(arrival)]() mutable { run_pause_action(app, arrival); });
            return true;
        }
        std::move(arrival).park([app](recording::RecorderCommandOrder::Arrival& parked,
                                      recording::RecorderCommandOrder::Earlier earlier) {
            // A start a later cancel reached: there is nothing to pause.
            if (earlier.start_cancelled) return;
            run_pause_now(app, parked);
        });
        return true;
    }
    (void)core::spawn_blocking([app, action] { run_recorder_action(app, action); });  // not waited for
    return true;
}

void run_pause_action(const fw::AppHandle& app, recording::RecorderCommandOrder::Arrival& arrival) {
    // The earlier commands take effect first, so a second press finds the
    // first one's pause and resumes.
    if (arrival.wait_for_earlier().start_cancelled) return;
    run_pause_now(app, arrival);
}

void run_pause_now(const fw::AppHandle& app, recording::RecorderCommandOrder::Arrival& arrival) {
    try {
        const auto snapshot = recorder_snapshot(app);
        if (snapshot.phase != RecordingPhase::Recording && snapshot.phase != RecordingPhase::Paused) return;
        auto done = run_recorder_operation(app, "pause", snapshot);
        arrival.took_effect();
        if (!done) report_action_failure(app, "pause", done.error().to_string());
    } catch (const std::exception& e) {
        core::log::warn(kRecorderActionsLogTarget, std::string("recorder action pause failed: ") + e.what());
    }
}

void run_recorder_action(const fw::AppHandle& app, std::string_view action) {
    if (action == "pause") {
        recording::RecorderCommandOrder::Arrival unordered;
        return run_pause_action(app, unordered);
    }
    try {
        // One action at a time: each finds the recorder as the one before left it.
        // The state is held with the turn: a quit may let the application's
        // states go while an action still runs.
        const auto held = fw::state_on_first_use<RecorderActionState>(app);
        auto turn = held->turns.acquire();
        if (needs_target(action)) {
            if (action_inactive(app, action)) return;
            auto target = target_of(app, action);
            if (!target) return;
            if (action == "clipboard_history") {
                // Only logged: there is no window to tell the user in.
                if (auto opened = target->run(app); !opened) {
                    core::log::warn(kRecorderActionsLogTarget,
                                    "clipboard history did not open: " + opened.error().to_string());
                }
                return;
            }
            const auto phase = recorder_snapshot(app).phase;
            if (phase != RecordingPhase::Recording && phase != RecordingPhase::Paused) return;
            if (auto done = target->run(app); !done) report_action_failure(app, action, done.error().to_string());
            return;
        }

        const auto snapshot = recorder_snapshot(app);
        if (auto mode = screenshot_action_mode(action)) {
            if (snapshot.phase != RecordingPhase::Idle) return;
            if (auto sent = app.emit_to("main", "screenshot-shortcut", std::string(*mode)); !sent) {
                core::log::warn(kRecorderActionsLogTarget, "screenshot shortcut not delivered: " + sent.error().to_string());
            }
            return;
        }
        if (action != "pause" && action != "mic") return;
        if (snapshot.phase != RecordingPhase::Recording && snapshot.phase != RecordingPhase::Paused) return;
        if (auto done = run_recorder_operation(app, action, snapshot); !done) {
            report_action_failure(app, action, done.error().to_string());
        }
    } catch (const std::exception& e) {
        // A press must never end the program (an allocation failure included).
        core::log::warn(kRecorderActionsLogTarget, "recorder action " + std::string(action) + " failed: " + e.what());
    }
}

void log_notification_permission(const fw::AppHandle& app) {
    auto notifications = app.try_state<fw::Notifications>();
    if (!notifications) return;  // the plug-in is always loaded by the program; tests may leave it out
    core::log::info(kNotificationLogTarget, "notification permission",
                    {{"state", fw::permission_state_name(notifications->permission_state())}});
}

}  // namespace zolmi::shell
