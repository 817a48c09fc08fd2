#pragma once

// The program's system calls as strace sees them, for tests that check in
// which order the program did things (a file opened, a thread started, a line
// written) rather than what its log says it did. Only the calls named in
// `kTracedCalls` stop the program (a seccomp filter), so it runs at nearly
// its own speed.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_child.hpp"

namespace zolmi::test {

struct TracedCall {
    long tid = 0;
    std::string name;        // "openat", "clone3", "write", ...
    std::string text;        // the arguments (and what resumed them) as strace prints them
    std::optional<long> result;  // the return value when it is a number

    // The first quoted argument (a path, for the file calls).
    std::string path() const;
};

struct CallTrace {
    long main_tid = 0;  // the program's first thread
    std::vector<TracedCall> calls;  // in the order they were entered
    std::map<long, std::string> thread_names;  // as each thread named itself

    // The program's main-thread calls, in order.
    std::vector<const TracedCall*> main_thread() const;
    // The name of the thread a clone call started ("" when it never named itself).
    std::string started_thread(const TracedCall& call) const;
};

// Whether strace can run here (it needs ptrace).
bool call_tracer_available();

// The program in its profile under `home` as `launch_in_profile_with` starts
// it, run under strace with the trace written to `trace`.
std::unique_ptr<AppChild> launch_traced_in_profile(const TempDir& home, Environment env,
                                                   const std::filesystem::path& log,
                                                   const std::filesystem::path& trace);

// Reads a trace written by the program above (after it has ended).
CallTrace read_call_trace(const std::filesystem::path& trace);

}  // namespace zolmi::test
