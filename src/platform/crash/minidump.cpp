/*
 * Catches fatal signals in one process and reports them from another. arm_minidump_reporter splits
 * by its arguments: the normal process listens on a local socket, spawns a copy of the program and
 * accepts its connection, while the copy connects back and waits in run_crash_server until the
 * socket closes. handle_fatal_signals publishes the connection in g_connection, where
 * on_fatal_signal takes it to write kDumpMagic and the dump. A close without that magic means a
 * normal end; with it, the text becomes a fatal Event for the Client.
 */
#include "platform/crash/minidump.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/process.hpp"

namespace zolmi::platform::crash {
namespace {

constexpr std::string_view kDumpMagic = "ZOLMI-NATIVE-DUMP 1\n";
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// Read by the signal handler: only plain values, set before the handlers.
std::atomic<int> g_connection{-1};
// What was installed before, index for index with kFatalSignals. With one slot per signal it can
// undo just the latest handle_fatal_signals call.
struct sigaction g_previous[std::size(kFatalSignals)];

// A socket may take part of the data, so the loop advances by what was written. Errors other than
// an interruption end it silently, as a crashing process has nobody to tell.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void write_text(int fd, const char* text) { write_all(fd, text, std::strlen(text)); }

// Decimal digits without the allocator (async-signal-safe).
void write_number(int fd, long value) {
    char digits[24];
    // Digits fill the buffer from the back, since the lowest comes first: -42 puts '2' at 23, '4'
    // at 22 and '-' at 21, then writes three characters from there.
    int at = sizeof digits;
    bool negative = value < 0;
    // Negating as unsigned keeps the smallest long valid, where -value would overflow.
    unsigned long rest = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[--at] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest > 0 && at > 1);
    if (negative) digits[--at] = '-';
    write_all(fd, digits + at, sizeof digits - at);
}

void on_fatal_signal(int signal_number, siginfo_t* info, void*) {
    // The exchange hands the descriptor to one caller: a second thread crashing meanwhile gets -1
    // and skips the dump, so two dumps cannot mix.
    int fd = g_connection.exchange(-1);
    if (fd >= 0) {
        write_all(fd, kDumpMagic.data(), kDumpMagic.size());
        write_text(fd, "signal=");
        write_number(fd, signal_number);
        write_text(fd, "\nsignal_name=");
        // sigabbrev_np gives the name without its prefix, "SEGV" for SIGSEGV, and null for an
        // unknown number; the reporter adds the "SIG".
        write_text(fd, sigabbrev_np(signal_number) ? sigabbrev_np(signal_number) : "?");
        write_text(fd, "\npid=");
        write_number(fd, static_cast<long>(getpid()));
        write_text(fd, "\naddress=");
        write_number(fd, info ? static_cast<long>(reinterpret_cast<std::uintptr_t>(info->si_addr)) : 0);
        write_text(fd, "\nstack:\n");
        void* frames[64];
        int count = backtrace(frames, 64);
        // Writes the symbols straight to the descriptor; backtrace_symbols would call malloc,
        // whose state may be locked or broken at the moment of the crash.
        backtrace_symbols_fd(frames, count, fd);
        ::close(fd);
    }
    // Let the default action end the process as it would have.
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    // The signal is blocked while its handler runs, so this one stays pending and ends the process
    // once the handler returns.
    raise(signal_number);
}

// Takes errno as it stands, so call it before anything that may change it, such as close().
core::Error system_error(std::string_view what) { return core::io_error(errno, std::string(what)); }

// Whether the other end of a local socket runs as this user: the reporter
// and the process it watches are the same program of the same user, and
// nobody else may hand in or read a dump.
bool peer_is_this_user(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == ::geteuid();
}

// The handler needs a stack of its own: after a stack overflow the thread's
// own stack has no room left to run it. Allocated once and kept.
void install_alternate_stack() {
    static const std::size_t size = std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
    static void* memory = std::malloc(size);
    // Without the block no alternate stack is set, and SA_ONSTACK handlers then run on the
    // thread's normal stack.
    if (memory == nullptr) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    stack.ss_flags = 0;
    ::sigaltstack(&stack, nullptr);
}

std::string make_connection_name() {
    std::mt19937_64 rng{std::random_device{}()};
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path dir = runtime_dir && *runtime_dir ? runtime_dir : std::filesystem::temp_directory_path();
    return (dir / fmt::format("zolmi-crash-{}-{:x}.sock", getpid(), rng())).string();
}

core::Result<sockaddr_un> socket_address(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= leaves room for the terminating zero copied below: with Linux's 108-byte sun_path,
    // 107 characters fit and 108 are refused.
    if (name.size() >= sizeof address.sun_path) return core::fail("crash reporter connection name is too long");
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    return address;
}

// The first argument with the prefix decides: "--crash-reporter-server=/tmp/a.sock" gives
// "/tmp/a.sock", while the bare argument gives an empty name, which run_crash_server refuses.
std::string server_name_from(std::span<const std::string> args) {
    for (const std::string& arg : args) {
        if (!arg.starts_with(kCrashReporterServerArg)) continue;
        std::string_view rest = std::string_view(arg).substr(kCrashReporterServerArg.size());
        if (rest.starts_with('=')) return std::string(rest.substr(1));
        return {};
    }
    return {};
}

// The reporter process: connect back, read until the other side closes, and
// forward a dump if one came.
core::Status run_crash_server(const std::shared_ptr<Client>& client, const std::string& name) {
    if (name.empty()) return core::fail("crash reporter server started without a connection name");
    auto address = socket_address(name);
    if (!address) return std::unexpected(address.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(system_error("create crash reporter socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        auto error = system_error("connect to crashed process");
        ::close(fd);
        return std::unexpected(error);
    }
    if (!peer_is_this_user(fd)) {
        ::close(fd);
        return core::fail("the crash reporter's peer runs as another user");
    }
    std::string received;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Zero is the other side's end, by exit or by close. A read error ends the loop too, and
        // what arrived so far is still examined.
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
        if (received.size() > (1u << 20)) break;  // a dump is small; stop a runaway peer
    }
    ::close(fd);
    if (!received.starts_with(kDumpMagic)) return {};  // the process ended normally

    std::string dump = received.substr(kDumpMagic.size());
    std::string signal_name = "unknown";
    if (auto at = dump.find("signal_name="); at != std::string::npos) {
        auto end = dump.find('\n', at);
        // 12 is the length of "signal_name=". After a first line "signal=11", at is 10 and SEGV
        // ends at 26, so 4 characters from 22 are taken. Without a newline, end is npos and substr
        // takes the rest.
        signal_name = dump.substr(at + 12, end - at - 12);
    }
    Event event;
    event.level = Level::fatal;
    event.exceptions.push_back({"native crash", fmt::format("fatal signal SIG{}", signal_name), "", nullptr});
    event.attachments.push_back({"native-crash.txt", "text/plain", "event.minidump", std::move(dump)});
    if (client) {
        client->capture_event(std::move(event), {});
        client->flush(client->options().shutdown_timeout);
    }
    return {};
}

}  // namespace

bool is_crash_reporter_process(std::span<const std::string> args) {
    for (const std::string& arg : args) {
        if (arg.starts_with(kCrashReporterServerArg)) return true;
    }
    return false;
}

MinidumpHandle::~MinidumpHandle() {
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) sigaction(kFatalSignals[i], &g_previous[i], nullptr);
    int fd = g_connection.exchange(-1);
    if (fd >= 0) ::close(fd);  // the reporter sees a normal end and exits
    if (connection_ >= 0 && connection_ != fd) ::close(connection_);
}

