#pragma once

// File-system operations with core::Error results.
//
// Failures are core::io_error(errno) with no context of their own: to_string()
// is the system's text ("No such file or directory (os error 2)") and the
// IoError cause gives the kind. Callers add what they were doing:
//
//     auto bytes = core::with_context(core::read_file(path), "read session file");
//     if (!bytes && core::is_not_found(bytes.error())) { /* no session */ }

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/unique_fd.hpp"

namespace zolmi::core {

// True when the error's chain holds an I/O cause of that kind.
bool has_io_kind(const Error& error, IoErrorKind kind);
inline bool is_not_found(const Error& error) { return has_io_kind(error, IoErrorKind::NotFound); }

// ---- atomic write ----------------------------------------------------------

// Writes `bytes` to a fresh temporary file in the target's folder, flushes it
// to disk, then renames it over `target`. The temporary file is named
// `temp_name` plus a random suffix ("status.tmp.3f09a1c2b4d5"): every write
// has its own, so concurrent writers of one document never share one, and
// nothing already there (a link planted at the name included) is opened or
// written through. The new document keeps the permissions of the one it
// replaces; a new one gets 0666 less the umask. `temp_name` is a bare file
// name. On failure the temporary file is removed and the target is
// untouched: readers see the old document or the new one, never a part of
// one. The target's folder path is trusted as given (links in it are
// followed); for a stored folder use core::ConfinedDir.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const std::filesystem::path& temp_name);

// The common form: the temporary name starts with the target's name and
// ".tmp" ("settings.json" -> "settings.json.tmp.<random>").
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);
std::filesystem::path appended_tmp_name(const std::filesystem::path& target);

// The common form for documents that hold secrets: the file is readable and
// writable by its owner only (mode 0600), also while it is written.
Status write_private_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Writes every byte at the descriptor's offset (retrying short writes and
// interruptions).
Status write_all(int fd, std::string_view bytes);

// The same in a folder already open as `dir` (how core::ConfinedDir writes):
// `name` and `temp_prefix` are bare names in that folder.
Status write_file_atomic_at(const UniqueFd& dir, std::string_view name, std::string_view bytes,
                            std::string_view temp_prefix, bool owner_only);

// The same guarantees for a document made in pieces (one too large to hold in
// memory whole): create() opens the fresh temporary file, write() appends,
// commit() flushes it to disk and renames it over the target. A writer
// dropped before commit(), or whose write or commit failed, removes its
// temporary file and leaves the target untouched; after a failure further
// calls fail with the same error.
class AtomicFileWriter {
public:
    static Result<AtomicFileWriter> create(const std::filesystem::path& target,
                                           const std::filesystem::path& temp_name);
    // The temporary name starts with appended_tmp_name(target).
    static Result<AtomicFileWriter> create(const std::filesystem::path& target);
    // In a folder already open as `dir` (core::ConfinedDir's streamed writer).
    static Result<AtomicFileWriter> create_at(std::shared_ptr<const UniqueFd> dir, std::string name,
                                              std::string temp_prefix, bool owner_only);

    AtomicFileWriter(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
    ~AtomicFileWriter();

    Status write(std::string_view bytes);
    Status commit();

private:
    AtomicFileWriter(std::shared_ptr<const UniqueFd> dir, std::string name, std::string temp, int fd)
        : dir_(std::move(dir)), name_(std::move(name)), temp_(std::move(temp)), fd_(fd) {}
    Status fail_with(Error error);  // closes and removes the temporary file
    void discard();

    std::shared_ptr<const UniqueFd> dir_;  // the target's folder
    std::string name_;                     // the target's name in it
    std::string temp_;
    int fd_ = -1;  // open until committed or failed
    std::optional<Error> failure_;
};

// ---- reading ---------------------------------------------------------------

// The whole file. With `max_bytes`, a file longer than that fails with the
// kind FileTooLarge ("file is larger than {max_bytes} bytes") and nothing
// more is read.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::optional<std::uint64_t> max_bytes = std::nullopt);

// ---- metadata --------------------------------------------------------------

enum class FileKind { File, Dir, Symlink, Other };

struct Metadata {
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;             // bytes; for a link, the length of its target text
    SystemTime modified{};              // last write
    std::optional<SystemTime> created;  // birth time, when the file system keeps one
};

// The entry itself; a symbolic link is reported as a link, not followed.
Result<Metadata> symlink_metadata(const std::filesystem::path& path);
// The entry `name` of the folder open as `dir`, links not followed.
Result<Metadata> symlink_metadata_at(const UniqueFd& dir, const std::string& name);
// Follows symbolic links to what they point at.
Result<Metadata> metadata(const std::filesystem::path& path);

// ---- folders ---------------------------------------------------------------

struct DirEntry {
    std::filesystem::path path;  // the folder joined with the entry's name
    std::string name;            // the entry's name as the system gave it (bytes)
    // The entry's own metadata (links not followed); an error when the entry
    // vanished or cannot be read after it was listed.
    Result<Metadata> metadata;
};

// The entries of a folder in the order the system lists them ("." and ".."
// left out). Failing to open or read the folder fails the call.
Result<std::vector<DirEntry>> list_dir(const std::filesystem::path& folder);

// Bytes available to this user on the volume that holds `path`.
Result<std::uint64_t> free_space(const std::filesystem::path& path);

}  // namespace zolmi::core
