#pragma once

// The recordings folder after a crash or a failed upload: recordings 7 days
// old or older are deleted with their side files, orphaned side files of that
// age too, and what remains is listed for recovery, newest first. Studio
// recordings (an "{id}.studio.json" beside them) are never touched. An MP4
// that holds no media (empty, or cut before its first fragment: only its
// header) cannot be recovered and is not listed; it goes with the others
// once it is 7 days old.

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

// Whether the MP4 at `path` holds media: a top-level "mdat" box with at least
// one byte of it in the file. Only box headers are read; the file is opened
// without following a link and must be a regular file. A file that cannot be
// read holds none.
bool mp4_holds_media(const std::filesystem::path& path);

core::Result<std::vector<RecoverableRecordingDto>> purge_expired_recordings(
    const std::filesystem::path& folder, core::SystemTime now, const DeleteRecordingArtifacts& delete_artifacts);

}  // namespace zolmi::recording
