#pragma once

// Waits for a condition another thread makes true: polls it for up to 30 s.

#include <chrono>
#include <thread>

namespace zolmi::test {

template <class Predicate>
bool eventually(Predicate predicate) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zolmi::test
