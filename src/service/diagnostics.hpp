#pragma once

// The "recordingDiagnostics" document a streamed recording carries in its
// initiate and complete requests: client, machine and capture settings, and
// after the upload how it went. Every object in it is a generic JSON value,
// so its keys come out in ascending byte order.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace zolmi::service {

inline constexpr std::string_view kSourceVersion = "1.1.82";

struct UploadStats {
    // Millisecond counts as 128-bit values; written saturated to 64 bits.
    unsigned __int128 upload_duration_ms = 0;
    unsigned __int128 finalization_duration_ms = 0;
    std::uint64_t parts = 0;
    std::uint64_t bytes = 0;
};

// The encoder's bit rate for a target height: absent 8000000, up to 720
// 2700000, up to 1080 3500000, up to 1440 4700000, else 8000000.
std::uint64_t video_bitrate_for_height(std::optional<std::uint32_t> height);

// `os_version` is the process's cached operating-system version (null in the
// document when the probe gave nothing).
core::json::Value build_recording_diagnostics(std::optional<std::uint32_t> height,
                                              const std::optional<UploadStats>& stats,
                                              const std::optional<std::string>& os_version);

}  // namespace zolmi::service
