/*
 * Replaces files atomically, reads them with an optional cap, and looks up metadata, folder
 * entries and free space, turning errno into core::Error values. An atomic write goes through
 * open_temp_at, which creates a uniquely named temporary file, then write_all, then
 * finish_temp_at, which syncs, closes and renames it. One-shot writes run these steps in a single
 * call, while AtomicFileWriter spreads them over create, write and commit. The target's folder is
 * held open as a descriptor throughout, so creation, rename and removal act on the same folder
 * even if its path changes meanwhile.
 */
#include "core/fs.hpp"
#include "core/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace zolmi::core {

namespace {

using Fd = UniqueFd;

// Reads errno, so it has to come before any clean-up call that could overwrite it.
std::unexpected<Error> last_error() { return std::unexpected(io_error(errno)); }


// The cast drops whatever is finer than SystemTime's own tick.
SystemTime to_system_time(std::int64_t seconds, std::int64_t nanos) {
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(seconds) +
                                                                       std::chrono::nanoseconds(nanos)));
}

// Symlink can only come from a lookup that did not follow links. Devices, sockets and pipes end up
// as Other.
FileKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::File;
    if (S_ISDIR(mode)) return FileKind::Dir;
    if (S_ISLNK(mode)) return FileKind::Symlink;
    return FileKind::Other;
}

