#include "recording/command_order.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace zolmi::recording {
namespace {

using namespace std::chrono_literals;

// A wait that must still be waiting: a broken order lets it return at once.
bool still_waiting(std::future<void>& waiter) { return waiter.wait_for(100ms) == std::future_status::timeout; }

TEST(RecorderCommandOrder, AStopWaitsForEarlierStopsAndCancelsButNotForStarts) {
    RecorderCommandOrder order;
    auto start = order.arrive_start();
    auto cancel = order.arrive();
    auto pause = order.arrive();
    auto stop = order.arrive();

    // The start arrived first but holds nobody up; the cancel does.
    auto stopping = std::async(std::launch::async, [&] { stop.wait_for_earlier(); });
    auto pausing = std::async(std::launch::async, [&] { pause.wait_for_earlier(); });
    EXPECT_TRUE(still_waiting(pausing));
    cancel.took_effect();
    ASSERT_EQ(pausing.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(still_waiting(stopping));
    // Dropping an arrival counts as having taken effect (a body that failed early).
    { auto gone = std::move(pause); }
    ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready);
    stop.took_effect();

    // A start waits for the stops and cancels before it.
    auto later_cancel = order.arrive();
    auto later_start = order.arrive_start();
    auto starting = std::async(std::launch::async, [&] { later_start.wait_for_earlier(); });
    EXPECT_TRUE(still_waiting(starting));
    later_cancel.took_effect();
    ASSERT_EQ(starting.wait_for(20s), std::future_status::ready);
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
