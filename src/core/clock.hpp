#pragma once

// The time source of the runtime. Everything that waits for a time (sleeps,
// intervals, receive and join time-outs, selections with a deadline) reads the
// time from a `Clock` and blocks through it, so a test can hand in a clock it
// moves by hand (tests/support/manual_clock.hpp) and check timing rules
// without waiting.
//
// `Clock::system()` is the real clock: steady time for `now()`, the calendar
// for `wall_now()`.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace zolmi::core {

// A point on the monotonic clock.
using Instant = std::chrono::steady_clock::time_point;
// A point in calendar time.
using SystemTime = std::chrono::system_clock::time_point;

namespace detail {

// One blocked thread. Whatever it waits on calls wake(); the thread then
// checks its conditions again, so a wake may be spurious. Shared so a source
// can wake it without knowing how long the wait lives.
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;

    void wake() {
        {
            std::lock_guard lock(mutex);
            woken = true;
        }
        cv.notify_all();
    }
};

}  // namespace detail

class Clock {
public:
    virtual ~Clock() = default;

    virtual Instant now() const = 0;
    virtual SystemTime wall_now() const = 0;

    // Blocks until `waiter` is woken or, when given, until `deadline` has come
    // on this clock; clears the woken mark. May return early: callers check
    // their conditions (and the deadline, with now()) in a loop.
    virtual void wait(const std::shared_ptr<detail::Waiter>& waiter,
                      std::optional<Instant> deadline) const = 0;

    // The process's real clock.
    static const Clock& system();
};

}  // namespace zolmi::core
