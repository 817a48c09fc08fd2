/*
 * Carries out file operations on relative paths, starting from one open folder descriptor. A path
 * first passes checked_relative(), which settles its form without touching the disk. The cleaned
 * text then goes to open_beneath(), which opens the entry itself, or to open_parent_beneath(),
 * which opens just the folder above it so that a call such as unlinkat or renameat can act on the
 * bare name. The check has to come first, because the component walk in open_beneath() does not
 * look for ".." itself. Copies of a ConfinedDir share the root descriptor, and the process-wide
 * state is one flag remembering that openat2 is absent.
 */
#include "core/confined_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace zolmi::core {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Deeper trees are refused by remove_all rather than recursed into.
constexpr int kMaxTreeDepth = 128;

// Reads errno when called, so it must directly follow the failed call; any library call in between
// could change the value.
std::unexpected<Error> os_failure() { return std::unexpected(io_error(errno)); }

// The names in an open folder ("." and ".." left out), read through a
// duplicate of its descriptor so the caller keeps its own.
Result<std::vector<std::string>> entry_names_at(int dir_fd) {
    // closedir() also closes the descriptor the listing was made from, hence the duplicate. A
    // duplicate shares its read position with the original, so dir_fd is left at the end of the
    // folder afterwards; the callers here pass one they have just opened.
    UniqueFd copy(::dup(dir_fd));
    if (!copy) return os_failure();
    DIR* raw = ::fdopendir(copy.get());
    if (raw == nullptr) return os_failure();
    (void)copy.release();  // the listing owns it now
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(raw, ::closedir);
    std::vector<std::string> names;
    for (;;) {
        // readdir() returns null both at the end and on an error, and leaves errno alone at the
        // end. Clearing it before each call is what tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) return os_failure();
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

Error refused_path(const std::filesystem::path& path) {
    return io_error(IoErrorKind::InvalidFilename, fmt::format("\"{}\" is not a path inside the folder", path.string()));
}

// Attaches the kind and ELOOP to the error as an IoError, so a caller can test for a link without
// reading the text.
Error link_refused(std::string_view relative) {
    Error error(fmt::format("\"{}\" is a symbolic link, which is not followed", relative));
    error.attach(IoError{IoErrorKind::FilesystemLoop, ELOOP});
    return error;
}

// The failure of an open beneath the root, with links named as such.
Error open_failure(int os_error, std::string_view relative) {
    // openat2 reports a link as ELOOP under RESOLVE_NO_SYMLINKS, and a path leaving the root as
    // EXDEV under RESOLVE_BENEATH. Both get the link message, since ".." and absolute paths were
    // refused earlier. Other errors keep their own number.
    if (os_error == ELOOP || os_error == EXDEV) return link_refused(relative);
    return io_error(os_error);
}

// "a/./b" -> "a/b"; "." or "" -> "." (the root itself when allowed); any
// "..", absolute path or NUL is refused.
Result<std::string> checked_relative(const std::filesystem::path& path, bool allow_root) {
    const std::string& text = path.native();
    // The system calls take C strings, which end at the first NUL: "a\0b" would pass the checks as
    // one name and then open "a".
    if (path.is_absolute() || text.find('\0') != std::string::npos) return fail(refused_path(path));
    std::string out;
    for (const auto& part : path) {
        const std::string& name = part.native();
        // A trailing slash yields an empty last part, so "a/b/" comes out as "a/b".
        if (name.empty() || name == ".") continue;
        // Refused even where it would cancel out, as in "a/../b": if "a" were a link, the kernel's
        // result could differ from the textual one.
        if (name == "..") return fail(refused_path(path));
        if (!out.empty()) out += '/';
        out += name;
    }
    if (out.empty()) {
        if (!allow_root) return fail(refused_path(path));
        return std::string(".");
    }
    return out;
}

// Set once the kernel answers ENOSYS, so later opens skip the useless call. Relaxed order is
// enough: the flag guards no other data, and a thread reading an old false merely makes one more
// failing call.
std::atomic<bool> openat2_missing{false};

// Opens `relative` (already checked) beneath `root` without following links.
Result<UniqueFd> open_beneath(int root, const std::string& relative, int flags, mode_t mode = 0) {
    flags |= O_CLOEXEC | O_NOFOLLOW;
#ifdef SYS_openat2
    if (!openat2_missing.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        // openat2 fails with EINVAL when a mode is given without a creating flag, whereas openat
        // ignores it.
        how.mode = (flags & O_CREAT) != 0 ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        for (;;) {
            const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
            if (fd >= 0) return UniqueFd(static_cast<int>(fd));
            // Both are passing conditions, a signal or a path changed during the lookup, so the
            // same call is repeated.
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno == ENOSYS || errno == EPERM) break;  // old kernel, or a filter refusing the call
            return fail(open_failure(errno, relative));
        }
        // EPERM is not remembered, so each later open tries openat2 again before falling back.
        if (errno == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
    }
#endif
    // One component at a time, each opened without following a link.
    UniqueFd current;
    // A borrowed number: at first the caller's root, later the descriptor that current owns. It
    // must be refreshed whenever current changes, or it would name a closed descriptor.
    int at = root;
    std::string_view rest = relative;
    for (;;) {
        const std::size_t slash = rest.find('/');
        // For "a/b/c" the loop opens "a", then "b" within it, and stops with "c" left over. Just
        // that last part gets the caller's flags and mode; the ones before it are opened as
        // folders.
        if (slash == std::string_view::npos) break;
        const std::string part(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
        UniqueFd next(::openat(at, part.c_str(), kDirFlags | O_NOFOLLOW));
        if (!next) return fail(open_failure(errno, relative));
        // The new folder is already open by now, so the previous one is no longer needed as a
        // starting point and can be let go.
        current = std::move(next);
        at = current.get();
    }
    const std::string last(rest);
    UniqueFd fd(::openat(at, last.c_str(), flags, mode));
    if (!fd) return fail(open_failure(errno, relative));
    return fd;
}

// The parent folder of `relative` (checked) open beneath the root, and the
// entry's bare name.
struct ParentAndName {
    std::shared_ptr<const UniqueFd> dir;
    std::string name;
};

// "a/b/c.txt" gives the open folder "a/b" and the name "c.txt". The entry itself is not opened or
// required to exist, which lets callers create it, remove it or treat a link as an entry. A path
// without a slash shares the root descriptor and needs no system call.
Result<ParentAndName> open_parent_beneath(const std::shared_ptr<const UniqueFd>& root, const std::string& relative) {
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string::npos) return ParentAndName{root, relative};
    auto dir = open_beneath(root->get(), relative.substr(0, slash), kDirFlags);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return ParentAndName{std::make_shared<const UniqueFd>(std::move(*dir)), relative.substr(slash + 1)};
}

Result<ConfinedFile> open_regular(int root, const std::string& relative) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    auto fd = open_beneath(root, relative, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(std::move(fd.error()));
    struct stat info {};
    // The type is read from the open descriptor, not from the path, so the file tested is the very
    // one that will be read even if the name is replaced meanwhile.
    if (::fstat(fd->get(), &info) != 0) return os_failure();
    if (!S_ISREG(info.st_mode)) {
        return fail(io_error(IoErrorKind::InvalidInput, fmt::format("\"{}\" is not a regular file", relative)));
    }
    // Regular files ignore O_NONBLOCK; clear it anyway so readers see plain blocking reads.
    const int status = ::fcntl(fd->get(), F_GETFL);
    if (status >= 0) (void)::fcntl(fd->get(), F_SETFL, status & ~O_NONBLOCK);
    return ConfinedFile{std::move(*fd), static_cast<std::uint64_t>(info.st_size)};
}

Error file_too_large(std::uint64_t max_bytes) {
    return io_error(IoErrorKind::FileTooLarge, fmt::format("file is larger than {} bytes", max_bytes));
}

// Removes one entry and, for a folder, its contents first, since a folder must be empty before
// AT_REMOVEDIR works. It stops at the first failure, and what was removed by then stays removed.
// An entry that has vanished, before or during the work, counts as removed.
Status remove_tree(int parent, const std::string& name, int depth) {
    struct stat info {};
    // Without AT_SYMLINK_NOFOLLOW a link to a folder would look like a folder here; with it, the
    // link goes to the unlink branch below.
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return os_failure();
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return os_failure();
        return {};
    }
    // The entry named by the caller is at depth 0, so folders at depth 127 are still entered and
    // one at depth 128 is refused. Each level keeps a descriptor open during the recursion, so the
    // limit bounds those as well as the stack.
    if (depth >= kMaxTreeDepth) {
        return fail(io_error(IoErrorKind::InvalidInput, fmt::format("folder tree deeper than {} levels", depth)));
    }
    UniqueFd dir(::openat(parent, name.c_str(), kDirFlags | O_NOFOLLOW));
    if (!dir) return os_failure();
    // The names are collected before anything is deleted, so the deletions cannot disturb the
    // reading of the folder.
    auto names = entry_names_at(dir.get());
    if (!names) return std::unexpected(std::move(names.error()));
    for (const std::string& entry : *names) {
        if (auto removed = remove_tree(dir.get(), entry, depth + 1); !removed) return removed;
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return os_failure();
    return {};
}

}  // namespace

ConfinedDir::ConfinedDir(std::shared_ptr<const UniqueFd> fd, std::filesystem::path root)
    : fd_(std::move(fd)), root_(std::move(root)) {
    std::error_code ignored;
    // On failure this leaves an empty path, which relative_inside() skips; the folder is still
    // usable through its descriptor.
    canonical_root_ = std::filesystem::canonical(root_, ignored);
}

Result<ConfinedDir> ConfinedDir::open(const std::filesystem::path& root) {
    UniqueFd fd(::open(root.c_str(), kDirFlags));
    if (!fd) return os_failure();
    return ConfinedDir(std::make_shared<const UniqueFd>(std::move(fd)), root);
}

Result<ConfinedDir> ConfinedDir::open_or_create(const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::create_directories(root, error);
    // create_directories() reports no error for a folder that already exists, so an error here is
    // a real failure.
    if (error) return fail(io_error(error.value()));
    return open(root);
}

Result<ConfinedDir> ConfinedDir::subdir(const std::filesystem::path& relative) const {
    auto checked = checked_relative(relative, false);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto fd = open_beneath(fd_->get(), *checked, kDirFlags);
    if (!fd) return std::unexpected(std::move(fd.error()));
    // The result has a descriptor of its own and does not depend on this object staying alive. Its
    // root path is extended to match, so full_path() and relative_inside() work from the
    // subfolder.
    return ConfinedDir(std::make_shared<const UniqueFd>(std::move(*fd)), root_ / *checked);
}

Result<ConfinedFile> ConfinedDir::open_read(const std::filesystem::path& relative) const {
    auto checked = checked_relative(relative, false);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return open_regular(fd_->get(), *checked);
}

Result<std::string> ConfinedDir::read_file(const std::filesystem::path& relative, std::uint64_t max_bytes) const {
    auto file = open_read(relative);
    if (!file) return std::unexpected(std::move(file.error()));
    // Refuses an oversized file before any of it is read, and keeps the reserve below within the
    // cap.
    if (file->size > max_bytes) return fail(file_too_large(max_bytes));
    std::string out;
    out.reserve(static_cast<std::size_t>(file->size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(file->fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return os_failure();
        }
        if (count == 0) break;
        // The file may grow while it is read: the cap holds for what is read.
        if (out.size() + static_cast<std::size_t>(count) > max_bytes) return fail(file_too_large(max_bytes));
        out.append(buffer, static_cast<std::size_t>(count));
    }
    return out;
}

Status ConfinedDir::write_file_atomic(const std::filesystem::path& relative, std::string_view bytes) const {
    auto checked = checked_relative(relative, false);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto parent = open_parent_beneath(fd_, *checked);
    if (!parent) return std::unexpected(std::move(parent.error()));
    // The temporary name is made in the same open folder as the target, so the two share a file
    // system, which a rename requires. The last argument is what differs in
    // write_private_file_atomic().
    return write_file_atomic_at(*parent->dir, parent->name, bytes, parent->name + ".tmp", false);
}

Status ConfinedDir::write_private_file_atomic(const std::filesystem::path& relative, std::string_view bytes) const {
    auto checked = checked_relative(relative, false);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto parent = open_parent_beneath(fd_, *checked);
    if (!parent) return std::unexpected(std::move(parent.error()));
    return write_file_atomic_at(*parent->dir, parent->name, bytes, parent->name + ".tmp", true);
}

Result<AtomicFileWriter> ConfinedDir::create_writer(const std::filesystem::path& relative, bool owner_only) const {
    auto checked = checked_relative(relative, false);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto parent = open_parent_beneath(fd_, *checked);
    if (!parent) return std::unexpected(std::move(parent.error()));
    // Built before the call because parent->name is moved into it; the prefix could not be derived
    // from the name afterwards.
    std::string prefix = parent->name + ".tmp";
    return AtomicFileWriter::create_at(std::move(parent->dir), std::move(parent->name), std::move(prefix), owner_only);
}

Result<UniqueFd> ConfinedDir::create_file(const std::filesystem::path& relative, bool owner_only) const {
    auto checked = checked_relative(relative, false);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // With O_EXCL the kernel checks for the name and creates the file in one step, so of two
    // callers racing for a name one gets AlreadyExists. The process umask may take further bits
    // off either mode.
    return open_beneath(fd_->get(), *checked, O_RDWR | O_CREAT | O_EXCL, owner_only ? 0600 : 0666);
}

Status ConfinedDir::copy_in(int source_fd, const std::filesystem::path& relative, std::uint64_t max_bytes) const {
    auto writer = create_writer(relative);
    if (!writer) return std::unexpected(std::move(writer.error()));
    std::uint64_t copied = 0;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(source_fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return os_failure();  // the writer removes its temporary file
        }
        if (count == 0) break;
        copied += static_cast<std::uint64_t>(count);
        // Checked before the write, so the temporary file does not grow past the cap. With a cap
        // of 100000, reads of 65536 and 34465 bytes add up to 100001 and the second is refused.
        // Returning here skips commit(), so the target name is left as it was.
        if (copied > max_bytes) return fail(file_too_large(max_bytes));
        if (auto written = writer->write(std::string_view(buffer, static_cast<std::size_t>(count))); !written) {
            return written;
        }
    }
    return writer->commit();
}

// Walks down from the root, making and then opening one folder at a time, so each mkdirat acts
// inside a folder already opened without following a link. A failure part way leaves the folders
// created so far.
Status ConfinedDir::create_dirs(const std::filesystem::path& relative) const {
    auto checked = checked_relative(relative, true);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // The root is open, so it exists and there is nothing to create.
    if (*checked == ".") return {};
    UniqueFd current;
    int at = fd_->get();
    std::string_view rest = *checked;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        // On the last part slash is npos, and substr(0, npos) takes all that remains.
        const std::string part(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // EEXIST says just that the name is taken, perhaps by a file or a link. The open below
        // settles it: with O_DIRECTORY and O_NOFOLLOW it succeeds for a real folder alone.
        if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) return os_failure();
        UniqueFd next(::openat(at, part.c_str(), kDirFlags | O_NOFOLLOW));
        if (!next) return fail(open_failure(errno, *checked));
        current = std::move(next);
        at = current.get();
    }
    return {};
}