// A relative path starts at `dir_fd`, where AT_FDCWD means the working directory; an absolute path
// ignores it.
Result<Metadata> stat_at(int dir_fd, const char* path, bool follow) {
    struct statx info {};
    const int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (::statx(dir_fd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) return last_error();
    Metadata result;
    result.kind = kind_of(info.stx_mode);
    result.size = info.stx_size;
    result.modified = to_system_time(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
    // The mask tells whether the file system supplied a birth time. Without this test an absent
    // one would read as 1970.
    if (info.stx_mask & STATX_BTIME) result.created = to_system_time(info.stx_btime.tv_sec, info.stx_btime.tv_nsec);
    return result;
}

}  // namespace

// One write may take only part of the bytes: of 10 bytes with 4 accepted, the view shrinks to the
// last 6 and the loop goes on. Empty input succeeds without a system call. After a failure some
// bytes may already be in the file.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // A zero return sets no errno and could repeat forever, so it gets an error of its own.
        if (written == 0) return fail(io_error(IoErrorKind::WriteZero, "failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// The outermost IoError alone decides; a second one further in is not looked at.
bool has_io_kind(const Error& error, IoErrorKind kind) {
    const IoError* cause = error.find<IoError>();
    return cause != nullptr && cause->kind == kind;
}

// The folder part is dropped because write_atomic refuses a temporary name that has one.
std::filesystem::path appended_tmp_name(const std::filesystem::path& target) {
    std::filesystem::path name = target.filename();
    name += ".tmp";
    return name;
}

namespace {

// These names are used relative to an open folder: a slash or ".." would lead out of it, and a NUL
// would cut the C string short.
bool is_bare_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A name no other writer picks: the prefix, then a random suffix. Two writers
// of one document (200 sign-ins at once) each get their own temporary file,
// so neither removes or renames the other's half-written one.
std::string unique_temp_name(std::string_view prefix) {
    // One generator per thread, seeded on first use there, so no lock is needed.
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    // Keeps the low 48 bits as 12 hex digits with leading zeros: 0x2a becomes "00000000002a".
    return fmt::format("{}.{:012x}", prefix, generator() & 0xffffffffffffULL);
}

// Creates a fresh temporary file beside `name` in the folder `dir`:
// never one that is there already, never through a link (O_EXCL and
// O_NOFOLLOW). `owner_only`: created 0600, so a secret is never readable by
// others, not even while it is written; otherwise it takes the permissions
// of the document it replaces.
Result<int> open_temp_at(int dir, std::string_view name, std::string_view temp_prefix, bool owner_only,
                         std::string& temp) {
    // Equal names are refused because the temporary file must be told apart from the document.
    if (!is_bare_name(name) || !is_bare_name(temp_prefix) || temp_prefix == name) {
        return fail(io_error(IoErrorKind::InvalidInput,
                             fmt::format("bad temporary name \"{}\" for \"{}\"", temp_prefix, name)));
    }
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const mode_t mode = owner_only ? 0600 : 0666;
    Fd fd;
    // Only a name clash is retried, with a new suffix each time; other failures return at once.
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temp = unique_temp_name(temp_prefix);
        fd = Fd(::openat(dir, temp.c_str(), kCreate, mode));
        if (!fd && errno != EEXIST) return last_error();  // nothing of ours to remove
    }
    if (!fd) return last_error();

    // The umask may have taken bits from the mode given to openat; fchmod is not subject to it and
    // sets exactly 0600.
    if (owner_only && ::fchmod(fd.get(), 0600) != 0) {
        // The error is captured first, since closing and unlinking may change errno.
        auto failed = last_error();
        fd.reset();
        ::unlinkat(dir, temp.c_str(), 0);
        return failed;
    }
    if (!owner_only) {
        // The document keeps the permissions it had (a private file stays private).
        struct stat existing {};
        const std::string target(name);
        // Only a regular file hands on its mode. A link at the name is not followed, and when the
        // name is free the mode from openat stands.
        if (::fstatat(dir, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)) {
            (void)::fchmod(fd.get(), existing.st_mode & 07777);
        }
    }
    // From here the caller owns the descriptor and must also remove `temp` if it gives up.
    return fd.release();
}

// Flushes and closes the written temporary file and renames it over the
// target; on failure the temporary file is removed. Renaming replaces
// whatever entry holds the name (a link included) and never follows it.
Status finish_temp_at(int dir, Fd& fd, const std::string& temp, const std::string& name) {
    // Each step runs only if those before it succeeded. The data has to be on disk before the
    // rename, or a crash could leave the document's name on an incomplete file.
    Status done{};
    if (::fsync(fd.get()) != 0) done = last_error();
    // Closing can still report a delayed write error, so its result counts.
    if (done && fd.close() != 0) done = last_error();
    if (done && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) done = last_error();
    if (!done) {
        fd.reset();
        ::unlinkat(dir, temp.c_str(), 0);  // best effort; the error that matters is the one above
        return done;
    }
    // Make the rename itself durable. The new document is already in place,
    // so a failure here is not reported as a failed write.
    (void)::fsync(dir);
    return {};
}

// A bare name such as "status" has no parent path and means the working directory. The result is
// shared so that an AtomicFileWriter can keep the folder open.
Result<std::shared_ptr<const UniqueFd>> open_parent(const std::filesystem::path& target) {
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return last_error();
    return std::make_shared<const UniqueFd>(std::move(dir));
}

// Names are checked before the folder is opened, so the message can show the full target. A target
// ending in a slash has no file name and is refused.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                    const std::filesystem::path& temp_name, bool owner_only) {
    const std::string name = target.filename().string();
    if (!is_bare_name(name) || temp_name.has_parent_path() || !is_bare_name(temp_name.string()) ||
        temp_name == target.filename()) {
        return fail(io_error(IoErrorKind::InvalidInput,
                             fmt::format("bad temporary name \"{}\" for \"{}\"", temp_name.string(), target.string())));
    }
    auto dir = open_parent(target);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return write_file_atomic_at(**dir, name, bytes, temp_name.string(), owner_only);
}

}  // namespace

Status write_file_atomic_at(const UniqueFd& dir, std::string_view name, std::string_view bytes,
                            std::string_view temp_prefix, bool owner_only) {
    std::string temp;
    auto opened = open_temp_at(dir.get(), name, temp_prefix, owner_only, temp);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Closes the descriptor on every way out. finish_temp_at gets it by reference because it must
    // close it before renaming.
    Fd fd(*opened);
    // finish_temp_at is not reached on this path, so the temporary file is removed here.
    if (auto written = write_all(fd.get(), bytes); !written) {
        fd.reset();
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return written;
    }
    return finish_temp_at(dir.get(), fd, temp, std::string(name));
}

// `dir` must not be null, as it is dereferenced straight away. On success the writer owns the
// descriptor and the temporary file.
Result<AtomicFileWriter> AtomicFileWriter::create_at(std::shared_ptr<const UniqueFd> dir, std::string name,
                                                     std::string temp_prefix, bool owner_only) {
    std::string temp;
    auto opened = open_temp_at(dir->get(), name, temp_prefix, owner_only, temp);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return AtomicFileWriter(std::move(dir), std::move(name), std::move(temp), *opened);
}

Result<AtomicFileWriter> AtomicFileWriter::create(const std::filesystem::path& target,
                                                  const std::filesystem::path& temp_name) {
    // The remaining checks on both names are made in open_temp_at.
    if (temp_name.has_parent_path() || temp_name.empty()) {
        return fail(io_error(IoErrorKind::InvalidInput,
                             fmt::format("bad temporary name \"{}\" for \"{}\"", temp_name.string(), target.string())));
    }
    auto dir = open_parent(target);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return create_at(std::move(*dir), target.filename().string(), temp_name.string(), false);
}

Result<AtomicFileWriter> AtomicFileWriter::create(const std::filesystem::path& target) {
    return create(target, appended_tmp_name(target));
}

// Leaving -1 in the source keeps its destructor from closing the descriptor and removing the file
// that now belong to this writer.
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      failure_(std::move(other.failure_)) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
    if (this != &other) {
        // This writer's own unfinished file goes first, while dir_ and temp_ still point at it.
        discard();
        dir_ = std::move(other.dir_);
        name_ = std::move(other.name_);
        temp_ = std::move(other.temp_);
        fd_ = std::exchange(other.fd_, -1);
        failure_ = std::move(other.failure_);
    }
    return *this;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

// A non-negative fd_ is the mark of an unfinished temporary file. A committed, failed or
// moved-from writer has -1, so nothing is removed and dir_ is not touched.
void AtomicFileWriter::discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlinkat(dir_->get(), temp_.c_str(), 0);
}

