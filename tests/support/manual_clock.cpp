/*
 * Keeps a steady and a wall time that tests move by hand, and a list of timers sorted by deadline.
 * A wait with a deadline lists its waiter and blocks on it; advance() moves the time and wakes the
 * waiters that are due. `mutex_` guards the times and the list, while each waiter blocks on its
 * own mutex.
 */
#include "support/manual_clock.hpp"

#include <vector>

namespace zolmi::test {

ManualClock::ManualClock() : ManualClock(std::chrono::steady_clock::now(), std::chrono::system_clock::now()) {}

ManualClock::ManualClock(core::Instant start, core::SystemTime wall_start) : now_(start), wall_(wall_start) {}

core::Instant ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

core::SystemTime ManualClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

void ManualClock::wait(const std::shared_ptr<core::detail::Waiter>& waiter,
                       std::optional<core::Instant> deadline) const {
    std::multimap<core::Instant, std::shared_ptr<core::detail::Waiter>>::iterator timer;
    if (deadline) {
        std::lock_guard lock(mutex_);
        // Checked under the same lock as the insertion, so advance() cannot pass the deadline
        // unseen between the two.
        if (now_ >= *deadline) return;
        timer = timers_.emplace(*deadline, waiter);
        timers_changed_.notify_all();
    }
    {
        std::unique_lock lock(waiter->mutex);
        waiter->cv.wait(lock, [&] { return waiter->woken; });
        waiter->woken = false;
    }
    if (deadline) {
        std::lock_guard lock(mutex_);
        // The waiter removes its own entry, whatever woke it; multimap iterators stay valid while
        // others come and go.
        timers_.erase(timer);
        timers_changed_.notify_all();
    }
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
    std::vector<std::shared_ptr<core::detail::Waiter>> due;
    {
        std::lock_guard lock(mutex_);
        now_ += duration;
        wall_ += std::chrono::duration_cast<core::SystemTime::duration>(duration);
        // With timers at 2, 5 and 9 seconds, advancing from 0 to 5 collects the first two. They
        // are woken after the lock is released.
        for (auto it = timers_.begin(); it != timers_.end() && it->first <= now_; ++it) due.push_back(it->second);
    }
    for (const auto& waiter : due) waiter->wake();
}

void ManualClock::set_wall(core::SystemTime wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
}

std::size_t ManualClock::pending_timers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

bool ManualClock::wait_for_timers(std::size_t count, std::chrono::nanoseconds real_timeout) const {
    std::unique_lock lock(mutex_);
    return timers_changed_.wait_for(lock, real_timeout, [&] { return timers_.size() >= count; });
}

}  // namespace zolmi::test