Result<std::vector<DirEntry>> ConfinedDir::list_dir(const std::filesystem::path& relative) const {
    auto checked = checked_relative(relative, true);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto dir = open_beneath(fd_->get(), *checked, kDirFlags);
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto names = entry_names_at(dir->get());
    if (!names) return std::unexpected(std::move(names.error()));
    // Leaves out the "." so that paths read "root/name" and not "root/./name".
    const std::filesystem::path folder = *checked == "." ? root_ : root_ / *checked;
    std::vector<DirEntry> entries;
    for (std::string& name : *names) {
        // The outcome is stored with the entry and not tested here, so one that disappears after
        // its name was read does not fail the whole listing.
        auto info = symlink_metadata_at(*dir, name);
        // Braced initialisers are evaluated from left to right, so the full path is built before
        // name is moved from. Swapping the first two fields would break that.
        entries.push_back(DirEntry{folder / name, std::move(name), std::move(info)});
    }
    return entries;
}

Result<Metadata> ConfinedDir::metadata(const std::filesystem::path& relative) const {
    auto checked = checked_relative(relative, false);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto parent = open_parent_beneath(fd_, *checked);
    if (!parent) return std::unexpected(std::move(parent.error()));
    return symlink_metadata_at(*parent->dir, parent->name);
}

