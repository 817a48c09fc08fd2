/*
 * Provides sleeps that a cancel token can cut short, and a repeating tick. Both block in
 * detail::block_on: a sleep passes no sources and relies on deadline or token, while an Interval
 * passes itself as the source and its readiness as the condition.
 */
#include "core/timer.hpp"

#include <span>

namespace zolmi::core {
namespace {

WaitEnd sleep_until_on(Instant deadline, const CancelToken* token, const Clock& clock) {
    // The condition is never true, so a sleep cannot end as ready.
    return detail::block_on(std::span<const Selectable* const>(), [] { return false; }, token, deadline, clock);
}

}  // namespace

bool sleep_for(std::chrono::nanoseconds duration, const CancelToken& token, const Clock& clock) {
    return sleep_until(clock.now() + duration, token, clock);
}

bool sleep_until(Instant deadline, const CancelToken& token, const Clock& clock) {
    return sleep_until_on(deadline, &token, clock) == WaitEnd::timed_out;
}

void sleep_for(std::chrono::nanoseconds duration, const Clock& clock) {
    sleep_until(clock.now() + duration, clock);
}

void sleep_until(Instant deadline, const Clock& clock) { sleep_until_on(deadline, nullptr, clock); }

// Keeps a pointer to the clock, which must outlive the interval.
Interval::Interval(std::chrono::nanoseconds period, FirstTick first, const Clock& clock)
    : period_(period), clock_(&clock), next_(clock.now() + (first == FirstTick::at_once ? period.zero() : period)) {}

Instant Interval::tick() { return *tick_waiting(nullptr); }

std::optional<Instant> Interval::tick(const CancelToken& token) { return tick_waiting(&token); }

std::optional<Instant> Interval::tick_waiting(const CancelToken* token) {
    const Selectable* sources[] = {this};
    // A wait ended by the token leaves next_ alone, so the same tick is still due on the next
    // call.
    if (detail::block_on(sources, [this] { return is_ready(); }, token, std::nullopt, *clock_) != WaitEnd::ready) {
        return std::nullopt;
    }
    const Instant due = next_;
    const Instant now = clock_->now();
    // Counting from `due` prevents drift. Beyond the tolerance, counting restarts from now, so
    // missed ticks are skipped instead of fired in a burst.
    next_ = now > due + late_tolerance ? now + period_ : due + period_;
    return due;
}

void Interval::reset() { next_ = clock_->now() + period_; }

}  // namespace zolmi::core