Status AtomicFileWriter::fail_with(Error error) {
    discard();
    // A copy stays behind so that later calls can return the same error.
    failure_ = error;
    return std::unexpected(std::move(error));
}

Status AtomicFileWriter::write(std::string_view bytes) {
    // Tested before fd_, which is -1 after a failure too; otherwise the caller would be told the
    // document was committed.
    if (failure_) return std::unexpected(*failure_);
    if (fd_ < 0) return fail(io_error(IoErrorKind::InvalidInput, "document already committed"));
    if (auto written = write_all(fd_, bytes); !written) return fail_with(std::move(written.error()));
    return {};
}

Status AtomicFileWriter::commit() {
    if (failure_) return std::unexpected(*failure_);
    if (fd_ < 0) return fail(io_error(IoErrorKind::InvalidInput, "document already committed"));
    // The descriptor leaves the writer before the finish, so the destructor has nothing left to do
    // whatever the outcome.
    Fd fd(std::exchange(fd_, -1));
    auto done = finish_temp_at(dir_->get(), fd, temp_, name_);
    // Makes a second commit report this error again.
    if (!done) failure_ = done.error();
    return done;
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const std::filesystem::path& temp_name) {
    return write_atomic(target, bytes, temp_name, false);
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
    return write_file_atomic(target, bytes, appended_tmp_name(target));
}

// Permissions of a replaced file are not carried over here: a 0644 document becomes 0600.
Status write_private_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
    return write_atomic(target, bytes, appended_tmp_name(target), true);
}

Result<std::string> read_file(const std::filesystem::path& path, std::optional<std::uint64_t> max_bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return last_error();

    std::string out;
    struct stat info {};
    // The size is only a hint for the reservation. Reading goes on to the end of the file, so one
    // that reports 0 is still read whole.
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        auto expected = static_cast<std::uint64_t>(info.st_size);
        // With a cap of 100 and a file of 5000 bytes, 101 are reserved. The sum cannot overflow,
        // because the cap is below `expected` here.
        if (max_bytes && expected > *max_bytes) expected = *max_bytes + 1;
        out.reserve(static_cast<std::size_t>(expected));
    }

    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (count == 0) break;
        out.append(buffer, static_cast<std::size_t>(count));
        // Exactly `max_bytes` is accepted. The test follows each piece, so at most one buffer is
        // read past the cap.
        if (max_bytes && out.size() > *max_bytes) {
            return fail(io_error(IoErrorKind::FileTooLarge, fmt::format("file is larger than {} bytes", *max_bytes)));
        }
    }
    return out;
}

// An empty name fails with ENOENT and does not stand for the folder itself.
Result<Metadata> symlink_metadata_at(const UniqueFd& dir, const std::string& name) {
    return stat_at(dir.get(), name.empty() ? "" : name.c_str(), false);
}

Result<Metadata> symlink_metadata(const std::filesystem::path& path) { return stat_at(AT_FDCWD, path.c_str(), false); }

Result<Metadata> metadata(const std::filesystem::path& path) { return stat_at(AT_FDCWD, path.c_str(), true); }

Result<std::vector<DirEntry>> list_dir(const std::filesystem::path& folder) {
    DIR* raw = ::opendir(folder.c_str());
    if (raw == nullptr) return last_error();
    // Closes the folder on every return below.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);

    std::vector<DirEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart, and the lookup below may have set it.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return last_error();
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The lookup goes through the open folder, and its failure is stored in the entry without
        // ending the listing.
        entries.push_back(DirEntry{folder / name, std::string(name), stat_at(::dirfd(dir.get()), entry->d_name, false)});
    }
    return entries;
}

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return last_error();
    // Blocks times block size: 1000 blocks of 4096 bytes give 4096000. Widening first keeps the
    // product in 64 bits.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace zolmi::core
