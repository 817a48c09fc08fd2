#pragma once

// Starts a baseline command line (ffmpeg reading raw frames) with a pipe to
// its standard input, so a benchmark can feed it the same frames as the
// program under test and wait for it with its resource usage.

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace zolmi::bench {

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

}  // namespace zolmi::bench
