#pragma once

// The out-of-process native crash reporter. A normal process starts a second
// copy of its executable with "--crash-reporter-server=<name>" and connects to
// it; when the first process dies of a fatal signal its handler writes a small
// dump (signal, process, stack) over that connection, and the reporter
// process sends it to the crash-report service through its own client.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/crash/crash_client.hpp"

namespace zolmi::platform::crash {

inline constexpr std::string_view kCrashReporterServerArg = "--crash-reporter-server";

// True when any argument (the program path included) begins with
// "--crash-reporter-server".
bool is_crash_reporter_process(std::span<const std::string> args);

// Keeps the connection to the reporter process; the fatal-signal handlers stay
// installed while it lives.
class MinidumpHandle {
public:
    ~MinidumpHandle();
    MinidumpHandle(const MinidumpHandle&) = delete;
    MinidumpHandle& operator=(const MinidumpHandle&) = delete;

private:
    friend std::unique_ptr<MinidumpHandle> handle_fatal_signals(int connection);
    explicit MinidumpHandle(int connection) : connection_(connection) {}
    int connection_;
};

// In a normal process: starts the reporter process and connects to it; only
// a peer of the same user is taken (the reporter checks its peer the same way).
// In the reporter process (`args` holds the server argument): runs the crash
// server; a normal end exits the process with code 0, a failure returns the
// error. `args` are the process's arguments, program path first.
core::Result<std::unique_ptr<MinidumpHandle>> arm_minidump_reporter(std::shared_ptr<Client> client,
                                                                    std::span<const std::string> args);

// Installs the fatal-signal handlers that write the dump to `connection` (an
// open socket to the reporter), running on an alternate stack of the calling
// thread so that a stack overflow there is reported as well.
std::unique_ptr<MinidumpHandle> handle_fatal_signals(int connection);

}  // namespace zolmi::platform::crash
