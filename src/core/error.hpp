#pragma once

// Error values with a chain of context texts and typed causes.
//
// An error starts at its root (the innermost failure) and gains a context text
// at every level that knows what was being attempted:
//
//     return core::Error("No such file or directory (os error 2)")
//         .context("read session file");
//
// `to_string()` is the outermost text only; `chain()` joins every link from the
// outermost inward with ": ". Typed causes (an I/O error, a refused API call, a
// capture failure, ...) ride along with the link where they were attached and
// are found with `find<T>()`, searching from the outermost link inward.

#include <any>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolmi::core {

class Error {
public:
    Error() : Error(std::string("unknown error")) {}
    explicit Error(std::string message) { links_.push_back(std::move(message)); }
    explicit Error(const char* message) : Error(std::string(message)) {}

    // An error whose root carries a typed cause next to its text.
    template <class Cause>
    static Error with_cause(std::string message, Cause cause) {
        Error error(std::move(message));
        error.attach(std::move(cause));
        return error;
    }

    // Wraps the error in one more context text (it becomes the outermost).
    Error& context(std::string text) & {
        links_.push_back(std::move(text));
        return *this;
    }
    Error&& context(std::string text) && {
        links_.push_back(std::move(text));
        return std::move(*this);
    }

    // Attaches a typed cause at the current outermost link.
    template <class Cause>
    Error& attach(Cause cause) & {
        causes_.push_back({links_.size() - 1, std::any(std::move(cause))});
        return *this;
    }
    template <class Cause>
    Error&& attach(Cause cause) && {
        attach(std::move(cause));
        return std::move(*this);
    }

    // The outermost text ("{}").
    const std::string& to_string() const { return links_.back(); }
    // The innermost text: what failed at the bottom.
    const std::string& root() const { return links_.front(); }
    // Every link, outermost first, joined with ": " ("{:#}").
    std::string chain() const;
    // Every link, outermost first.
    std::vector<std::string> links() const;

    // The first cause of type T, searching from the outermost link inward.
    template <class T>
    const T* find() const {
        for (auto it = causes_.rbegin(); it != causes_.rend(); ++it) {
            if (const T* cause = std::any_cast<T>(&it->value)) return cause;
        }
        return nullptr;
    }

private:
    struct Cause {
        std::size_t link = 0;  // index into links_ (0 = root)
        std::any value;
    };
    std::vector<std::string> links_;  // innermost first, so context() is a push
    std::vector<Cause> causes_;       // in order of attachment, root first
};

template <class T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Adds a context text to a failed result and passes a success through:
// `return core::with_context(read_file(path), "read session file");`
// (g++ 12's std::expected has no transform_error yet.)
template <class T>
Result<T> with_context(Result<T> result, std::string text) {
    if (!result) result.error().context(std::move(text));
    return result;
}

// The classification of an I/O failure, named as the front end and telemetry
// show it.
enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    QuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InProgress,
    TooManyOpenFiles,
    InputOutputError,
    Other,
    Uncategorized,
};

std::string_view io_error_kind_name(IoErrorKind kind);
IoErrorKind io_error_kind_from_errno(int os_error);

// The typed cause of an I/O failure.
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    int os_error = 0;  // errno value, 0 when not from the system
};

// "No such file or directory (os error 2)": the system's text and its number.
std::string os_error_text(int os_error);

// An error for a failed system call: root text from errno, the I/O cause
// attached, and `context` as the first context text when given.
Error io_error(int os_error, std::string context = {});
// An I/O error of a given kind with a text of our own.
Error io_error(IoErrorKind kind, std::string message);

}  // namespace zolmi::core
