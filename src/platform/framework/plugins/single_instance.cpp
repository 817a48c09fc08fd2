/*
 * Lets one process hold a socket path as the primary instance and passes later launches to it over
 * a Unix-domain socket. claim_single_instance decides by a lock file beside the socket: the
 * process that gets the lock binds the socket and starts a PrimaryInstance, whose thread reads
 * launches and confirms those its handler accepts. A process that finds the lock taken sends its
 * arguments and folder through hand_over instead. The plug-in's setup makes the claim, ends the
 * process after a hand-over or a refusal, and otherwise keeps the primary until the Exit event.
 */
#include "platform/framework/plugins/single_instance.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"

namespace zolmi::platform::framework {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSingleInstanceLogTarget = "zolmi_platform::framework";
// A launch is an argument list and a folder; anything larger is not one.
constexpr std::uint32_t kMessageLimitBytes = 1024 * 1024;
// How long either end waits for the other in the middle of a hand-over.
constexpr auto kPeerTimeout = 10s;
// Written by the primary after its handler accepts a launch; hand_over reports success on no other
// value.
constexpr char kAck = 'k';

// Owns one descriptor, with -1 for none, so that early error returns close it. Copying is deleted
// because two owners would close the same number twice, the second time perhaps hitting a
// descriptor opened since.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Gives the descriptor up without closing it, for handing to a PrimaryInstance.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The identifier becomes part of a file name, so a path separator must not get in: "org.app_1"
// passes, "a/b" does not. The cast is needed because isalnum is undefined for negative char
// values.
bool valid_identifier(std::string_view identifier) {
    return !identifier.empty() && identifier != "." && identifier != ".." &&
           std::all_of(identifier.begin(), identifier.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
           });
}

// A folder owned by this user; with `private_only` nobody else may even look in.
core::Status check_folder(const std::filesystem::path& folder, bool private_only) {
    struct stat st {};
    // lstat judges a symbolic link itself, so a link to a folder fails the folder test below.
    if (::lstat(folder.c_str(), &st) != 0) return core::fail(core::io_error(errno, "inspect " + folder.string()));
    if (!S_ISDIR(st.st_mode)) return core::fail(fmt::format("{} is not a folder", folder.string()));
    if (st.st_uid != ::geteuid()) return core::fail(fmt::format("{} belongs to another user", folder.string()));
    // 077 masks the group and other bits: mode 0700 leaves 0 and passes, 0750 leaves 050 and is
    // refused.
    if (private_only && (st.st_mode & 077) != 0) {
        return core::fail(fmt::format("{} is open to other users", folder.string()));
    }
    return {};
}

// Prefers XDG_RUNTIME_DIR when it is set to an absolute path; if that folder then fails its check,
// the result is an error and not a fall back to the temp folder.
core::Result<std::filesystem::path> runtime_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && std::filesystem::path(runtime).is_absolute()) {
        std::filesystem::path folder(runtime);
        if (auto ok = check_folder(folder, false); !ok) return core::fail(std::move(ok.error()));
        return folder;
    }
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) return core::fail(core::io_error(ec.value(), "find the temp folder"));
    auto folder = temp / fmt::format("zolmi-runtime-{}", ::geteuid());
    // An existing folder is accepted because an earlier run may have made it. As the name is
    // predictable and others may write to the temp folder, the owner and mode are checked
    // afterwards.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return core::fail(core::io_error(errno, "create " + folder.string()));
    }
    if (auto ok = check_folder(folder, true); !ok) return core::fail(std::move(ok.error()));
    return folder;
}

// The size test keeps one byte for the terminating null, which the memset supplies: a 108-byte
// sun_path takes at most 107 characters.
bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.data(), text.size());
    return true;
}

// The peer of a connected socket runs as this user.
bool peer_is_same_user(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::geteuid();
}

// Waits until `fd` is readable; false on time-out, or when `wake_fd` (if any)
// becomes readable first.
bool wait_readable(int fd, std::chrono::milliseconds limit, int wake_fd = -1) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Fixed once, so that retries after a signal wait just for the time left.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // The wake-up is tested first, so a stop wins even when data has also arrived.
        if (wake_fd >= 0 && fds[1].revents != 0) return false;
        // A hang-up or socket error sets revents too. True therefore means that there is something
        // for read to report, which may be the end of the stream.
        return fds[0].revents != 0;
    }
}

// send may take only part of the data, so the loop moves on by what went out. MSG_NOSIGNAL turns a
// closed peer into an error return; without it SIGPIPE would end the process by default.
bool send_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// The frame is a four-byte length, highest byte first, followed by the JSON text. serve_connection
// must read it the same way.
std::string encode_launch(const Launch& launch) {
    core::json::Value doc = {{"args", launch.args}, {"cwd", launch.cwd}};
    std::string body = core::json::to_text(doc);
    auto size = static_cast<std::uint32_t>(body.size());
    std::string message = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                           static_cast<char>(size)};
    return message + body;
}