// Any failure of metadata() reads as false, including a refused path or a parent folder that
// cannot be opened.
bool ConfinedDir::exists(const std::filesystem::path& relative) const { return metadata(relative).has_value(); }

Status ConfinedDir::remove_file(const std::filesystem::path& relative) const {
    auto checked = checked_relative(relative, false);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto parent = open_parent_beneath(fd_, *checked);
    if (!parent) return std::unexpected(std::move(parent.error()));
    // Flag 0 makes unlinkat refuse a folder; removing one would take AT_REMOVEDIR.
    if (::unlinkat(parent->dir->get(), parent->name.c_str(), 0) != 0) return os_failure();
    return {};
}

Status ConfinedDir::remove_all(const std::filesystem::path& relative) const {
    auto checked = checked_relative(relative, false);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto parent = open_parent_beneath(fd_, *checked);
    if (!parent) {
        // A missing parent means the entry is missing too, which counts as done, just as
        // remove_tree() treats a missing name.
        if (is_not_found(parent.error())) return {};
        return std::unexpected(std::move(parent.error()));
    }
    return remove_tree(parent->dir->get(), parent->name, 0);
}

Status ConfinedDir::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
    auto checked_from = checked_relative(from, false);
    if (!checked_from) return std::unexpected(std::move(checked_from.error()));
    // Both paths are checked and both parents opened before anything changes, so a bad target
    // leaves the source in place.
    auto checked_to = checked_relative(to, false);
    if (!checked_to) return std::unexpected(std::move(checked_to.error()));
    auto source = open_parent_beneath(fd_, *checked_from);
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = open_parent_beneath(fd_, *checked_to);
    if (!target) return std::unexpected(std::move(target.error()));
    if (::renameat(source->dir->get(), source->name.c_str(), target->dir->get(), target->name.c_str()) != 0) {
        return os_failure();
    }
    return {};
}

