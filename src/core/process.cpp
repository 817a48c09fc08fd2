#include "core/process.hpp"
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"

extern char** environ;

namespace zolmi::core {

namespace {

constexpr std::string_view log_target = "zolmi_desktop_lib::process";

using Fd = UniqueFd;

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec, so a child started by another thread meanwhile never
    // holds our ends (it would keep the streams from ending).
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(io_error(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The spawn-time pieces, released in one place whatever happens.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

// Everything posix_spawn calls return is an error number (0 = fine).
Status check(int error) {
    if (error != 0) return fail(io_error(error));
    return {};
}

// The inherited environment with the extra variables added or replaced.
std::vector<std::string> build_environment(const ProcessCommand& command) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [extra_name, value] : command.extra_env) replaced = replaced || extra_name == name;
        if (!replaced) entries.emplace_back(text);
    }
    for (const auto& [name, value] : command.extra_env) entries.push_back(name + "=" + value);
    return entries;
}

// Common attributes: standard input from /dev/null, signals as a fresh
// program expects them (our own ignored SIGPIPE or blocked signals would
// otherwise carry over into the child), no stray descriptors.
Status prepare(SpawnSetup& setup, const ProcessCommand& command, short extra_flags) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (auto ok = check(::posix_spawnattr_setsigmask(setup.attr(), &none)); !ok) return ok;
    if (auto ok = check(::posix_spawnattr_setsigdefault(setup.attr(), &defaults)); !ok) return ok;
    if (auto ok = check(::posix_spawnattr_setflags(setup.attr(), static_cast<short>(POSIX_SPAWN_SETSIGMASK |
                                                                                      POSIX_SPAWN_SETSIGDEF |
                                                                                      extra_flags)));
        !ok) {
        return ok;
    }
    if (auto ok = check(::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
        !ok) {
        return ok;
    }
    if (command.working_dir) {
        if (auto ok = check(::posix_spawn_file_actions_addchdir_np(setup.actions(), command.working_dir->c_str())); !ok) {
            return ok;
        }
    }
    return {};
}

Result<pid_t> spawn(SpawnSetup& setup, const ProcessCommand& command) {
    // Descriptors the program opened without close-on-exec stay out of the
    // child; the three standard ones are set up above.
    if (auto ok = check(::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3)); !ok) {
        return std::unexpected(ok.error());
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    char** env = environ;
    if (!command.extra_env.empty()) {
        env_entries = build_environment(command);
        for (std::string& entry : env_entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = 0;
    // glibc's posix_spawnp reports a failed exec (missing program, no
    // permission, bad working folder) as its result.
    const int error = ::posix_spawnp(&pid, command.program.c_str(), setup.actions(), setup.attr(), argv.data(), env);
    if (error != 0) return fail(io_error(error));
    return pid;
}

ExitStatus exit_status_of(int wait_status) {
    ExitStatus status;
    if (WIFEXITED(wait_status)) status.code = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) status.signal = WTERMSIG(wait_status);
    return status;
}

// Blocks until the child is reaped.
Result<int> wait_for_child(pid_t pid) {
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) return fail(io_error(errno));
    }
    return wait_status;
}

// A descriptor that becomes readable when the child ends; empty when the
// kernel has no pidfd_open (then the wait falls back to short slices).
Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return Fd();
#endif
}

// Reads what is there; false at the end of the stream.
Result<bool> drain(int fd, std::string& out, std::optional<std::size_t> max_bytes) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            std::size_t keep = static_cast<std::size_t>(count);
            if (max_bytes) keep = std::min(keep, *max_bytes - std::min(*max_bytes, out.size()));
            out.append(buffer, keep);
            // One read per wake-up keeps both streams moving.
            return true;
        }
        if (count == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        return fail(io_error(errno));
    }
}

}  // namespace