// Refuses the whole message if either member is missing or of the wrong type, or if a single
// argument is not a string. Other members are ignored.
std::optional<Launch> decode_launch(std::string_view body) {
    auto doc = core::json::parse(body);
    if (!doc || !doc->is_object() || !doc->contains("args") || !doc->at("args").is_array() ||
        !doc->contains("cwd") || !doc->at("cwd").is_string()) {
        return std::nullopt;
    }
    Launch launch;
    for (const auto& arg : doc->at("args")) {
        if (!arg.is_string()) return std::nullopt;
        launch.args.push_back(arg.get<std::string>());
    }
    launch.cwd = doc->at("cwd").get<std::string>();
    return launch;
}

// Hands the launch to the instance listening at `path`: true once it
// confirmed, false when nobody listens there or it did not take the launch.
core::Result<bool> hand_over(const std::filesystem::path& path, const Launch& launch) {
    sockaddr_un address{};
    if (!socket_address(path, address)) return core::fail("the socket path is too long: " + path.string());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return core::fail(core::io_error(errno, "create a socket"));
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR) continue;
        // Either no socket file exists or nobody listens on it. Both happen while the lock holder
        // is still starting or already ending, so this is false, which the caller retries, and not
        // an error.
        if (errno == ENOENT || errno == ECONNREFUSED) return false;
        return core::fail(core::io_error(errno, "connect to the running instance"));
    }
    if (!peer_is_same_user(fd.get())) return core::fail("the running instance's socket belongs to another user");
    std::string message = encode_launch(launch);
    // Takes off the length header, so both ends apply the limit to the body alone.
    if (message.size() - 4 > kMessageLimitBytes) return core::fail("the launch arguments are too long to hand over");
    if (!send_all(fd.get(), message.data(), message.size())) {
        return core::fail(core::io_error(errno, "send the launch to the running instance"));
    }
    // A time-out is an error, not false: the launch has been sent by now, and a retry could
    // deliver it twice.
    if (!wait_readable(fd.get(), kPeerTimeout)) return core::fail("the running instance did not confirm the launch");
    char ack = 0;
    ssize_t got = ::read(fd.get(), &ack, 1);
    if (got == 1 && ack == kAck) return true;
    // Closed unconfirmed: that instance is ending, so try again.
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return false;
    return core::fail("the running instance did not confirm the launch");
}

}  // namespace

// Checks the length here as well, so a path that cannot be bound fails before a lock file is made.
// "org.app" gives "org.app.sock" in the runtime folder.
core::Result<std::filesystem::path> single_instance_socket_path(std::string_view identifier) {
    if (!valid_identifier(identifier)) {
        return core::fail(fmt::format("the application identifier \"{}\" cannot name a socket", identifier));
    }
    auto folder = runtime_folder();
    if (!folder) return core::fail(std::move(folder.error()).context("resolve the runtime folder"));
    auto path = *folder / (std::string(identifier) + ".sock");
    sockaddr_un address{};
    if (!socket_address(path, address)) return core::fail("the socket path is too long: " + path.string());
    return path;
}

// ---- PrimaryInstance ----

PrimaryInstance::PrimaryInstance(std::filesystem::path socket_path, int lock_fd, int listen_fd, Handler handler)
    : socket_path_(std::move(socket_path)), lock_fd_(lock_fd), listen_fd_(listen_fd), handler_(std::move(handler)) {
    // Remembers which file was bound, so that stop() can tell it from a later one at the same
    // path.
    struct stat st {};
    if (::lstat(socket_path_.c_str(), &st) == 0) {
        socket_device_ = st.st_dev;
        socket_inode_ = st.st_ino;
    }
    if (::pipe2(wake_fd_, O_CLOEXEC) != 0) {
        // The destructor does not run when a constructor throws, so both descriptors taken over
        // are closed here. errno is saved first because close may change it.
        int error = errno;
        ::close(listen_fd_);
        ::close(lock_fd_);
        throw std::system_error(error, std::generic_category(), "create the listener's wake-up pipe");
    }
    // Started last, because serve() polls the wake-up pipe made above.
    thread_ = std::thread([this] { serve(); });
}

// Destroying a std::thread that is still joinable would terminate the program; stop() joins it
// first.
PrimaryInstance::~PrimaryInstance() { stop(); }

