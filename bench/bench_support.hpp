#pragma once

// What the benchmarks share: process CPU time, a scratch folder, and a
// baseline command line (ffmpeg reading raw frames) started with a pipe to
// its standard input, so it gets the same frames as the program under test.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zolmi::bench {

inline double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A folder made once per process under the temp folder, named from `prefix`.
inline std::filesystem::path scratch_dir(const char* prefix) {
    static const std::filesystem::path dir = [prefix] {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    return dir;
}

struct PipedChild {
    pid_t pid = -1;
    int input = -1;  // write end of the child's standard input
};

inline std::optional<PipedChild> start_piped_child(const std::vector<std::string>& arguments) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child < 0) {
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return std::nullopt;
    }
    if (child == 0) {
        dup2(pipe_ends[0], STDIN_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipe_ends[0]);
    return PipedChild{child, pipe_ends[1]};
}

// Forks a loopback service before any thread exists: the child runs
// `serve(report_fd)`, which writes the port it listens on to the descriptor
// and never returns. The port, or 0 when the child did not report one.
template <class Serve>
int fork_loopback_service(pid_t& child, Serve&& serve) {
    int report[2];
    if (pipe(report) != 0) return 0;
    child = fork();
    if (child == 0) {
        close(report[0]);
        serve(report[1]);
        _exit(1);
    }
    close(report[1]);
    int port = 0;
    if (read(report[0], &port, sizeof port) != sizeof port || port <= 0) port = 0;
    close(report[0]);
    return port;
}

// A memory figure of a process's /proc status in MiB ("VmRSS", "VmHWM"):
// `process` is a pid or "self". 0 when it cannot be read.
inline double status_mib(const std::string& process, const std::string& name) {
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with(name + ":")) continue;
        std::istringstream fields(line.substr(name.size() + 1));
        double kib = 0;
        fields >> kib;
        return kib / 1024.0;
    }
    return 0;
}

// The process's resident memory now, in MiB.
inline double resident_mib() { return status_mib("self", "VmRSS"); }

// The peak resident size while it lives, sampled every 2 ms.
class PeakSampler {
public:
    PeakSampler() : idle_(resident_mib()), peak_(idle_), thread_([this] {
        while (sampling_.load()) {
            const double now = resident_mib();
            if (now > peak_.load()) peak_.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }) {}
    // Stops sampling; the peak above the size when sampling began.
    double above_idle() {
        sampling_.store(false);
        if (thread_.joinable()) thread_.join();
        return peak_.load() - idle_;
    }
    ~PeakSampler() { above_idle(); }

private:
    double idle_;
    std::atomic<bool> sampling_{true};
    std::atomic<double> peak_;
    std::thread thread_;
};

}  // namespace zolmi::bench
