#pragma once

// The recordings folder after a crash or a failed upload: recordings 7 days
// old or older are deleted with their side files, orphaned side files of that
// age too, and what remains is listed for recovery, newest first. Studio
// recordings (an "{id}.studio.json" beside them) are never touched. An MP4
// that holds no media (empty, or cut before its first fragment: only its
// header, as a quit during a start leaves it) cannot be recovered: it is
// never listed, and it is deleted with its side files at once unless the
// recorder is still making it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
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

// Whether the recorder is making (or starting, or uploading) the recording
// with this id right now. Asked just before a file without media is deleted.
using RecordingInUse = std::function<bool(std::string_view recording_id)>;

// `in_use` empty: nothing can tell which recording is being made, so a file
// without media is kept until it is 7 days old like the others.
core::Result<std::vector<RecoverableRecordingDto>> purge_expired_recordings(
    const std::filesystem::path& folder, core::SystemTime now, const DeleteRecordingArtifacts& delete_artifacts,
    const RecordingInUse& in_use = {});

}  // namespace zolmi::recording
