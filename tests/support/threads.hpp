#pragma once

// The threads of a running process, by the names they gave themselves.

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

}  // namespace zolmi::test
