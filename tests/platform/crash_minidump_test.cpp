// The fatal-signal path of the native crash reporter, in forked children.

#include "platform/crash/minidump.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zolmi::platform::crash {
namespace {

// Stays false. Being volatile, it is read on every call, so the compiler cannot treat the
// recursion as endless.
volatile bool g_stop_recursing = false;

// Recurses until the stack runs out.
__attribute__((noinline)) int exhaust_stack(volatile char* previous) {
    // Each call uses at least 4096 bytes, so a stack of 8 MiB is gone within 2048 calls.
    volatile char frame[4096];
    frame[0] = static_cast<char>(previous != nullptr ? previous[0] + 1 : 0);
    if (g_stop_recursing) return frame[0];
    // The addition after the call keeps it from being a tail call, which could reuse one frame
    // forever.
    return exhaust_stack(frame) + frame[100];
}

// Ends when every copy of the other end is closed, which is why the parent closes its own before
// calling this.
std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
    return out;
}

TEST(NativeCrash, AStackOverflowIsStillReported) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ends[1]);
        auto handle = handle_fatal_signals(ends[0]);
        // A signal handler cannot run on the stack used up here, so the report arrives only if the
        // handler has another one.
        exhaust_stack(nullptr);
        ::_exit(0);
    }
    ::close(ends[0]);
    // Read before waitpid(): a child blocked on a full socket would never exit.
    const std::string dump = read_all(ends[1]);
    ::close(ends[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Reporting must not swallow the signal: the child still has to die of it.
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_TRUE(dump.starts_with("ZOLMI-NATIVE-DUMP 1\nsignal=11\nsignal_name=SEGV\n")) << dump.substr(0, 200);
}

TEST(NativeCrash, TheReporterRefusesAPeerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to run as root to play another user";
    zolmi::test::TempDir dir;
    // Lets the impostor create its socket here after it has given up root.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    const std::string name = (dir / "impostor.sock").string();
    // Another user listens where the reporter connects and hands it a dump.
    // It says so on a pipe once it listens: the socket file exists from its
    // bind on, and a reporter that connects before the listen is refused with
    // another error.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t impostor = ::fork();
    ASSERT_GE(impostor, 0);
    if (impostor == 0) {
        ::close(ready[0]);
        // Group first, since after setuid() the process may no longer change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0) {
            ::_exit(2);
        }
        if (::write(ready[1], "L", 1) != 1) ::_exit(2);
        ::close(ready[1]);
        int connection = ::accept(listener, nullptr, nullptr);
        const char dump[] = "ZOLMI-NATIVE-DUMP 1\nsignal=11\nsignal_name=SEGV\n";
        (void)!::write(connection, dump, sizeof dump - 1);
        ::close(connection);
        ::_exit(0);
    }
    ::close(ready[1]);
    // If the impostor dies early, its end of the pipe closes, poll() returns and the read gives 0
    // bytes, so the failure shows at once and not after 60 seconds.
    pollfd waiting{ready[0], POLLIN, 0};
    int polled = 0;
    do {
        polled = ::poll(&waiting, 1, 60'000);
    } while (polled < 0 && errno == EINTR);
    char mark = 0;
    const bool listening = polled == 1 && ::read(ready[0], &mark, 1) == 1 && mark == 'L';
    ::close(ready[0]);
    if (!listening) {
        ::kill(impostor, SIGKILL);
        ::waitpid(impostor, nullptr, 0);
        FAIL() << "the impostor did not start listening";
    }
    // The reporter side, in a child of its own: it exits 0 when it took the dump.
    pid_t reporter = ::fork();
    ASSERT_GE(reporter, 0);
    if (reporter == 0) {
        std::vector<std::string> args = {"zolmi-desktop", "--crash-reporter-server=" + name};
        auto served = arm_minidump_reporter(nullptr, args);
        ::_exit(!served && served.error().to_string() == "the crash reporter's peer runs as another user" ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(reporter, &status, 0), reporter);
    ::kill(impostor, SIGKILL);
    ::waitpid(impostor, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 3 means refused with exactly that message; 4 stands for every other outcome, a dump that was
    // taken included.
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
}  // namespace zolmi::platform::crash
