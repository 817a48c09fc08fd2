#pragma once

// Sleeps, deadlines and intervals. All of them read the time from a Clock
// (the system clock unless one is passed) and return promptly when their
// CancelToken fires.

#include <chrono>
#include <memory>
#include <optional>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/select.hpp"

namespace zolmi::core {

// Sleeps for `duration` on `clock`; true when the whole time passed, false
// when the token fired first (at once if it already had).
bool sleep_for(std::chrono::nanoseconds duration, const CancelToken& token, const Clock& clock = Clock::system());
bool sleep_until(Instant deadline, const CancelToken& token, const Clock& clock = Clock::system());
// Uncancellable forms.
void sleep_for(std::chrono::nanoseconds duration, const Clock& clock = Clock::system());
void sleep_until(Instant deadline, const Clock& clock = Clock::system());

// An instant as a selectable source: ready once the clock reaches it. Put one
// in a select to bound the wait.
class Deadline final : public Selectable {
public:
    explicit Deadline(Instant at, const Clock& clock = Clock::system()) : at_(at), clock_(&clock) {}
    static Deadline after(std::chrono::nanoseconds duration, const Clock& clock = Clock::system()) {
        return Deadline(clock.now() + duration, clock);
    }

    Instant at() const { return at_; }
    bool is_ready() const override { return clock_->now() >= at_; }
    void add_waiter(const std::shared_ptr<detail::Waiter>&) const override {}
    void remove_waiter(const std::shared_ptr<detail::Waiter>&) const override {}
    const Clock* timer_clock() const override { return clock_; }
    std::optional<Instant> ready_at() const override { return at_; }

private:
    Instant at_;
    const Clock* clock_;
};

// A periodic timer, owned and used by one thread.
//
// Ticks are due at the start (or one period after it, as chosen) and then
// every period. A tick taken on time schedules the next one a period after
// its due instant, so ticks do not drift. A tick taken late (more than
// `late_tolerance` after it was due, because the owner was busy) is not made
// up: the next tick is due one full period after the late one was taken.
// So ticks never come in a burst, and a long stall costs the ticks it covered.
class Interval final : public Selectable {
public:
    enum class FirstTick { at_once, after_period };

    static constexpr std::chrono::milliseconds late_tolerance{5};

    Interval(std::chrono::nanoseconds period, FirstTick first, const Clock& clock = Clock::system());

    // Waits for the next tick and gives the instant it was due.
    Instant tick();
    // The same, or nothing when the token fires first (the tick stays due).
    std::optional<Instant> tick(const CancelToken& token);

    // When the next tick is due.
    Instant next_tick() const { return next_; }
    std::chrono::nanoseconds period() const { return period_; }
    // Starts over: the next tick is due one period from now.
    void reset();

    // Ready while a tick is due; take it with tick().
    bool is_ready() const override { return clock_->now() >= next_; }
    void add_waiter(const std::shared_ptr<detail::Waiter>&) const override {}
    void remove_waiter(const std::shared_ptr<detail::Waiter>&) const override {}
    const Clock* timer_clock() const override { return clock_; }
    std::optional<Instant> ready_at() const override { return next_; }

private:
    std::optional<Instant> tick_waiting(const CancelToken* token);

    std::chrono::nanoseconds period_;
    const Clock* clock_;
    Instant next_;
};

}  // namespace zolmi::core
