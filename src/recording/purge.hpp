#pragma once

// The recordings folder after a crash or a failed upload: recordings 7 days
// old or older are deleted with their side files, orphaned side files of that
// age too, and what remains is listed for recovery, newest first. Studio
// recordings (an "{id}.studio.json" beside them) are never touched.

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "recording/recording_records.hpp"

namespace zolmi::recording {

inline constexpr std::chrono::seconds kRecordingRetention{604800};

// Deletes a recording's MP4 and its companion files (the service client's
// artifact deletion).
using DeleteRecordingArtifacts = std::function<core::Status(const std::filesystem::path& mp4_path)>;

core::Result<std::vector<RecoverableRecordingDto>> purge_expired_recordings(
    const std::filesystem::path& folder, core::SystemTime now, const DeleteRecordingArtifacts& delete_artifacts);

}  // namespace zolmi::recording
