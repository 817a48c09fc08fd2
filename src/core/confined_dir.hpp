#pragma once

// A folder whose files are opened beneath it only.
//
// Every store (settings and session files, local recordings, recordings and
// their companions, camera backgrounds, clipboard, screenshots) holds one for
// its folder. The root is opened once; every later path is relative to it and
// is resolved beneath it without following any link (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else one
// openat per component with O_NOFOLLOW). ".." and absolute paths are refused
// before any system call. Files are opened as regular files only (O_NONBLOCK,
// then fstat): a FIFO, a device, a socket or a link is refused with a clear
// error, never waited on or read without end. Every read states its cap.
// Writes go to a unique temporary name beside the target and are renamed over
// it (core/fs.hpp).
//
//     auto dir = core::ConfinedDir::open_or_create(app_data);
//     if (!dir) return with_context(..., "open settings folder");
//     auto text = dir->read_file("settings.json", kSettingsMaxBytes);
//     auto done = dir->write_private_file_atomic("session.json", text);
//
// A path read from a stored file (a record naming its video, say) is used
// only through relative_inside(): an absolute path inside the root becomes
// relative, anything else is refused.
//
// Failures are core::io_error values like core/fs.hpp's (callers add what they
// were doing); the refusals carry these kinds:
//   a link on the way or at the name   FilesystemLoop  "... is a symbolic link, which is not followed"
//   not a regular file                 InvalidInput    "... is not a regular file"
//   larger than the cap                FileTooLarge    "file is larger than N bytes"
//   "..", absolute, empty              InvalidFilename "... is not a path inside the folder"
//
// Values are cheap to copy (the root descriptor is shared) and safe to use
// from several threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"

namespace zolmi::core {

// A regular file opened for reading beneath a ConfinedDir.
struct ConfinedFile {
    UniqueFd fd;
    std::uint64_t size = 0;  // at open
};

class ConfinedDir {
public:
    // Opens an existing folder as the root. The root path itself is the
    // program's own (app data, a configured folder): links in it are followed
    // once, here; nothing beneath it is.
    static Result<ConfinedDir> open(const std::filesystem::path& root);
    // The same, creating the folder (and its parents) first when missing.
    static Result<ConfinedDir> open_or_create(const std::filesystem::path& root);

    // The root as given to open().
    const std::filesystem::path& root() const { return root_; }
    // root() / relative, for messages and for handing a path to a library
    // that opens it itself (prefer open_read() where possible).
    std::filesystem::path full_path(const std::filesystem::path& relative) const { return root_ / relative; }

    // A folder beneath this one as a ConfinedDir of its own.
    Result<ConfinedDir> subdir(const std::filesystem::path& relative) const;

    // ---- reading ---------------------------------------------------------

    // The whole file, refused when it holds more than `max_bytes`.
    Result<std::string> read_file(const std::filesystem::path& relative, std::uint64_t max_bytes) const;
    // The file open for reading (for streaming a large file: a video, audio);
    // the caller bounds what it reads.
    Result<ConfinedFile> open_read(const std::filesystem::path& relative) const;

    // ---- writing ---------------------------------------------------------

    // Whole documents, through a unique temporary name and a rename. The
    // parent folder must exist (create_dirs()).
    Status write_file_atomic(const std::filesystem::path& relative, std::string_view bytes) const;
    // Mode 0600 from the first byte: for documents holding secrets.
    Status write_private_file_atomic(const std::filesystem::path& relative, std::string_view bytes) const;
    // A document written in pieces; it appears at commit() (core/fs.hpp).
    Result<AtomicFileWriter> create_writer(const std::filesystem::path& relative, bool owner_only = false) const;
    // A new file opened for reading and writing (for a library that writes
    // and seeks through a descriptor); fails with AlreadyExists when anything,
    // a link included, holds the name. Prefer the atomic writes above.
    Result<UniqueFd> create_file(const std::filesystem::path& relative, bool owner_only = false) const;
    // Copies everything `source` still has to read into `relative` (atomic as
    // above), refused past `max_bytes`.
    Status copy_in(int source_fd, const std::filesystem::path& relative, std::uint64_t max_bytes) const;

    // ---- folders ---------------------------------------------------------

    // Creates the folder and any missing parents beneath the root; an
    // existing link on the way is refused, never followed.
    Status create_dirs(const std::filesystem::path& relative) const;
    // The entries of a folder beneath the root ("." is the root itself);
    // entry metadata never follows links, so a link shows as FileKind::Symlink.
    Result<std::vector<DirEntry>> list_dir(const std::filesystem::path& relative = ".") const;
    // The entry itself (a link reported as a link).
    Result<Metadata> metadata(const std::filesystem::path& relative) const;
    // False when nothing is at the name (a link counts as something).
    bool exists(const std::filesystem::path& relative) const;

    // Removes a file or a link (never what a link points at); a folder is
    // refused. A missing entry is a NotFound error.
    Status remove_file(const std::filesystem::path& relative) const;
    // Removes an entry and, for a folder, everything in it; links are removed,
    // never followed. A missing entry is no error. The root cannot be removed.
    Status remove_all(const std::filesystem::path& relative) const;
    // Renames an entry to another name beneath the root (replacing a file there).
    Status rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
    // Moves an entry (a link or a FIFO as itself) aside, beside it, under a
    // name no earlier copy holds: "<name>.<tag>-<stamp>", then with "-1",
    // "-2", ... when that is taken. Gives the new path (relative).
    Result<std::filesystem::path> move_aside(const std::filesystem::path& relative, std::string_view tag,
                                             std::uint64_t stamp) const;

    // ---- paths from stored files -------------------------------------------

    // A path read from a stored file, as a path relative to the root: an
    // absolute path inside the root (as given, or its canonical form) or a
    // relative one without "..". Nothing for anything else. Opening the result
    // still refuses links, so a name inside the root cannot reach outside it.
    std::optional<std::filesystem::path> relative_inside(const std::filesystem::path& path) const;

private:
    ConfinedDir(std::shared_ptr<const UniqueFd> fd, std::filesystem::path root);

    std::shared_ptr<const UniqueFd> fd_;
    std::filesystem::path root_;
    std::filesystem::path canonical_root_;
};

}  // namespace zolmi::core
