#pragma once

// The address space of a process, and a limit on it, for tests that run
// the program or a reader short of memory.

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace zolmi::test {

// The address space process `pid` holds now.
inline std::uint64_t address_space_of(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Sets the soft limit only, so the test can lift it again without privileges.
inline void limit_address_space(pid_t pid, rlim_t bytes) {
    rlimit limit{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, nullptr, &limit), 0);
    limit.rlim_cur = bytes;
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &limit, nullptr), 0);
}

// Caps this process's address space at what it uses now plus `room` (for a
// death-test child, which ends with the limit).
inline void limit_own_address_space_to_current_plus(std::uint64_t room) {
    const rlim_t bytes = address_space_of(::getpid()) + room;
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &limit);
}

}  // namespace zolmi::test
