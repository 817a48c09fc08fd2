#pragma once

// The threads of a running process, by the names they gave themselves, and
// whether one of this process's threads is blocked.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zolmi::test {

// Threads of process `pid` (this one by default) whose name starts with
// `prefix` (the system keeps the first 15 bytes of a name).
inline int threads_named(std::string_view prefix, pid_t pid = getpid()) {
    const std::filesystem::path folder = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name.starts_with(prefix);
    }
    return count;
}

// The calling thread's id as the system knows it (for thread_blocked).
inline pid_t system_thread_id() { return ::gettid(); }

// True once thread `tid` of this process sleeps (on a lock, a condition, a
// wait or I/O) or has ended: it went as far as it can on its own. A thread
// that is merely not scheduled counts as running.
inline bool thread_blocked(pid_t tid) {
    std::ifstream stat(std::filesystem::path("/proc/self/task") / std::to_string(tid) / "stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // "tid (name) S ...": the name may hold spaces and parentheses.
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return false;
    const char state = text[name_end + 2];
    return state == 'S' || state == 'D' || state == 'Z' || state == 'X';
}

}  // namespace zolmi::test