// A repeated call returns at once, so the Exit event and the destructor may both call this. The
// thread is joined before its descriptors are closed, and the lock is let go after the socket file
// is removed, so the next holder does not lose a new socket to this cleanup. Must not run on the
// listener thread, which cannot join itself.
void PrimaryInstance::stop() {
    if (stopped_.exchange(true)) return;
    char byte = 1;
    // The byte is not read back, so the pipe stays readable and ends whichever wait the thread is
    // in or enters next.
    while (::write(wake_fd_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    // Only our own socket file: a later instance may already have replaced it.
    struct stat st {};
    if (::lstat(socket_path_.c_str(), &st) == 0 && st.st_dev == socket_device_ && st.st_ino == socket_inode_) {
        ::unlink(socket_path_.c_str());
    }
    ::close(lock_fd_);  // lets go of the lock
    ::close(wake_fd_[0]);
    ::close(wake_fd_[1]);
}

// Handles one connection at a time on the listener thread; further launches wait in the socket's
// backlog meanwhile.
void PrimaryInstance::serve() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // Tested before the poll error and before accept, so a stop takes no further connection.
        // After a failed poll, revents still holds its initial 0.
        if (fds[1].revents != 0 || stopped_) return;
        if (ready < 0) {
            core::log::warn(kSingleInstanceLogTarget, "single-instance listener failed", {{"error", std::strerror(errno)}});
            return;
        }
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These three pass by themselves, so the loop just polls again. For other errors the
            // pause below waits on the wake-up pipe, so stop() can cut it short.
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                core::log::warn(kSingleInstanceLogTarget, "single-instance accept failed", {{"error", std::strerror(errno)}});
                // Out of descriptors and the like: do not spin on it.
                pollfd wake{wake_fd_[0], POLLIN, 0};
                ::poll(&wake, 1, 100);
            }
            continue;
        }
        serve_connection(fd);
        ::close(fd);
    }
}

// The time limit starts afresh for each piece that arrives. Watching the wake-up pipe lets stop()
// break off a half-read message, and a size of 0 succeeds at once.
bool PrimaryInstance::read_exactly(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        if (!wait_readable(fd, kPeerTimeout, wake_fd_[0])) return false;
        ssize_t got = ::read(fd, bytes, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// A return without the confirming byte makes serve() close the connection; hand_over usually sees
// that as the end of the stream and returns false, so the other process tries again.
void PrimaryInstance::serve_connection(int fd) {
    if (!peer_is_same_user(fd)) {
        core::log::warn(kSingleInstanceLogTarget, "refused a launch hand-over from another user");
        return;
    }
    unsigned char header[4];
    if (!read_exactly(fd, header, sizeof header)) {
        core::log::warn(kSingleInstanceLogTarget, "a launch hand-over ended early");
        return;
    }
    // Bytes 0, 0, 1, 44 give 256 + 44 = 300. The header is unsigned so that bytes above 127 are
    // not sign-extended.
    std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // Checked before the body is allocated, so the sender's number cannot ask for more than the
    // limit.
    if (size > kMessageLimitBytes) {
        core::log::warn(kSingleInstanceLogTarget, "refused an oversized launch hand-over", {{"bytes", size}});
        return;
    }
    std::string body(size, '\0');
    if (!read_exactly(fd, body.data(), body.size())) {
        core::log::warn(kSingleInstanceLogTarget, "a launch hand-over ended early");
        return;
    }
    auto launch = decode_launch(body);
    if (!launch) {
        core::log::warn(kSingleInstanceLogTarget, "refused a malformed launch hand-over");
        return;
    }
    // A handler that declines, or none at all, leaves the launch unconfirmed.
    if (!handler_ || !handler_(std::move(*launch))) return;
    send_all(fd, &kAck, 1);  // the other end gives up on its own if this fails
}

// ---- claiming ----

core::Result<SingleInstanceClaim> claim_single_instance(const std::filesystem::path& socket_path, const Launch& launch,
                                                        PrimaryInstance::Handler handler,
                                                        std::chrono::milliseconds wait_limit) {
    // There are four outcomes: an error when the claim itself could not be made, a claim with
    // primary set for the first instance, one with refused set when the lock holder could not take
    // the launch, and an empty one after a successful hand-over.
    sockaddr_un address{};
    if (!socket_address(socket_path, address)) return core::fail("the socket path is too long: " + socket_path.string());
    // "org.app.sock" is paired with "org.app.lock". The lock needs its own file because the socket
    // file is removed and made anew, while this one stays.
    auto lock_path = std::filesystem::path(socket_path).replace_extension(".lock");
    // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
    // lock on after this process ends. O_NOFOLLOW refuses a symbolic link at this name.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return core::fail(core::io_error(errno, "open " + lock_path.string()));

    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    // Trying the lock without blocking, in turn with the hand-over, covers both ways out: the
    // holder takes the launch, or it ends and this process gets the lock. The kernel drops the
    // lock even after a crash.
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return core::fail(core::io_error(errno, "lock " + lock_path.string()));
        // Another instance holds the lock: hand over once it listens.
        auto sent = hand_over(socket_path, launch);
        if (!sent) {
            SingleInstanceClaim refused;
            refused.refused = std::move(sent.error());
            return refused;
        }
        if (*sent) return SingleInstanceClaim{};
        // Looked at only after a failed hand-over, so at least one is tried even with a limit of
        // zero.
        if (std::chrono::steady_clock::now() >= deadline) {
            SingleInstanceClaim refused;
            refused.refused = core::Error("the running instance does not accept launches");
            return refused;
        }
        std::this_thread::sleep_for(20ms);
    }

    // This is the first instance. A socket file still there was left by an
    // instance that ended without removing it (the lock was free).
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) == 0) {
        // Anything other than a socket is left in place and reported, so a file that merely has
        // this name is not deleted.
        if (!S_ISSOCK(st.st_mode)) return core::fail(fmt::format("{} exists and is not a socket", socket_path.string()));
        core::log::info(kSingleInstanceLogTarget, "replacing a stale single-instance socket", {{"path", socket_path.string()}});
        if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
            return core::fail(core::io_error(errno, "remove " + socket_path.string()));
        }
    }
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return core::fail(core::io_error(errno, "create a socket"));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return core::fail(core::io_error(errno, "bind " + socket_path.string()));
    }
    ::chmod(socket_path.c_str(), 0600);  // the peer check is the guard; this keeps others from even connecting
    // Between bind and listen a connecting process is refused, which hand_over treats as a reason
    // to retry. From here on launches queue until the thread accepts them.
    if (::listen(listener.get(), 16) != 0) {
        int error = errno;
        ::unlink(socket_path.c_str());
        return core::fail(core::io_error(error, "listen on " + socket_path.string()));
    }
    SingleInstanceClaim claim;
    // Both descriptors leave their Fd here; PrimaryInstance closes them from now on, also when
    // making its pipe fails.
    claim.primary.reset(new PrimaryInstance(socket_path, lock.release(), listener.release(), std::move(handler)));
    return claim;
}

