#include "platform/framework/plugins/global_shortcut.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/desktop/desktop.hpp"
#include "platform/framework/detail/app_state.hpp"
#include "platform/framework/plugins/args.hpp"

namespace zolmi::platform::framework {

std::string Shortcut::to_string() const {
    std::string out;
    auto add = [&](std::uint32_t bit, const char* name) {
        if (modifiers & bit) out += std::string(name) + "+";
    };
    add(modifiers::kShift, "Shift");
    add(modifiers::kControl, "Control");
    add(modifiers::kAlt, "Alt");
    add(modifiers::kMeta, "Meta");
    return out + key;
}

core::Result<Shortcut> parse_shortcut(std::string_view text) {
    Shortcut shortcut;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto plus = text.find('+', start);
        parts.emplace_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string part = parts[i];
        std::string lower = part;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (part.empty()) return core::fail(fmt::format("invalid shortcut `{}`: empty part", text));
        bool last = i + 1 == parts.size();
        if (!last) {
            if (lower == "shift") {
                shortcut.modifiers |= modifiers::kShift;
            } else if (lower == "control" || lower == "ctrl" || lower == "commandorcontrol" || lower == "cmdorctrl") {
                shortcut.modifiers |= modifiers::kControl;
            } else if (lower == "alt" || lower == "option") {
                shortcut.modifiers |= modifiers::kAlt;
            } else if (lower == "meta" || lower == "super" || lower == "cmd" || lower == "command") {
                shortcut.modifiers |= modifiers::kMeta;
            } else {
                return core::fail(fmt::format("invalid shortcut `{}`: unknown modifier `{}`", text, part));
            }
            continue;
        }
        if (part.size() == 1 && std::isalpha(static_cast<unsigned char>(part[0]))) {
            shortcut.key = "Key" + std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(part[0]))));
        } else if (part.size() == 1 && std::isdigit(static_cast<unsigned char>(part[0]))) {
            shortcut.key = "Digit" + part;
        } else {
            shortcut.key = part;
        }
    }
    return shortcut;
}

GlobalShortcuts::GlobalShortcuts(WeakAppHandle app, ShortcutHandler handler)
    : app_(std::move(app)), handler_(std::move(handler)) {}

core::Status GlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
    auto app = app_.upgrade();
    if (!app) return core::fail("the application has ended");
    if (app->desktop().hotkey_taken({shortcut.modifiers, shortcut.key})) {
        return core::fail(fmt::format("{} is already registered by another program", shortcut.to_string()));
    }
    std::lock_guard lock(mutex_);
    if (std::find(registered_.begin(), registered_.end(), shortcut) != registered_.end()) {
        return core::fail(fmt::format("{} is already registered", shortcut.to_string()));
    }
    registered_.push_back(shortcut);
    return {};
}

core::Status GlobalShortcuts::unregister(const Shortcut& shortcut) {
    std::lock_guard lock(mutex_);
    auto it = std::find(registered_.begin(), registered_.end(), shortcut);
    if (it == registered_.end()) return core::fail(fmt::format("{} is not registered", shortcut.to_string()));
    registered_.erase(it);
    std::erase(held_, shortcut);
    return {};
}

void GlobalShortcuts::unregister_all() {
    std::lock_guard lock(mutex_);
    registered_.clear();
    held_.clear();
}

bool GlobalShortcuts::is_registered(const Shortcut& shortcut) const {
    std::lock_guard lock(mutex_);
    return std::find(registered_.begin(), registered_.end(), shortcut) != registered_.end();
}

std::vector<Shortcut> GlobalShortcuts::registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

bool GlobalShortcuts::deliver(const Shortcut& shortcut, ShortcutState state) {
    auto app = app_.upgrade();
    if (!app || !handler_) return false;
    auto handler = handler_;
    auto weak = app_;
    return static_cast<bool>(app->internal()->loop.post([weak, handler, shortcut, state] {
        if (auto handle = weak.upgrade()) handler(*handle, shortcut, state);
    }));
}

bool GlobalShortcuts::press(const Shortcut& shortcut) {
    {
        std::lock_guard lock(mutex_);
        if (std::find(registered_.begin(), registered_.end(), shortcut) == registered_.end()) return false;
        if (std::find(held_.begin(), held_.end(), shortcut) == held_.end()) held_.push_back(shortcut);
    }
    return deliver(shortcut, ShortcutState::Pressed);
}

bool GlobalShortcuts::release(const Shortcut& shortcut) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(held_.begin(), held_.end(), shortcut);
        if (it == held_.end()) return false;
        held_.erase(it);
    }
    return deliver(shortcut, ShortcutState::Released);
}

core::Status GlobalShortcutPlugin::setup(AppHandle& app) {
    app.manage(std::make_shared<GlobalShortcuts>(app.downgrade(), handler_));
    return {};
}

bool GlobalShortcutPlugin::invoke(std::string_view command, Invoke& call) {
    auto& shortcuts = call.app().state<GlobalShortcuts>();
    if (command != "is_registered" && command != "register" && command != "unregister") return false;
    auto text = detail::string_arg(call.payload(), "shortcut");
    if (!text) {
        call.reject(detail::missing_arg(command, "shortcut"));
        return true;
    }
    auto shortcut = parse_shortcut(*text);
    if (!shortcut) {
        call.reject(shortcut.error().to_string());
        return true;
    }
    if (command == "is_registered") {
        call.resolve(shortcuts.is_registered(*shortcut));
        return true;
    }
    auto status = command == "register" ? shortcuts.register_shortcut(*shortcut) : shortcuts.unregister(*shortcut);
    status ? call.resolve(nullptr) : call.reject(status.error().to_string());
    return true;
}

}  // namespace zolmi::platform::framework
