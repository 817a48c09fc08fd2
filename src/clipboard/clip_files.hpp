#pragma once

// Every file access of the clipboard history, in one place: the history file
// and the image folder beside it. Files are opened only when they are regular
// files (never through a link, a FIFO or a device) and every read has a cap.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zolmi::clipboard::files {

namespace fs = std::filesystem;

// Caps of what is read back.
inline constexpr std::uint64_t kMaxHistoryFileBytes = 256ULL << 20;
inline constexpr std::uint64_t kMaxImageFileBytes = 400ULL << 20;

// The whole file, when it is a regular file within the cap.
core::Result<std::string> read_regular(const fs::path& path, std::uint64_t max_bytes);
// Atomic replace through `temp_name` in the same folder; `owner_only` files
// are 0600 from the start and go through the name with ".tmp" appended.
core::Status write_atomic(const fs::path& target, std::string_view bytes, const fs::path& temp_name, bool owner_only);
// Deletes a file; one that does not exist is no error.
core::Status remove_if_present(const fs::path& path);
// Creates the folder and its missing parents; the folder itself is 0700.
core::Status create_private_dir(const fs::path& folder);
// The size of a regular file; fails for anything else.
core::Result<std::uint64_t> regular_file_size(const fs::path& path);
bool regular_file_exists(const fs::path& path);
// The names in a folder (lossy text); a missing folder gives NotFound.
core::Result<std::vector<std::string>> list_names(const fs::path& folder);
core::Status remove_empty_dir(const fs::path& folder);
core::Status rename(const fs::path& from, const fs::path& to);

}  // namespace zolmi::clipboard::files