Result<std::filesystem::path> ConfinedDir::move_aside(const std::filesystem::path& relative, std::string_view tag,
                                                     std::uint64_t stamp) const {
    auto checked = checked_relative(relative, false);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto parent = open_parent_beneath(fd_, *checked);
    if (!parent) return std::unexpected(std::move(parent.error()));
    // A name taken already (an earlier copy put aside in the same
    // millisecond) gets the next number; nothing is ever replaced.
    constexpr int kAttempts = 1000;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string name = fmt::format("{}.{}-{}", parent->name, tag, stamp);
        if (attempt > 0) name += fmt::format("-{}", attempt);
        const int fd = parent->dir->get();
        // RENAME_NOREPLACE makes the test for a free name and the move one step, so another
        // process cannot take the name in between. For "a.json", tag "old" and stamp 17 the names
        // tried are "a.json.old-17", then "a.json.old-17-1", up to "-999".
        if (::renameat2(fd, parent->name.c_str(), fd, name.c_str(), RENAME_NOREPLACE) == 0) {
            return std::filesystem::path(*checked).parent_path() / name;
        }
        if (errno != EEXIST) return os_failure();
    }
    return fail(io_error(EEXIST, "no free name to move the file aside"));
}

// Works on the text alone: the entry need not exist, and a link is noticed later, when the result
// is opened. The root itself gives nothing, because checked_relative() is called without leave to
// return ".".
std::optional<std::filesystem::path> ConfinedDir::relative_inside(const std::filesystem::path& path) const {
    if (path.empty() || path.native().find('\0') != std::string::npos) return std::nullopt;
    const auto accept = [](const std::filesystem::path& relative) -> std::optional<std::filesystem::path> {
        auto checked = checked_relative(relative, false);
        if (!checked) return std::nullopt;
        return std::filesystem::path(*checked);
    };
    // A relative path goes in unnormalised, so "a/../b" is refused, whereas an absolute path has
    // such parts resolved below first.
    if (!path.is_absolute()) return accept(path);
    const std::filesystem::path normal = path.lexically_normal();
    // Stored paths may use either spelling of the root, for instance when it was given through a
    // link, so both are tried. With root "/data/app", "/data/app/x/../v.mp4" becomes "v.mp4".
    for (const std::filesystem::path& base : {root_.lexically_normal(), canonical_root_}) {
        if (base.empty()) continue;
        const std::filesystem::path relative = normal.lexically_relative(base);
        // A result starting with ".." lies outside this base, as "/data/other/v.mp4" gives
        // "../other/v.mp4". An empty one means no relative form exists, as when the base is not
        // absolute. Either way the next base may still match.
        if (relative.empty() || *relative.begin() == "..") continue;
        if (auto accepted = accept(relative)) return accepted;
    }
    return std::nullopt;
}

}  // namespace zolmi::core
