#pragma once

// Around a local recording's folder: the capture hand-over at the end of a
// local capture ("capture.json", the first report, then "metadata.json"), the
// check before a retry, and the failure diagnostic
// ("processing-diagnostic.json").

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zolmi::local {

// What the recording engine hands over when a local capture stops. As JSON
// its keys are exactly `recording_id`, `file_path`, `bytes`, `duration_ms`.
struct RecordingMetadata {
    std::string recording_id;
    std::string file_path;  // full path of "recording.mp4" in the recording folder
    std::uint64_t bytes = 0;
    std::uint64_t duration_ms = 0;
};

// Writes "capture.json", the first "recording.arec" and last "metadata.json".
// Fails with "Local capture produced no usable video. Saved files remain on
// this PC." when `bytes` is 0 (nothing is written then).
core::Status finish_local_capture(const std::filesystem::path& folder, const RecordingMetadata& metadata);

// Checks the saved video and restores "metadata.json" from "capture.json"
// when the hand-over never finished. The failure's chain tells the user what
// to do.
core::Status check_retry_inputs(const std::filesystem::path& folder);

// Failure codes of the diagnostic.
inline constexpr std::string_view kProcessingFailed = "processing_failed";
inline constexpr std::string_view kMomentSelectionFailed = "moment_selection_failed";
inline constexpr std::string_view kCaptureHandoffFailed = "capture_handoff_failed";

// Writes "processing-diagnostic.json": the failure code, the I/O error kind
// of the failure's chain and an inventory of the folder; never its message.
// Fails, writing nothing, when the status could not be read for want of memory.
core::Status write_processing_diagnostic(const std::filesystem::path& folder, std::string_view code,
                                         const core::Error& failure);

}  // namespace zolmi::local
