#pragma once

// Every global shortcut press reaches one handler: the recorder actions get
// the first look, and a press no action takes runs the start/stop task
// (start from the panel when idle, stop a running recording). Also the
// start/stop hotkey's registration: which shortcut is actually registered
// (the fallback Control+Alt+KeyR included) is remembered, so that a change
// lets go of exactly that one.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/plugins/global_shortcut.hpp"
#include "shell/shortcut_text.hpp"

namespace zolmi::shell {

// The handler the global-shortcut plug-in is given (main thread). Acts on
// the first press of a hold only: keyboard auto-repeat delivers more presses
// while a key is held, and a release ends the hold. Never waits.
void handle_global_shortcut(platform::framework::AppHandle& app, const platform::framework::Shortcut& shortcut,
                            platform::framework::ShortcutState state);

// One press of the start/stop hotkey: stops a running or paused recording,
// opens the panel and asks for the source picker when idle and signed in
// (onboarding or the panel when signed out), and does nothing in the other
// phases. Blocks for the picker's second request: run it as a task.
void start_stop_hotkey_task(const platform::framework::AppHandle& app);

// The setup step's registration of the start/stop hotkey: the stored text
// (the default when the store cannot be opened), or Control+Alt+KeyR when
// that does not parse. Answers the text, for `register_recorder_shortcuts`.
std::string register_start_stop_hotkey(const platform::framework::AppHandle& app);

// The start/stop hotkey as the conflict rules and the dispatch see it: the
// registered one (the fallback included), else the parse of the stored
// text (none when it does not parse).
std::optional<ParsedShortcut> start_stop_shortcut(const platform::framework::AppHandle& app);
// The same with the text given by the caller in place of the stored one.
std::optional<ParsedShortcut> start_stop_shortcut_for(const platform::framework::AppHandle& app,
                                                      std::string_view text);
// What is registered now as the start/stop hotkey, if anything.
std::optional<ParsedShortcut> registered_start_stop_shortcut(const platform::framework::AppHandle& app);
void remember_start_stop_registration(const platform::framework::AppHandle& app, std::optional<ParsedShortcut> shortcut);

// The global-shortcut plug-in's operations. A fresh registration (and an
// unregistration) forgets any hold of that key, whose release may never come.
core::Status register_global_shortcut(const platform::framework::AppHandle& app, const ParsedShortcut& shortcut);
core::Status unregister_global_shortcut(const platform::framework::AppHandle& app, const ParsedShortcut& shortcut);
bool global_shortcut_registered(const platform::framework::AppHandle& app, const ParsedShortcut& shortcut);

}  // namespace zolmi::shell