Result<ProcessOutput> run_process(const ProcessCommand& command, const RunOptions& options) {
    if (options.cancel && options.cancel->is_cancelled()) {
        return fail(io_error(IoErrorKind::Interrupted, "child process cancelled"));
    }

    auto out_pipe = make_pipe();
    if (!out_pipe) return std::unexpected(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return std::unexpected(err_pipe.error());

    SpawnSetup setup;
    // Process group 0: the child leads a new group, which a cancel kills whole.
    if (auto ok = check(::posix_spawnattr_setpgroup(setup.attr(), 0)); !ok) return std::unexpected(ok.error());
    if (auto ok = prepare(setup, command, POSIX_SPAWN_SETPGROUP); !ok) return std::unexpected(ok.error());
    if (auto ok = check(::posix_spawn_file_actions_adddup2(setup.actions(), out_pipe->write.get(), STDOUT_FILENO)); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = check(::posix_spawn_file_actions_adddup2(setup.actions(), err_pipe->write.get(), STDERR_FILENO)); !ok) {
        return std::unexpected(ok.error());
    }

    // The cancel callback wakes the poll below through this pipe.
    Pipe wake;
    CancelToken::Registration registration;
    if (options.cancel) {
        auto wake_pipe = make_pipe();
        if (!wake_pipe) return std::unexpected(wake_pipe.error());
        wake = std::move(*wake_pipe);
    }

    const auto started = std::chrono::steady_clock::now();
    auto pid = spawn(setup, command);
    if (!pid) return std::unexpected(pid.error());
    // Only the child keeps the write ends; the streams end when it closes them.
    out_pipe->write.reset();
    err_pipe->write.reset();

    if (options.cancel) {
        const int wake_fd = wake.write.get();
        registration = options.cancel->on_cancel([wake_fd] {
            const char byte = 1;
            // A full pipe already holds a wake-up; nothing else to do.
            [[maybe_unused]] const ssize_t ignored = ::write(wake_fd, &byte, 1);
        });
    }

    for (Fd* fd : {&out_pipe->read, &err_pipe->read}) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);

    const Fd pidfd = open_pidfd(*pid);
    ProcessOutput output;
    std::optional<int> wait_status;
    std::optional<Error> stopped;  // why the child was killed

    const auto stop_child = [&](Error reason) {
        // The group first (the child's own children), then the child in
        // case the group is gone already; a reaped child's number may belong
        // to someone else by now, so it is left alone.
        ::kill(-*pid, SIGKILL);
        if (!wait_status) ::kill(*pid, SIGKILL);
        stopped = std::move(reason);
    };

    while (!stopped && (out_pipe->read || err_pipe->read || !wait_status)) {
        std::array<pollfd, 4> fds{};
        std::size_t count = 0;
        const auto add = [&](const Fd& fd) -> int {
            if (!fd) return -1;
            fds[count] = pollfd{fd.get(), POLLIN, 0};
            return static_cast<int>(count++);
        };
        const int out_index = add(out_pipe->read);
        const int err_index = add(err_pipe->read);
        const int wake_index = add(wake.read);
        const int pid_index = wait_status ? -1 : add(pidfd);

        int timeout_ms = -1;
        if (options.timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                started + *options.timeout - std::chrono::steady_clock::now());
            timeout_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        const bool slice_wait = !wait_status && !pidfd && !out_pipe->read && !err_pipe->read;
        if (slice_wait && (timeout_ms < 0 || timeout_ms > 20)) timeout_ms = 20;

        const int ready = ::poll(fds.data(), count, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            stop_child(io_error(errno));
            break;
        }
        if (wake_index >= 0 && fds[wake_index].revents != 0) {
            stop_child(io_error(IoErrorKind::Interrupted, "child process cancelled"));
            break;
        }
        if (options.timeout && std::chrono::steady_clock::now() - started >= *options.timeout) {
            stop_child(io_error(IoErrorKind::TimedOut,
                                fmt::format("child process timed out after {} ms", options.timeout->count())));
            break;
        }
        const auto read_stream = [&](int index, Fd& fd, std::string& into) {
            if (index < 0 || fds[index].revents == 0) return;
            auto more = drain(fd.get(), into, options.max_output_bytes);
            if (!more) {
                stop_child(more.error());
            } else if (!*more) {
                fd.reset();
            }
        };
        read_stream(out_index, out_pipe->read, output.standard_output);
        read_stream(err_index, err_pipe->read, output.standard_error);
        if (stopped) break;
        if ((pid_index >= 0 && fds[pid_index].revents != 0) || slice_wait) {
            int status = 0;
            const pid_t reaped = ::waitpid(*pid, &status, WNOHANG);
            if (reaped == *pid) {
                wait_status = status;
            } else if (reaped < 0 && errno != EINTR) {
                stop_child(io_error(errno));
            }
        }
    }

    if (!wait_status) {
        auto status = wait_for_child(*pid);
        if (!status) return std::unexpected(status.error());
        wait_status = *status;
    }
    if (stopped) return std::unexpected(std::move(*stopped));
    output.status = exit_status_of(*wait_status);
    return output;
}

Status spawn_detached(const ProcessCommand& command) {
    SpawnSetup setup;
    if (auto ok = prepare(setup, command, POSIX_SPAWN_SETSID); !ok) return ok;
    // Standard output belongs to the front-end bridge; a detached child
    // must not write into it.
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (auto ok = check(::posix_spawn_file_actions_addopen(setup.actions(), fd, "/dev/null", O_WRONLY, 0)); !ok) {
            return ok;
        }
    }
    auto pid = spawn(setup, command);
    if (!pid) return std::unexpected(pid.error());

    try {
        std::thread([child = *pid] { (void)wait_for_child(child); }).detach();
    } catch (const std::system_error& error) {
        // The child runs; it stays a zombie after it ends until we exit.
        log::warn(log_target, "could not start the reaper of a detached child",
                  {{"pid", *pid}, {"error", error.what()}});
    }
    return {};
}

}  // namespace zolmi::core
