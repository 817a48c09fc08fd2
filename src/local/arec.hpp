#pragma once

// "recording.arec": the Markdown report for AI agents (AREC 1.4, recording
// profile), rebuilt whole at each milestone of local processing and written
// through "recording.arec.tmp".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "local/local_store.hpp"

namespace zolmi::local {

inline constexpr std::string_view kArecPreparing =
    "Preparing: video saved; transcript and frames are being added automatically. Re-read this same file for "
    "updates.";
inline constexpr std::string_view kArecSelectionPending = "Moment selection pending";
inline constexpr std::string_view kArecComplete = "Complete";
inline constexpr std::string_view kArecSelectionUnavailable =
    "Partial: Zolmi moment selection unavailable. Highlight gestures found in the interaction sidecar and overview "
    "screenshots were extracted locally; saved evidence remains usable.";
inline constexpr std::string_view kArecProcessingFailed =
    "Partial: processing failed. Saved evidence remains available; retry in Zolmi for missing evidence.";

// The scheme and host of the product's public web site.
inline constexpr std::string_view kDocsOrigin = "https://zolmi.com";

// "HH:MM:SS.mmm"; hours are not wrapped.
std::string format_clock_time(std::uint64_t ms);

// The whole report text; fails when a document it lists could not be read
// for want of memory ("read <file>: document too large: out of memory").
core::Result<std::string> render_arec(const std::filesystem::path& folder, const core::json::Value& metadata,
                                      const Transcript& transcript, const core::json::Value& sidecar,
                                      const std::vector<core::json::Value>& frames, std::string_view status);

core::Status write_arec(const std::filesystem::path& folder, const core::json::Value& metadata,
                        const Transcript& transcript, const core::json::Value& sidecar,
                        const std::vector<core::json::Value>& frames, std::string_view status);

}  // namespace zolmi::local
