#pragma once

// Child processes started from an argument vector, never through a shell, so
// no argument can change what runs.
//
// A child gets the caller's environment (plus any extra variables), standard
// input from /dev/null, and its own process group, so that cancelling kills
// whatever it started too. A start failure is core::io_error(errno) with no
// context: to_string() is the system's text, for example
// "No such file or directory (os error 2)"; callers put their own words in
// front ("start local export: {}").

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zolmi::core {

struct ProcessCommand {
    // A path, or a bare name looked up in PATH. A relative path with a "/" is
    // taken from the working folder when one is given.
    std::string program;
    std::vector<std::string> args;  // the arguments after the program name
    std::optional<std::filesystem::path> working_dir;
    // Added to the inherited environment; a name that is already set is
    // replaced.
    std::vector<std::pair<std::string, std::string>> extra_env;
};

struct ExitStatus {
    std::optional<int> code;    // set when the child exited
    std::optional<int> signal;  // set when a signal ended it
    bool success() const { return code == 0; }
};

struct ProcessOutput {
    ExitStatus status;
    std::string standard_output;  // every byte the child wrote, as written
    std::string standard_error;
};

struct RunOptions {
    // Firing the token kills the child (and its process group) and the run
    // fails with the kind Interrupted: "child process cancelled".
    std::optional<CancelToken> cancel;
    // The same after this long, with the kind TimedOut:
    // "child process timed out after {} ms".
    std::optional<std::chrono::milliseconds> timeout;
    // Each of the two streams keeps at most this many bytes; the rest is
    // still read (so the child never stalls on a full pipe) and dropped.
    std::optional<std::size_t> max_output_bytes;
};

// Starts the child, reads its standard output and standard error at the same
// time (so a child filling either pipe never stalls), and waits for it to
// end. The call returns once the child has exited and both streams are
// closed.
Result<ProcessOutput> run_process(const ProcessCommand& command, const RunOptions& options = {});

// Starts the child and returns at once, without waiting for it. Its standard
// streams are /dev/null and it runs in a session of its own; a background
// thread reaps it when it ends, so no zombie is left.
Status spawn_detached(const ProcessCommand& command);

}  // namespace zolmi::core
