#include "recording/share_link.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace zolmi::recording {

namespace {
constexpr std::string_view kShareLinkLogTarget = "zolmi_desktop_lib::recording";
}  // namespace

void announce_share_link(const RecorderHost& host, const ShareLink& link) {
    if (auto written = host.write_clipboard_text(link.url); !written) {
        core::log::warn(kShareLinkLogTarget, fmt::format("clipboard write failed: {}", written.error().chain()));
    }
    if (auto opened = host.open_url(link.url); !opened) {
        core::log::warn(kShareLinkLogTarget, fmt::format("share link browser open failed: {}", opened.error().chain()));
    }
    // The link is already on the clipboard and in the browser; the window is a courtesy.
    if (host.window_exists("share")) (void)host.show_window("share");
}

void queue_native_webcam_preview(const RecorderHost& host) {
    // Dropped when the main thread cannot take it: the bubble then shows no frames.
    (void)host.run_on_main_thread([&host] { host.show_native_webcam_preview(); });
}

}  // namespace zolmi::recording
