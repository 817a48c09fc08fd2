#pragma once

// The seven recorder actions a person can give a global shortcut (pause,
// mic, camera, annotation, two screenshots, clipboard history): their fixed
// table, the shortcut each has now (from the settings, else its default),
// the conflict rules with each other and with the start/stop hotkey, their
// registration with the global-shortcut plug-in, the two commands that list
// and change them, and what a press of one does.
//
// Nothing is cached: every operation reads the settings afresh; the
// registrations themselves are the plug-in's.
//
// Three actions belong to features built elsewhere: "camera" (the webcam of
// the running recording), "annotation" (drawing over the recording) and
// "clipboard_history". Until the owner hands its target over with
// `set_recorder_action_target`, such an action is inactive: its shortcut is
// registered nowhere (no key is taken from other programs for a feature that
// is not there) and `get_recorder_shortcuts` reports it "registered": false.

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/framework/app.hpp"
#include "recording/command_order.hpp"
#include "shell/shortcut_text.hpp"

namespace zolmi::shell {

struct RecorderAction {
    std::string_view name;
    std::string_view default_key;  // empty: no default shortcut
};

// In this order: the list `get_recorder_shortcuts` answers, the order of
// registration, and the tie-break where two actions share a shortcut.
inline constexpr std::array<RecorderAction, 7> RECORDER_ACTIONS = {{
    {"pause", "KeyP"},
    {"mic", "KeyM"},
    {"camera", "KeyC"},
    {"annotation", "KeyD"},
    {"screenshot_area", "Digit2"},
    {"screenshot_display", ""},
    {"clipboard_history", "KeyV"},
}};

// One row of `get_recorder_shortcuts`: "action", "hotkey" ("" for none),
// "registered", in that order.
struct RecorderShortcutDto {
    std::string action;
    std::string hotkey;
    bool registered = false;
};
core::json::OrderedValue to_json(const RecorderShortcutDto& row);

// {action name, effective shortcut text or none}, one per action in table order.
struct ActionShortcut {
    std::string_view action;
    std::optional<std::string> hotkey;
};
using ActionShortcutList = std::vector<ActionShortcut>;

// What a feature built elsewhere does for its action.
struct RecorderActionTarget {
    // Carries the action out. "camera" and "annotation" run only while a
    // recording runs or is paused, and an error reaches the user as
    // "recorder-action-error"; "clipboard_history" runs in every phase and
    // an error is only logged ("clipboard history did not open: ...").
    std::function<core::Status(const platform::framework::AppHandle&)> run;
    // Whether the action counts now (the clipboard history's on/off
    // switch); empty: always.
    std::function<bool(const platform::framework::AppHandle&)> enabled;
};

// Switches "camera", "annotation" or "clipboard_history" on (any other name
// fails). When the start-up registration has already run, the action's
// shortcut is registered at once, as that registration would have done.
core::Status set_recorder_action_target(const platform::framework::AppHandle& app, std::string_view action,
                                        RecorderActionTarget target);

// ---- the table and its rules ----

std::optional<std::string> effective_action_shortcut(const platform::framework::AppHandle& app,
                                                     std::string_view action);
// "area", "display" or none.
std::optional<std::string_view> screenshot_action_mode(std::string_view action);
// True for an action whose feature is not there (no target handed over) or
// is switched off (its target's `enabled` says false).
bool action_inactive(const platform::framework::AppHandle& app, std::string_view action);
ActionShortcutList collect_action_shortcuts(const platform::framework::AppHandle& app);
// The first entry in table order (inactive ones included) whose shortcut is
// the pressed one.
std::optional<ActionShortcut> find_action_by_hotkey(const ActionShortcutList& list, const ParsedShortcut& pressed);
// The start/stop hotkey, or another active action, already uses it.
bool shortcut_conflicts(const platform::framework::AppHandle& app, std::string_view action,
                        const ParsedShortcut& shortcut);
// Any of the seven actions, active or not, has it.
bool hotkey_used_by_action(const platform::framework::AppHandle& app, const ParsedShortcut& shortcut);

// ---- registrations ----
// Callers that change registrations outside the setup step hold the writer
// lock (`lock_shortcut_writers`) around the whole change.

// For the clipboard history's switch when it turns on: registers the
// action's shortcut unless it has none or another shortcut of the program
// uses it ("That shortcut is already used by another Zolmi shortcut. ...").
core::Status register_action_shortcut(const platform::framework::AppHandle& app, std::string_view action);
// For the same switch when it turns off: lets the shortcut go unless the
// start/stop hotkey or another active action still uses it.
void unregister_action_shortcut(const platform::framework::AppHandle& app, std::string_view action);
// Registers each active action's shortcut that is free, in table order;
// never unregisters. A refusal is logged and the next action goes on.
void register_recorder_shortcuts(const platform::framework::AppHandle& app, std::string_view start_stop_text);
// This action's shortcut is registered and presses of it reach this action.
bool action_owns_live_shortcut(const platform::framework::AppHandle& app, std::string_view action);

// The one lock of every writer of shortcuts (`set_recorder_shortcut`,
// `update_hotkey`, the clipboard history's switch): a change registers,
// stores and releases as one step, never interleaved with another change.
// Not held across an emit or a wait.
std::unique_lock<std::mutex> lock_shortcut_writers(const platform::framework::AppHandle& app);

// ---- front-end commands ----

std::vector<RecorderShortcutDto> get_recorder_shortcuts(const platform::framework::AppHandle& app);
// Checks, registers the new shortcut, stores the text (trimmed, as typed),
// then lets the old one go. A failure leaves the setting and the
// registrations as they were: a failed save is undone in memory too.
core::Status set_recorder_shortcut(const platform::framework::AppHandle& app, std::string_view action,
                                   std::string_view hotkey);

// ---- presses ----

// True when a recorder action takes the press (its run is started, not
// waited for); false for the start/stop hotkey and for presses no action has.
bool dispatch_recorder_shortcut(const platform::framework::AppHandle& app, const ParsedShortcut& pressed);
// One action's run. Runs of all actions take turns, so call it off the main
// thread.
void run_recorder_action(const platform::framework::AppHandle& app, std::string_view action);
// The "pause" action's run, in its place among the recorder's commands
// (`arrival`, taken at the press): pauses a recording, resumes a paused one.
void run_pause_action(const platform::framework::AppHandle& app, recording::RecorderCommandOrder::Arrival& arrival);
// The same once the wait is over (the order's waiting thread runs it).
void run_pause_now(const platform::framework::AppHandle& app, recording::RecorderCommandOrder::Arrival& arrival);

// Logs the notification plug-in's permission state once (blocking pool).
void log_notification_permission(const platform::framework::AppHandle& app);

}  // namespace zolmi::shell
