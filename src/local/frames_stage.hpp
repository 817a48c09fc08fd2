#pragma once

// The last stage of local processing: one JPEG per moment, "frames.json"
// and the agent report with its final status.

#include <atomic>
#include <filesystem>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "local/local_store.hpp"
#include "local/moments.hpp"

namespace zolmi::local {

// "frames/NNNNNNNNNNNN.jpg": the moment's time padded to 12 digits.
std::string frame_file_name(std::uint64_t timestamp_ms);

core::Status extract_moment_frames(const fw::AppHandle& app, const std::filesystem::path& folder,
                                   const core::json::Value& metadata, const Transcript& transcript,
                                   const core::json::Value& sidecar, const std::vector<Moment>& moments,
                                   const std::atomic<bool>& cancel, bool plan_available);

}  // namespace zolmi::local
