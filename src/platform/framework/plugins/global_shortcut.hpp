#pragma once

// Global-shortcut plug-in ("global-shortcut"): system-wide hotkeys. A
// shortcut is modifier bits plus a key code name ("KeyR", "Digit5", "F9",
// "Space"). Presses and releases reach the plug-in's handler on the main
// thread. A shortcut another program holds cannot be registered.
//
// Tests (and the front-end bridge) act as the person at the keyboard with
// press() and release(); pressing again while held repeats the press, as
// keyboard auto-repeat does.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/framework/app.hpp"

namespace zolmi::platform::framework {

namespace modifiers {
inline constexpr std::uint32_t kAlt = 0x1;
inline constexpr std::uint32_t kControl = 0x8;
inline constexpr std::uint32_t kMeta = 0x40;
inline constexpr std::uint32_t kShift = 0x200;
}  // namespace modifiers

struct Shortcut {
    std::uint32_t modifiers = 0;
    std::string key;  // key code name, e.g. "KeyR"
    // "Control+Alt+KeyR" style: modifiers in the order Shift, Control, Alt, Meta.
    std::string to_string() const;
    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// The plug-in's own reading of a shortcut text: modifier names (Shift,
// Control/Ctrl/CommandOrControl, Alt/Option, Meta/Super/Cmd) joined by '+',
// then a key code name; single letters and digits are taken as KeyX/DigitN.
core::Result<Shortcut> parse_shortcut(std::string_view text);

enum class ShortcutState { Pressed, Released };

using ShortcutHandler = std::function<void(AppHandle&, const Shortcut&, ShortcutState)>;

class GlobalShortcuts {
public:
    GlobalShortcuts(WeakAppHandle app, ShortcutHandler handler);

    core::Status register_shortcut(const Shortcut& shortcut);
    core::Status unregister(const Shortcut& shortcut);
    void unregister_all();
    bool is_registered(const Shortcut& shortcut) const;
    std::vector<Shortcut> registered() const;

    // The person at the keyboard. False when no registered shortcut matches
    // (the keys then go to the focused program).
    bool press(const Shortcut& shortcut);
    bool release(const Shortcut& shortcut);

private:
    bool deliver(const Shortcut& shortcut, ShortcutState state);

    WeakAppHandle app_;
    ShortcutHandler handler_;
    mutable std::mutex mutex_;
    std::vector<Shortcut> registered_;
    std::vector<Shortcut> held_;
};

class GlobalShortcutPlugin : public Plugin {
public:
    explicit GlobalShortcutPlugin(ShortcutHandler handler) : handler_(std::move(handler)) {}
    std::string_view name() const override { return "global-shortcut"; }
    core::Status setup(AppHandle& app) override;
    bool invoke(std::string_view command, Invoke& call) override;

private:
    ShortcutHandler handler_;
};

}  // namespace zolmi::platform::framework
