#pragma once

// A manual clock that counts the sleeps begun on it, so a test knows when a
// sampling thread has finished a pass and sleeps again.

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"

namespace zolmi::test {


class SteppedClock final : public core::Clock {
public:
    core::Instant now() const override { return manual_.now(); }
    core::SystemTime wall_now() const override { return manual_.wall_now(); }
    void wait(const std::shared_ptr<core::detail::Waiter>& waiter, std::optional<core::Instant> deadline) const override {
        if (deadline && *deadline > manual_.now()) {
            std::lock_guard lock(mutex_);
            ++sleeps_;
            changed_.notify_all();
        }
        manual_.wait(waiter, deadline);
    }

    // Lets the thread run `n` passes: each time it has gone to sleep, 16 ms pass.
    void run_passes(int n) {
        for (int i = 0; i < n; ++i) step(std::chrono::milliseconds(16));
    }
    // Waits until the thread is asleep again after the last step.
    void settle() { wait_for_sleep(); }
    // Waits for the next sleep, then moves the time on.
    void step(std::chrono::nanoseconds by) {
        wait_for_sleep();
        manual_.advance(by);
        woken_ = true;
    }
    const core::Clock& time() const { return manual_; }

private:
    // Waits for the sleep that follows the last wake (or the first one).
    void wait_for_sleep() {
        if (!woken_) return;
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return sleeps_ > seen_; }));
        seen_ = sleeps_;
        woken_ = false;
    }
    bool woken_ = true;  // the thread starts awake
    ManualClock manual_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::uint64_t sleeps_ = 0;
    std::uint64_t seen_ = 0;
};

}  // namespace zolmi::test
