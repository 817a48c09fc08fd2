#pragma once

// File access of the studio: the recordings folder and the files next to a
// studio recording. A studio record is read back from disk, so every path it
// stores is outside input: it is trusted only once it resolves inside the
// recordings folder, and files are read only when they are regular files
// (never a FIFO or a device), not reached through a link, and within a size
// cap. Every read of a studio file goes through read_studio_file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "recording/recording_records.hpp"

namespace zolmi::projects {

// Companion documents (the Oblaro-compatible document grows by ~125 MB an
// hour of recording); a file past this size is not one of ours.
inline constexpr std::uint64_t kMaxStudioDocumentBytes = 1ULL << 30;

// True when `path` (an absolute path; links followed as far as they exist)
// lies beneath `folder`, itself resolved the same way.
bool resolves_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// True when every path the record stores (the video, its companions, the
// camera file) resolves inside `folder`.
bool studio_record_confined(const recording::StudioRecordingDto& record, const std::filesystem::path& folder);

// True when the path's metadata can be read (links followed).
bool path_exists(const std::filesystem::path& path);

// A recording id used as (part of) a file name: no separator, no "..", no
// drive or root, valid UTF-8.
bool plain_file_stem(std::string_view stem);

// The whole file, read through a confined folder (its own): a regular file,
// not a link, at most `max_bytes` long. Failures are the confined folder's
// I/O errors ("file is larger than {max_bytes} bytes", "... is not a regular
// file", "... is a symbolic link, which is not followed") or the system's.
core::Result<std::string> read_studio_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The file's JSON value, read with read_studio_file; none when it cannot be
// read or parsed.
std::optional<core::json::Value> read_studio_json(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes = kMaxStudioDocumentBytes);

}  // namespace zolmi::projects
