#pragma once

// Every file access of the clipboard history, in one place: the history file
// and the image folder, both beneath the application data folder (`root`).
// Paths are opened beneath the root only, never through a link, a FIFO or a
// device (core::ConfinedDir), and every read has a cap. `path` is a full path
// under `root`; anything else is refused.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/clip_entry.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"

namespace zolmi::clipboard::files {

namespace fs = std::filesystem;

// Caps of what is read back.
// The history file: what the writer can produce for a history within its
// budgets. A text is written with at most six bytes per byte (a control
// character becomes "\u00XX"), so the 25 MiB text budget takes at most
// 150 MiB; each of the 10,000 entries adds at most 256 bytes of keys, numbers
// and image details; favourites, which no budget bounds, get 16 MiB of room
// beyond that. A save that would pass the cap is refused (the file stays as
// it was), so whatever is saved loads again; a larger file found on disk is
// refused and moved aside, never loaded or overwritten.
inline constexpr std::uint64_t kMaxHistoryEscapeFactor = 6;
inline constexpr std::uint64_t kMaxHistoryEntryOverheadBytes = 256;
inline constexpr std::uint64_t kHistoryFavouriteRoomBytes = 16ULL << 20;
inline constexpr std::uint64_t kMaxHistoryFileBytes = kMaxHistoryEscapeFactor * kMaxClipTextBytes +
                                                      kMaxClipEntries * kMaxHistoryEntryOverheadBytes +
                                                      kHistoryFavouriteRoomBytes;
inline constexpr std::uint64_t kMaxImageFileBytes = 400ULL << 20;

// Opens the root, creating it (and its parents) when missing.
core::Status ensure_root(const fs::path& root);
core::Result<std::string> read_regular(const fs::path& root, const fs::path& path, std::uint64_t max_bytes);
// Atomic replace (a unique temporary name beside it, then a rename);
// `owner_only` files are 0600 from the first byte (the history file).
core::Status write_atomic(const fs::path& root, const fs::path& path, std::string_view bytes, bool owner_only);
// Deletes a file; one that does not exist is no error.
core::Status remove_if_present(const fs::path& root, const fs::path& path);
// Creates the folder (owner only, 0700) and the root when missing.
core::Status create_private_dir(const fs::path& root, const fs::path& folder);
// The size of a regular file; fails for anything else.
core::Result<std::uint64_t> regular_file_size(const fs::path& root, const fs::path& path);
bool regular_file_exists(const fs::path& root, const fs::path& path);
// The names in a folder (lossy text); a missing folder gives NotFound.
core::Result<std::vector<std::string>> list_names(const fs::path& root, const fs::path& folder);
core::Status remove_dir(const fs::path& root, const fs::path& folder);
core::Status rename(const fs::path& root, const fs::path& from, const fs::path& to);
// Moves a file to a free name beside it: `path` + ".bad", else ".bad-2",
// ".bad-3", ... (never over an earlier one). Answers the new path.
core::Result<fs::path> move_aside(const fs::path& root, const fs::path& path);
// What is at the name, links not followed; NotFound when nothing is.
core::Result<core::FileKind> entry_kind(const fs::path& root, const fs::path& path);

}  // namespace zolmi::clipboard::files
