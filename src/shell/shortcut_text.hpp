#pragma once

// Shortcut texts ("Control+Alt+KeyR": modifier names and one W3C key code
// joined by "+"), their parser, and the start/stop hotkey's effective value
// with its one-time default migration.

#include <optional>
#include <string>
#include <string_view>

#include "platform/framework/app.hpp"
#include "platform/framework/plugins/global_shortcut.hpp"

namespace zolmi::shell {

// Modifier bits (Alt 0x1, Control 0x8, Meta 0x40, Shift 0x200) and a key
// name, as the global-shortcut plug-in takes them. Equal when both are.
using ParsedShortcut = platform::framework::Shortcut;

inline constexpr std::string_view kDefaultStartStopHotkey = "Control+Alt+KeyR";

// None for anything but one or more modifier names ("Cmd", "Meta", "Super",
// "Ctrl", "Control", "Alt", "Option", "Shift"; case-sensitive, untrimmed)
// followed by one of the 60 accepted key names.
std::optional<ParsedShortcut> parse_hotkey(std::string_view text);

// The effective start/stop hotkey text. The first read in a profile whose
// migration marker is not the default replaces the stored hotkey with the
// default, once. A store that cannot be opened gives the default.
std::string start_stop_hotkey(const platform::framework::AppHandle& app);

}  // namespace zolmi::shell
