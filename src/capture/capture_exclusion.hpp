#pragma once

// Whether the program's own windows may be left out of screen captures.
// Leaving a window out (display affinity "exclude from capture") is missing
// on old Windows builds and makes windows vanish for the user as well on
// systems without desktop composition, in remote sessions and on streamed or
// virtual displays; there the windows stay visible and are recorded.
//
// One policy per desktop (the program has one): the build number, the
// session id and the streamed-computer finding are read once; the override
// variable, composition, remote session and the window's adapter are checked
// at every decision, so a window created after a remote connection gets the
// current answer.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::capture {

inline constexpr const char* kCaptureExclusionVariable = "ZOLMI_WINDOW_CAPTURE_EXCLUSION";
inline constexpr std::uint32_t kFirstBuildWithCaptureExclusion = 19041;

class CaptureExclusionPolicy {
public:
    explicit CaptureExclusionPolicy(const platform::desktop::Desktop& desktop);
    CaptureExclusionPolicy(const CaptureExclusionPolicy&) = delete;
    CaptureExclusionPolicy& operator=(const CaptureExclusionPolicy&) = delete;

    // None: the window may be left out of captures; else why it may not.
    // Logs the decision when it differs from the previous one.
    std::optional<std::string> capture_exclusion_reason(platform::desktop::WindowHandle window);

    // Read once; unknown when the value is missing or not a number.
    std::optional<std::uint32_t> windows_build_number();
    core::Result<bool> is_composition_enabled() const;
    bool is_remote_session();
    // Read once: the BIOS value that names a streamed computer.
    std::optional<std::string> detect_streamed_computer();
    std::optional<std::string> detect_virtual_display_adapter(platform::desktop::WindowHandle window) const;

private:
    std::optional<std::string> evaluate(platform::desktop::WindowHandle window);
    void log_decision(const std::optional<std::string>& reason);

    const platform::desktop::Desktop& desktop_;
    std::once_flag build_once_;
    std::optional<std::uint32_t> build_;
    std::once_flag session_once_;
    std::optional<std::uint32_t> session_id_;
    std::once_flag streamed_once_;
    std::optional<std::string> streamed_;

    struct NeverDecided {};
    std::mutex last_mutex_;
    std::variant<NeverDecided, std::optional<std::string>> last_ = NeverDecided{};
};

// The application's policy, registered as a state object on first use.
CaptureExclusionPolicy& capture_exclusion_policy(const platform::framework::AppHandle& app);

// Parses a build number text: trimmed, an optional leading "+", decimal digits.
std::optional<std::uint32_t> parse_build_number(std::string_view text);

}  // namespace zolmi::capture
