// The main of every test program. It ends the way the program does
// (std::_Exit): pool and detached threads may still be finishing work a test
// started when the last test ends, and static objects must not be destroyed
// under them.

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int code = RUN_ALL_TESTS();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The exit handlers that would run the leak check are skipped below.
    if (__lsan_do_recoverable_leak_check() != 0 && code == 0) std::_Exit(1);
#endif
    std::_Exit(code);
}