core::Result<std::unique_ptr<MinidumpHandle>> arm_minidump_reporter(std::shared_ptr<Client> client,
                                                                    std::span<const std::string> args) {
    if (is_crash_reporter_process(args)) {
        core::Status served = run_crash_server(client, server_name_from(args));
        if (!served) return std::unexpected(served.error());
        // std::exit does not destroy the callers' local objects, so a Guard on the stack would not
        // stop the client; it is closed here instead.
        if (client) client->close();
        std::exit(0);
    }
    if (args.empty()) return core::fail("no program path to start the crash reporter from");

    const std::string name = make_connection_name();
    auto address = socket_address(name);
    if (!address) return std::unexpected(address.error());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return std::unexpected(system_error("create crash reporter socket"));
    ::unlink(name.c_str());
    // Listening starts before the spawn, so the child can connect at once, even before accept4 is
    // reached; otherwise its connect could fail and the reporter would end.
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listener, 1) != 0) {
        auto error = system_error("listen for the crash reporter");
        ::close(listener);
        return std::unexpected(error);
    }

    std::string program = std::filesystem::exists("/proc/self/exe")
                              ? std::filesystem::read_symlink("/proc/self/exe").string()
                              : args[0];
    std::string server_arg = fmt::format("{}={}", kCrashReporterServerArg, name);
    core::Status spawned = core::spawn_detached(core::ProcessCommand{program, {server_arg}, std::nullopt, {}});
    if (!spawned) {
        ::close(listener);
        ::unlink(name.c_str());
        return std::unexpected(std::move(spawned.error()).context("start the crash reporter process"));
    }

    // The first connection of this user is the reporter; others are closed.
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    int connection = -1;
    // Each round waits for what is left of one deadline, so interruptions and refused peers do not
    // extend it: a peer refused after 4 s leaves about 6000 ms for the next poll.
    while (connection < 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{listener, POLLIN, 0};
        int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        // Close-on-exec matters to the reporter: a child program that inherited this descriptor
        // would keep the connection open after this process ends, and the reporter would go on
        // waiting.
        int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) continue;
        if (peer_is_this_user(accepted)) {
            connection = accepted;
        } else {
            ::close(accepted);
        }
    }
    ::close(listener);
    ::unlink(name.c_str());
    if (connection < 0) {
        // The reporter finds the socket gone and ends by itself.
        return core::fail("the crash reporter process did not connect");
    }

    return handle_fatal_signals(connection);
}

std::unique_ptr<MinidumpHandle> handle_fatal_signals(int connection) {
    // Load the unwinder now: the first backtrace() call may allocate.
    void* warm[1];
    backtrace(warm, 1);

    install_alternate_stack();
    // Set before the handlers go in, so a signal right after sigaction finds its connection.
    g_connection = connection;
    struct sigaction action{};
    action.sa_sigaction = on_fatal_signal;
    // SA_RESETHAND restores the default action on entry, so the same signal does not enter the
    // handler again; SA_SIGINFO supplies the fault address.
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) sigaction(kFatalSignals[i], &action, &g_previous[i]);
    return std::unique_ptr<MinidumpHandle>(new MinidumpHandle(connection));
}

}  // namespace zolmi::platform::crash
