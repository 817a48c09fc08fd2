#pragma once

// A clock that moves only when the test says so. Sleeps, intervals and
// time-outs given this clock wake when advance() reaches their deadline.
//
//     zolmi::test::ManualClock clock;
//     auto sleeper = std::thread([&] { core::sleep_for(5s, token, clock); });
//     ASSERT_TRUE(clock.wait_for_timers(1));   // the sleeper is waiting
//     clock.advance(5s);                        // and now wakes

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "core/clock.hpp"

namespace zolmi::test {

class ManualClock final : public core::Clock {
public:
    ManualClock();
    ManualClock(core::Instant start, core::SystemTime wall_start);

    core::Instant now() const override;
    core::SystemTime wall_now() const override;
    void wait(const std::shared_ptr<core::detail::Waiter>& waiter,
              std::optional<core::Instant> deadline) const override;

    // Moves both times forward and wakes every wait whose deadline has come.
    void advance(std::chrono::nanoseconds duration);
    // Sets the wall time alone (a calendar jump; steady time stays).
    void set_wall(core::SystemTime wall);

    // Waits with a deadline that are blocked on this clock now.
    std::size_t pending_timers() const;
    // Waits (in real time, up to `real_timeout`) until at least `count`
    // waits with a deadline are blocked on this clock.
    bool wait_for_timers(std::size_t count,
                         std::chrono::nanoseconds real_timeout = std::chrono::seconds(30)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable timers_changed_;
    core::Instant now_;
    core::SystemTime wall_;
    mutable std::multimap<core::Instant, std::shared_ptr<core::detail::Waiter>> timers_;
};

}  // namespace zolmi::test
