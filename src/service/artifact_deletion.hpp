#pragma once

// Removal of a recording's MP4 file and its companion files. Nothing is
// removed unless every existing artifact is a file; the media goes first; a
// companion left behind is not a failure (the expiry purge removes it later).
//
// Runs its file operations one at a time on the calling thread; callers run
// it off the main thread.

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zolmi::service {

// The eleven companions of "<stem>.mp4" next to it, in removal order; fails
// with "recording path has no parent" or "recording path has no usable stem".
core::Result<std::vector<std::filesystem::path>> companion_artifact_paths(const std::filesystem::path& media);

// Removes one file; a missing file is success. `kind` names it in the log
// ("recording" or "recording sidecar").
core::Status remove_artifact_file(const std::filesystem::path& path, std::string_view kind);

core::Status delete_recording_artifacts(const std::filesystem::path& media);

}  // namespace zolmi::service
