/*
 * Drives sleeps and repeating intervals from a manual clock, so that hours or missed periods pass
 * without real waiting. A sleeping thread registers a timer, the test waits for that timer, and
 * only then advances the clock or fires the token. Intervals return the time a tick was due, not
 * the time it was taken.
 */
#include "core/clock.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cancel.hpp"
#include "core/channel.hpp"
#include "core/timer.hpp"
#include "support/manual_clock.hpp"

namespace zolmi::core {
namespace {

using namespace std::chrono_literals;

TEST(Sleep, ManualClockDrivesTheSleep) {
    test::ManualClock clock;
    CancelToken token;
    bool slept = false;
    std::thread sleeper([&] { slept = sleep_for(5s, token, clock); });
    // Advancing before the timer exists would start the 5 s from a later time, and the join below
    // would never return.
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(4s);
    EXPECT_EQ(clock.pending_timers(), 1u);  // not due yet: still asleep
    clock.advance(1s);
    sleeper.join();
    EXPECT_TRUE(slept);
}

TEST(Sleep, CancelWakesSleepersPromptly) {
    CancelToken token;
    std::vector<std::thread> sleepers;
    // Chars and not bools: vector<bool> packs several flags into one byte, and threads writing
    // neighbouring flags would race. The starting 1 makes the final 0 proof that each sleep
    // reported being cut short.
    std::vector<char> slept(3, 1);
    for (std::size_t i = 0; i < slept.size(); ++i) {
        // An hour on the real clock: only the token can end these in time.
        sleepers.emplace_back([&, i] { slept[i] = sleep_for(1h, token); });
    }
    const auto started = std::chrono::steady_clock::now();
    token.cancel();
    for (auto& sleeper : sleepers) sleeper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1h);
    EXPECT_EQ(slept, std::vector<char>(3, 0));

    EXPECT_FALSE(sleep_for(1h, token));  // already fired: returns at once
}

TEST(Sleep, CancelWakesASleepOnTheManualClock) {
    test::ManualClock clock;
    CancelToken token;
    bool slept = true;
    std::thread sleeper([&] { slept = sleep_for(5s, token, clock); });
    ASSERT_TRUE(clock.wait_for_timers(1));
    token.cancel();
    sleeper.join();
    EXPECT_FALSE(slept);
}

TEST(Interval, FirstTickAtOnceOrAfterOnePeriod) {
    test::ManualClock clock;
    const Instant start = clock.now();
    Interval at_once(250ms, Interval::FirstTick::at_once, clock);
    Interval after(15s, Interval::FirstTick::after_period, clock);

    EXPECT_TRUE(at_once.is_ready());
    EXPECT_EQ(at_once.tick(), start);
    EXPECT_FALSE(at_once.is_ready());
    EXPECT_FALSE(after.is_ready());
    EXPECT_EQ(after.next_tick(), start + 15s);

    clock.advance(250ms);
    EXPECT_EQ(at_once.tick(), start + 250ms);
    clock.advance(15s - 250ms);
    EXPECT_EQ(after.tick(), start + 15s);
}

TEST(Interval, LateTickIsNotMadeUpAndTheScheduleMoves) {
    test::ManualClock clock;
    const Instant start = clock.now();
    Interval interval(60s, Interval::FirstTick::after_period, clock);

    clock.advance(200s);  // three periods and more pass without a tick taken
    // The tick taken at 200 s still reports its due time of 60 s. The next one is counted from the
    // moment of taking: 200 + 60 = 260 s.
    EXPECT_EQ(interval.tick(), start + 60s);
    EXPECT_FALSE(interval.is_ready());  // no burst of the missed ticks
    EXPECT_EQ(interval.next_tick(), start + 260s);

    // A tick taken a little late (within the tolerance) keeps the schedule.
    clock.advance(60s + 2ms);
    // Taken at 260.002 s, but the next tick is due at 320 s and not at 320.002 s, so small delays
    // do not add up.
    EXPECT_EQ(interval.tick(), start + 260s);
    EXPECT_EQ(interval.next_tick(), start + 320s);
}

TEST(Interval, BlockedTickWakesWhenTheClockAdvancesAndOnCancel) {
    test::ManualClock clock;
    const Instant start = clock.now();
    Interval interval(1s, Interval::FirstTick::after_period, clock);
    CancelToken token;
    auto [tick_tx, tick_rx] = Channel<Instant>::unbounded();
    // The thread owns the sender, so when the cancelled tick ends the loop the channel closes and
    // the last recv below returns.
    std::thread ticker([&interval, &token, tx = std::move(tick_tx)]() mutable {
        while (auto due = interval.tick(token)) (void)tx.send(*due);
    });
    for (int i = 1; i <= 3; ++i) {
        // Waiting for the timer makes sure the ticker is blocked, so each advance wakes it instead
        // of being found already due.
        ASSERT_TRUE(clock.wait_for_timers(1));
        clock.advance(1s);
        auto due = tick_rx.recv();
        ASSERT_TRUE(due);
        EXPECT_EQ(*due, start + i * 1s);
    }
    token.cancel();
    ticker.join();
    EXPECT_EQ(tick_rx.recv().error(), RecvError::closed);  // cancelled before a fourth tick
}

TEST(ManualClock, WallTimeMovesWithAdvanceAndCanJump) {
    test::ManualClock clock(Instant{}, SystemTime{} + 1000s);
    clock.advance(5s);
    EXPECT_EQ(clock.now(), Instant{} + 5s);
    EXPECT_EQ(clock.wall_now(), SystemTime{} + 1005s);
    // A jump of the wall time leaves the monotonic time where it was, as when a user resets the
    // system clock.
    clock.set_wall(SystemTime{} + 10s);
    EXPECT_EQ(clock.wall_now(), SystemTime{} + 10s);
    EXPECT_EQ(clock.now(), Instant{} + 5s);
}

}  // namespace
}  // namespace zolmi::core
