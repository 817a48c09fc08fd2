/*
 * Decides whether a window may be hidden from screen captures, by running a row of checks and
 * returning the first reason against it, or nothing. capture_exclusion_reason() lets evaluate() go
 * from the environment override over the Windows build, composition and remote session to the BIOS
 * texts and display adapters, then logs the outcome if it changed. Facts that stay fixed are
 * cached behind once-flags in the policy object, the others are queried on each call. Missing
 * information mostly counts in favour of hiding.
 */
#include "capture/capture_exclusion.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/framework/first_use_state.hpp"

namespace zolmi::capture {
namespace desktop = platform::desktop;
namespace {

constexpr std::string_view kCaptureExclusionLogTarget = "zolmi_desktop_lib::capture_exclusion";
constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::string_view kTerminalServerKey = "SYSTEM\\CurrentControlSet\\Control\\Terminal Server";
constexpr std::string_view kBiosKey = "HARDWARE\\DESCRIPTION\\System\\BIOS";

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim_ascii(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r\n\v\f");
    return std::string(text.substr(begin, end - begin + 1));
}

// The registry reads have fixed buffers: longer values do not fit and fail.
std::optional<std::string> registry_text(const desktop::Desktop& desk, std::string_view key, std::string_view name,
                                         std::size_t buffer_bytes) {
    auto value = desk.registry_value(desktop::RegistryRoot::local_machine, key, name);
    if (!value) return std::nullopt;
    // A value of another registry type counts as missing.
    const auto* text = std::get_if<std::string>(&*value);
    if (text == nullptr) return std::nullopt;
    // UTF-16 units plus the terminating NUL must fit the buffer.
    if ((text->size() + 1) * 2 > buffer_bytes) return std::nullopt;
    return trim_ascii(*text);
}

// "1"/"on"/"always": exclude; "0"/"off"/"never": keep visible; else none.
std::optional<bool> read_override() {
    const char* raw = std::getenv(kCaptureExclusionVariable);
    if (raw == nullptr) return std::nullopt;
    // Case and outer blanks do not matter, so " ON " works like "on". Unknown words such as "yes"
    // fall through to none, and the normal checks decide.
    std::string value = lower_ascii(trim_ascii(raw));
    if (value == "1" || value == "on" || value == "always") return true;
    if (value == "0" || value == "off" || value == "never") return false;
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_build_number(std::string_view text) {
    std::string trimmed = trim_ascii(text);
    std::string_view digits = trimmed;
    // std::from_chars does not accept a leading plus, so it is removed first; a lone "+" is then
    // refused as empty.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end check refuses trailing text such as "19045a"; the error code covers a missing number
    // and one too large for 32 bits.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Only a reference is kept, so the desktop must outlive the policy.
CaptureExclusionPolicy::CaptureExclusionPolicy(const desktop::Desktop& desktop) : desktop_(desktop) {}

std::optional<std::uint32_t> CaptureExclusionPolicy::windows_build_number() {
    std::call_once(build_once_, [this] {
        // 32 bytes leave room for 15 characters, as (15 + 1) * 2 = 32. A failed read is final too:
        // the flag is then used up and build_ stays empty.
        if (auto text = registry_text(desktop_, kCurrentVersionKey, "CurrentBuildNumber", 32)) {
            build_ = parse_build_number(*text);
        }
    });
    return build_;
}

core::Result<bool> CaptureExclusionPolicy::is_composition_enabled() const {
    return desktop_.system().composition_enabled;
}

bool CaptureExclusionPolicy::is_remote_session() {
    desktop::SystemValues system = desktop_.system();
    if (system.remote_session) return true;
    // The id is stored by the first call that gets this far, not by one that returned above.
    std::call_once(session_once_, [&] { session_id_ = system.session_id; });
    auto glass = desktop_.registry_value(desktop::RegistryRoot::local_machine, kTerminalServerKey, "GlassSessionId");
    if (!glass || !session_id_) return false;
    const auto* number = std::get_if<std::uint32_t>(&*glass);
    if (number == nullptr) return false;
    // A session other than the one named by GlassSessionId is taken as remote: own id 2 against 1
    // gives true. If either number is unknown the answer is no.
    return *number != *session_id_;
}

std::optional<std::string> CaptureExclusionPolicy::detect_streamed_computer() {
    // The first matching value wins and is quoted in its own spelling, although the search ignores
    // case. Finding nothing is also remembered, so the registry is not read again.
    std::call_once(streamed_once_, [this] {
        for (std::string_view name : {"SystemManufacturer", "SystemProductName", "SystemFamily", "BIOSVendor"}) {
            auto value = registry_text(desktop_, kBiosKey, name, 512);
            if (!value) continue;
            if (lower_ascii(*value).find("shadow") != std::string::npos) {
                streamed_ = fmt::format("{} \"{}\" matched \"shadow\"", name, *value);
                return;
            }
        }
    });
    return streamed_;
}

std::optional<std::string> CaptureExclusionPolicy::detect_virtual_display_adapter(desktop::WindowHandle window) const {
    static constexpr std::array<std::string_view, 7> kKeywords = {
        "parsec", "spacedesk", "iddsample", "virtual display", "usbmmidd", "amyuni", "shadow"};
    // Narrows the search to the adapter showing the window. If the window or its monitor cannot be
    // found, this stays empty and every adapter attached to the desktop is considered.
    std::optional<std::string> monitor_name;
    if (auto w = desktop_.window(window)) {
        if (auto monitor = desktop_.monitor_from_rect(w->rect)) {
            std::string name = trim_ascii(monitor->device_name.substr(0, 32));
            if (!name.empty()) monitor_name = name;
        }
    }
    for (const auto& adapter : desktop_.display_adapters()) {
        if (!adapter.attached_to_desktop) continue;
        if (monitor_name && adapter.device_name != *monitor_name) continue;
        std::string description = trim_ascii(adapter.description.substr(0, 128));
        std::string lowered = lower_ascii(description);
        for (std::string_view keyword : kKeywords) {
            if (lowered.find(keyword) != std::string::npos) {
                return fmt::format("\"{}\" matched \"{}\"", description, keyword);
            }
        }
    }
    return std::nullopt;
}

// The order decides which reason is reported when several apply. A forced "exclude" skips all
// further checks, even the one for the Windows build.
std::optional<std::string> CaptureExclusionPolicy::evaluate(desktop::WindowHandle window) {
    if (auto forced = read_override()) {
        if (*forced) return std::nullopt;
        return fmt::format("{} override", kCaptureExclusionVariable);
    }
    // An unknown build does not count against hiding. Build 18363 gives a reason, 19041 itself
    // passes.
    if (auto build = windows_build_number(); build && *build < kFirstBuildWithCaptureExclusion) {
        return fmt::format("Windows build {} predates WDA_EXCLUDEFROMCAPTURE ({})", *build,
                           kFirstBuildWithCaptureExclusion);
    }
    // A failing query counts as composition on.
    if (auto composition = is_composition_enabled(); composition && !*composition) return "desktop composition is off";
    if (is_remote_session()) return "remote desktop session";
    if (auto streamed = detect_streamed_computer()) return fmt::format("streamed computer ({})", *streamed);
    if (auto adapter = detect_virtual_display_adapter(window)) return fmt::format("virtual display adapter ({})", *adapter);
    return std::nullopt;
}

void CaptureExclusionPolicy::log_decision(const std::optional<std::string>& reason) {
    // Held over comparing, logging and storing, so that two threads with the same new decision log
    // it once.
    std::lock_guard lock(last_mutex_);
    // Before the first decision last_ holds NeverDecided, which differs from an empty reason; that
    // is why a first "may be hidden" is logged as well. Only the latest decision is kept, across
    // all windows, so alternating answers are logged each time.
    const auto* previous = std::get_if<std::optional<std::string>>(&last_);
    if (previous != nullptr && *previous == reason) return;
    if (!reason) {
        core::log::info(kCaptureExclusionLogTarget, "capture exclusion on: Zolmi's overlays are left out of recordings");
    } else {
        core::log::info(kCaptureExclusionLogTarget, "capture exclusion off: Zolmi's overlays stay visible and are recorded",
                        {{"reason", *reason}});
    }
    last_ = reason;
}

CaptureExclusionPolicy& capture_exclusion_policy(const platform::framework::AppHandle& app) {
    return *platform::framework::state_on_first_use<CaptureExclusionPolicy>(app, app.desktop());
}

std::optional<std::string> CaptureExclusionPolicy::capture_exclusion_reason(desktop::WindowHandle window) {
    auto reason = evaluate(window);
    log_decision(reason);
    return reason;
}

}  // namespace zolmi::capture
