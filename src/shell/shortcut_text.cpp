/*
 * Parses hotkey texts into a modifier mask and a key name, and reads the start/stop hotkey from
 * the settings store. The parser is strict: one unknown part rejects the whole text. The reader
 * does not validate what it returns, so callers run the text through the parser and choose their
 * own fallback.
 */
#include "shell/shortcut_text.hpp"

#include <array>
#include <vector>

#include "core/log.hpp"
#include "platform/framework/plugins/store.hpp"
#include "shell/settings.hpp"

namespace zolmi::shell {

namespace modifiers = platform::framework::modifiers;

namespace {

constexpr std::string_view kShortcutTextLogTarget = "zolmi_desktop_lib::commands";

// Aliases share one bit, so "Ctrl+KeyR" and "Control+KeyR" parse to equal shortcuts.
std::optional<std::uint32_t> modifier_bit(std::string_view name) {
    if (name == "Cmd" || name == "Meta" || name == "Super") return modifiers::kMeta;
    if (name == "Ctrl" || name == "Control") return modifiers::kControl;
    if (name == "Alt" || name == "Option") return modifiers::kAlt;
    if (name == "Shift") return modifiers::kShift;
    return std::nullopt;
}

constexpr std::array<std::string_view, 12> kOtherKeys = {
    "Space",     "Minus",     "Equal",       "Quote",       "Comma",       "Slash",
    "Period",    "Backslash", "Semicolon",   "Backquote",   "BracketLeft", "BracketRight",
};

bool is_key_name(std::string_view name) {
    if (name.size() == 4 && name.starts_with("Key")) return name[3] >= 'A' && name[3] <= 'Z';
    if (name.size() == 6 && name.starts_with("Digit")) return name[5] >= '0' && name[5] <= '9';
    // Accepts F1 to F12. "F12" builds 1, then 12, and passes; "F13" fails the range check, and
    // "F0" and "F01" fail on the leading zero.
    if (name.starts_with("F") && (name.size() == 2 || name.size() == 3)) {
        std::string_view digits = name.substr(1);
        if (digits.front() == '0') return false;
        int number = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            number = number * 10 + (c - '0');
        }
        return number >= 1 && number <= 12;
    }
    for (std::string_view key : kOtherKeys) {
        if (name == key) return true;
    }
    return false;
}

}  // namespace

// "Control+Alt+KeyR" splits into three parts: the first two give 0x8 | 0x1 = 0x9 and the last
// becomes the key. A doubled or trailing "+" leaves an empty part, which matches no name and
// rejects the text.
std::optional<ParsedShortcut> parse_hotkey(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = text.find('+', start);
        parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // A key alone is refused, as is the empty text, which splits into one empty part.
    if (parts.size() < 2) return std::nullopt;
    ParsedShortcut shortcut;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto bit = modifier_bit(parts[i]);
        if (!bit) return std::nullopt;
        shortcut.modifiers |= *bit;
    }
    if (!is_key_name(parts.back())) return std::nullopt;
    shortcut.key = std::string(parts.back());
    return shortcut;
}

std::string start_stop_hotkey(const platform::framework::AppHandle& app) {
    const std::string fallback(kDefaultStartStopHotkey);
    auto store = open_settings_store(app);
    if (!store) return fallback;  // the default serves; nothing to report

    auto marker = (*store)->get(settings_key::hotkey_default_migration);
    // The marker holds the default text itself, so changing `kDefaultStartStopHotkey` makes this
    // comparison fail in existing profiles and resets their stored hotkey once more.
    if (marker && marker->is_string() && marker->get<std::string>() == kDefaultStartStopHotkey) {
        auto hotkey = (*store)->get(settings_key::hotkey);
        // The user's choice, as stored: the caller validates it.
        if (hotkey && hotkey->is_string()) return hotkey->get<std::string>();
        return fallback;
    }

    // A hotkey stored before the marker existed gives way to the default, once.
    (*store)->set(std::string(settings_key::hotkey), fallback);
    (*store)->set(std::string(settings_key::hotkey_default_migration), fallback);
    // One save covers both the hotkey and its marker. A failure is only logged, and the caller
    // still gets the default.
    if (auto saved = (*store)->save(); !saved) {
        core::log::warn(kShortcutTextLogTarget, "failed to persist hotkey default migration: " + saved.error().chain());
    }
    return fallback;
}

}  // namespace zolmi::shell
