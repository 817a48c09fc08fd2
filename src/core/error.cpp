/*
 * Builds error values for failed I/O and turns errors into text. An OS error number is classified
 * into an IoErrorKind and rendered as the system's message; the two go into an Error together, and
 * the caller's context is added afterwards. Failures without an OS number supply their kind and
 * message directly. The messages of an Error sit in links_, which both text accessors read from
 * back to front.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zolmi::core {

// With "a" and "b" in links_ the result is "b: a". The separator is added just when something has
// been written, so it cannot lead the text, and no links give an empty string.
std::string Error::chain() const {
    std::string out;
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
        if (!out.empty()) out += ": ";
        out += *it;
    }
    return out;
}

// Copies the messages in the same order as chain, for callers that want them one by one.
std::vector<std::string> Error::links() const { return {links_.rbegin(), links_.rend()}; }

// The switch has no default label, which lets a compiler warn when a new enumerator lacks a name.
// The views point at string literals, so they stay valid for the whole run.
std::string_view io_error_kind_name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "NotFound";
        case IoErrorKind::PermissionDenied: return "PermissionDenied";
        case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
        case IoErrorKind::ConnectionReset: return "ConnectionReset";
        case IoErrorKind::HostUnreachable: return "HostUnreachable";
        case IoErrorKind::NetworkUnreachable: return "NetworkUnreachable";
        case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
        case IoErrorKind::NotConnected: return "NotConnected";
        case IoErrorKind::AddrInUse: return "AddrInUse";
        case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
        case IoErrorKind::NetworkDown: return "NetworkDown";
        case IoErrorKind::BrokenPipe: return "BrokenPipe";
        case IoErrorKind::AlreadyExists: return "AlreadyExists";
        case IoErrorKind::WouldBlock: return "WouldBlock";
        case IoErrorKind::NotADirectory: return "NotADirectory";
        case IoErrorKind::IsADirectory: return "IsADirectory";
        case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
        case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
        case IoErrorKind::FilesystemLoop: return "FilesystemLoop";
        case IoErrorKind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::InvalidData: return "InvalidData";
        case IoErrorKind::TimedOut: return "TimedOut";
        case IoErrorKind::WriteZero: return "WriteZero";
        case IoErrorKind::StorageFull: return "StorageFull";
        case IoErrorKind::NotSeekable: return "NotSeekable";
        case IoErrorKind::QuotaExceeded: return "QuotaExceeded";
        case IoErrorKind::FileTooLarge: return "FileTooLarge";
        case IoErrorKind::ResourceBusy: return "ResourceBusy";
        case IoErrorKind::ExecutableFileBusy: return "ExecutableFileBusy";
        case IoErrorKind::Deadlock: return "Deadlock";
        case IoErrorKind::CrossesDevices: return "CrossesDevices";
        case IoErrorKind::TooManyLinks: return "TooManyLinks";
        case IoErrorKind::InvalidFilename: return "InvalidFilename";
        case IoErrorKind::ArgumentListTooLong: return "ArgumentListTooLong";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::Unsupported: return "Unsupported";
        case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
        case IoErrorKind::OutOfMemory: return "OutOfMemory";
        case IoErrorKind::InProgress: return "InProgress";
        case IoErrorKind::TooManyOpenFiles: return "TooManyOpenFiles";
        case IoErrorKind::InputOutputError: return "InputOutputError";
        case IoErrorKind::Other: return "Other";
        case IoErrorKind::Uncategorized: return "Uncategorized";
    }
    // Reached just by a value outside the enumerators above, such as one cast from an integer.
    return "Other";
}

// Expects a positive errno value; 0 or a negated number ends up as Uncategorized. InvalidData,
// WriteZero, UnexpectedEof and Other are never returned here, so a caller that means one of them
// has to name it.
IoErrorKind io_error_kind_from_errno(int os_error) {
    switch (os_error) {
        case ENOENT: return IoErrorKind::NotFound;
        // Both numbers become one kind; the os_error stored beside the kind by io_error still
        // tells them apart.
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
        case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case ENETDOWN: return IoErrorKind::NetworkDown;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EEXIST: return IoErrorKind::AlreadyExists;
        // On Linux EWOULDBLOCK has the same value as EAGAIN, so a case of its own would be a
        // duplicate label and fail to compile.
        case EAGAIN: return IoErrorKind::WouldBlock;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case EISDIR: return IoErrorKind::IsADirectory;
        case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
        case EROFS: return IoErrorKind::ReadOnlyFilesystem;
        case ELOOP: return IoErrorKind::FilesystemLoop;
        case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case ENOSPC: return IoErrorKind::StorageFull;
        case ESPIPE: return IoErrorKind::NotSeekable;
        case EDQUOT: return IoErrorKind::QuotaExceeded;
        case EFBIG: return IoErrorKind::FileTooLarge;
        case EBUSY: return IoErrorKind::ResourceBusy;
        case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
        case EDEADLK: return IoErrorKind::Deadlock;
        case EXDEV: return IoErrorKind::CrossesDevices;
        case EMLINK: return IoErrorKind::TooManyLinks;
        case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
        case E2BIG: return IoErrorKind::ArgumentListTooLong;
        case EINTR: return IoErrorKind::Interrupted;
        // ENOTSUP equals EOPNOTSUPP on Linux and is covered by the second label.
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        case EINPROGRESS: return IoErrorKind::InProgress;
        // The limit per process and the limit for the whole system are reported as the same kind.
        case EMFILE:
        case ENFILE: return IoErrorKind::TooManyOpenFiles;
        case EIO: return IoErrorKind::InputOutputError;
        // A number without a kind still gets a useful message, because os_error_text works from
        // the number and not from the kind.
        default: return IoErrorKind::Uncategorized;
    }
}

// ENOENT gives "No such file or directory (os error 2)" on Linux in an English locale.
std::string os_error_text(int os_error) {
    char buffer[256];
    // GNU strerror_r returns the text, which may not live in `buffer`.
    const char* text = strerror_r(os_error, buffer, sizeof buffer);
    // Formats text and not buffer, which may never have been written.
    return fmt::format("{} (os error {})", text, os_error);
}

// The caller must pass errno as the failing call left it, since later calls may change it. With
// ENOENT and the context "open /tmp/x", the number supplies both the message and the NotFound
// kind, and the context says which operation failed.
Error io_error(int os_error, std::string context) {
    Error error = Error::with_cause(os_error_text(os_error),
                                    IoError{io_error_kind_from_errno(os_error), os_error});
    // An empty context says nothing about the operation, so it is not attached.
    if (!context.empty()) error.context(std::move(context));
    return error;
}

// For failures found by the program itself: os_error is 0 because no system call supplied a
// number, and the message is used as given, without an "(os error N)" ending.
Error io_error(IoErrorKind kind, std::string message) {
    return Error::with_cause(std::move(message), IoError{kind, 0});
}

}  // namespace zolmi::core