// ---- the plug-in ----

core::Status SingleInstancePlugin::setup(AppHandle& app) {
    // Trouble with the socket must not keep the program from starting: it
    // then runs without the single-instance guard.
    auto path = single_instance_socket_path(app.config().identifier);
    if (!path) {
        core::log::warn(kSingleInstanceLogTarget, "single-instance check unavailable", {{"error", path.error().chain()}});
        return {};
    }
    std::error_code ec;
    // With the error code passed, an unreadable current folder gives an empty text and no
    // exception.
    Launch launch{app.args(), std::filesystem::current_path(ec).string()};
    auto weak = app.downgrade();
    auto callback = on_second_instance_;
    // Runs on the listener thread. True means that the launch was queued for the main thread, not
    // that the callback has run, so the other process does not wait for the callback. The captures
    // are copies, so the lambda does not refer to the plug-in.
    auto claim = claim_single_instance(*path, launch, [weak, callback](Launch second) {
        auto app = weak.upgrade();
        if (!app) return false;
        // Refused once the loop has gone: the launching process then waits
        // for this one to end and carries on as the first instance.
        return app
            ->run_on_main_thread([weak, callback, second = std::move(second)]() mutable {
                // Upgraded again because the app may have gone between queueing and running.
                auto app = weak.upgrade();
                if (app && callback) callback(*app, std::move(second.args), std::move(second.cwd));
            })
            .has_value();
    });
    // Unlike a refusal below, this does not show that another copy is running, so the program
    // starts without the guard.
    if (!claim) {
        core::log::warn(kSingleInstanceLogTarget, "single-instance check failed", {{"error", claim.error().chain()}});
        return {};
    }
    if (claim->refused) {
        // Another copy runs on the same data folder: a second one beside it
        // would fight over every file, so this launch ends here.
        core::log::error(kSingleInstanceLogTarget, "could not hand this launch to the running instance",
                         {{"error", claim->refused->chain()}});
        // _Exit need not flush stdio buffers, so that is done first; status 1 marks the launch as
        // failed.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    if (claim->handed_over()) {
        core::log::info(kSingleInstanceLogTarget, "handed this launch to the running instance");
        // Nothing of this launch needs tearing down, and ending without
        // static destructors keeps them from running under threads that are
        // already up (crash reporting). Log lines are flushed as written.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    // Holding this object holds the lock, which keeps later launches from becoming primary.
    primary_ = std::move(claim->primary);
    return {};
}

// Stopping at Exit frees the lock without waiting for the plug-in's destruction, so a waiting
// launch can take over. primary_ is empty when the program runs without the guard.
void SingleInstancePlugin::on_run_event(AppHandle& app, RunEvent& event) {
    (void)app;
    if (event.kind() == RunEvent::Kind::Exit && primary_) primary_->stop();
}

}  // namespace zolmi::platform::framework
