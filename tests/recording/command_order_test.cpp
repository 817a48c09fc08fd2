#include "recording/command_order.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace zolmi::recording {
namespace {

using namespace std::chrono_literals;

// A wait that must still be waiting: a broken order lets it return at once.
template <class T>
bool still_waiting(std::future<T>& waiter) {
    return waiter.wait_for(100ms) == std::future_status::timeout;
}

TEST(RecorderCommandOrder, AStopWaitsForEverythingBeforeItAndACancelForAllButStarts) {
    RecorderCommandOrder order;
    auto start = order.arrive_start();
    auto cancel = order.arrive();
    auto pause = order.arrive();
    auto stop = order.arrive();

    // The cancel never waits for the start before it (it reaches it by its token).
    auto cancelling = std::async(std::launch::async, [&] { cancel.wait_for_earlier_except_starts(); });
    ASSERT_EQ(cancelling.wait_for(20s), std::future_status::ready);

    auto stopping = std::async(std::launch::async, [&] { return stop.wait_for_earlier(); });
    auto pausing = std::async(std::launch::async, [&] { return pause.wait_for_earlier(); });
    EXPECT_TRUE(still_waiting(pausing));
    cancel.took_effect();
    // The pause still waits for the start: it has not shown its countdown yet.
    EXPECT_TRUE(still_waiting(pausing));
    start.starting_recording("rec-1");
    EXPECT_TRUE(still_waiting(pausing));
    start.took_effect();
    ASSERT_EQ(pausing.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(pausing.get().empty());
    EXPECT_TRUE(still_waiting(stopping));
    // Dropping an arrival counts as having taken effect (a body that failed early).
    { auto gone = std::move(pause); }
    ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(stopping.get().empty());
    stop.took_effect();

    // A start that ends without taking effect (refused, or answered without a
    // countdown) lets the stop behind it go once it has answered.
    auto quick_start = order.arrive_start();
    auto quick_stop = order.arrive();
    auto quick = std::async(std::launch::async, [&] { return quick_stop.wait_for_earlier(); });
    EXPECT_TRUE(still_waiting(quick));
    { auto answered = std::move(quick_start); }
    ASSERT_EQ(quick.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(quick.get().empty());
    quick_stop.took_effect();

    // A start waits for the stops and cancels before it, never for a start.
    auto busy_start = order.arrive_start();
    auto later_cancel = order.arrive();
    auto later_start = order.arrive_start();
    auto starting = std::async(std::launch::async, [&] { return later_start.wait_for_earlier(); });
    EXPECT_TRUE(still_waiting(starting));
    later_cancel.took_effect();
    ASSERT_EQ(starting.wait_for(20s), std::future_status::ready);
}

// A start that never takes effect holds a stop for the start limit only; the
// stop then gets it back to end it.
TEST(RecorderCommandOrder, AStartThatNeverTakesEffectIsHandedBackAfterTheLimit) {
    RecorderCommandOrder order(300ms);
    auto stuck = order.arrive_start();
    stuck.starting_recording("rec-stuck");
    auto done = order.arrive_start();
    done.took_effect();
    auto stop = order.arrive();
    auto behind = stop.wait_for_earlier();
    ASSERT_EQ(behind.size(), 1u);
    EXPECT_EQ(behind[0].recording_id, "rec-stuck");
    behind[0].cancelled.cancel();
    EXPECT_TRUE(stuck.cancelled().is_cancelled());
    EXPECT_FALSE(done.cancelled().is_cancelled());
}

TEST(RecorderCommandOrder, ACancelReachesOnlyTheStartsThatArrivedBeforeIt) {
    RecorderCommandOrder order;
    auto first = order.arrive_start();
    auto cancel = order.arrive();
    auto second = order.arrive_start();
    auto done = order.arrive_start();
    { auto ended = std::move(done); }  // a start that already answered is not there to reach

    order.cancel_starts_before(cancel.number());
    EXPECT_TRUE(first.cancelled().is_cancelled());
    EXPECT_FALSE(second.cancelled().is_cancelled());
    EXPECT_FALSE(cancel.cancelled().is_cancelled());

    order.cancel_starts_before(order.arrive().number());
    EXPECT_TRUE(second.cancelled().is_cancelled());
}

}  // namespace
}  // namespace zolmi::recording
