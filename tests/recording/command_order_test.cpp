#include "recording/command_order.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zolmi::recording {
namespace {

using namespace std::chrono_literals;

// A wait that must still be waiting: a broken order lets it return at once.
template <class T>
bool still_waiting(std::future<T>& waiter) {
    return waiter.wait_for(100ms) == std::future_status::timeout;
}

TEST(RecorderCommandOrder, AStopWaitsForEverythingBeforeItAndACancelOvertakesWhatAStartHolds) {
    RecorderCommandOrder order;
    auto start = order.arrive_start();
    auto stop = order.arrive();
    stop.ends_recording();
    auto pause = order.arrive();
    auto cancel = order.arrive();
    cancel.ends_recording();

    auto stopping = std::async(std::launch::async, [&] { return stop.wait_for_earlier(); });
    auto pausing = std::async(std::launch::async, [&] { return pause.wait_for_earlier(); });
    EXPECT_TRUE(still_waiting(stopping));
    EXPECT_TRUE(still_waiting(pausing));

    // The stop and the pause wait for the start: the cancel does not wait for them.
    auto cancelling = std::async(std::launch::async, [&] { cancel.wait_for_earlier_cancel(); });
    ASSERT_EQ(cancelling.wait_for(20s), std::future_status::ready);
    order.cancel_starts_before(cancel.number());
    EXPECT_TRUE(start.cancelled().is_cancelled());
    // Still held until the start has answered; then both find a cancelled start.
    EXPECT_TRUE(still_waiting(stopping));
    { auto answered = std::move(start); }
    ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready);
    const auto stopped = stopping.get();
    EXPECT_TRUE(stopped.start_cancelled);
    EXPECT_TRUE(stopped.left_behind.empty());
    stop.took_effect();
    ASSERT_EQ(pausing.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(pausing.get().start_cancelled);
}

TEST(RecorderCommandOrder, ACancelWaitsForTheCommandsNoStartHolds) {
    RecorderCommandOrder order;
    auto pause = order.arrive();
    auto cancel = order.arrive();
    auto cancelling = std::async(std::launch::async, [&] { cancel.wait_for_earlier_cancel(); });
    EXPECT_TRUE(still_waiting(cancelling));
    pause.took_effect();
    ASSERT_EQ(cancelling.wait_for(20s), std::future_status::ready);
    cancel.took_effect();

    // A stop behind a start that has shown its countdown acts at once.
    auto start = order.arrive_start();
    start.starting_recording("rec-1");
    start.took_effect();
    auto stop = order.arrive();
    const auto earlier = stop.wait_for_earlier();
    EXPECT_FALSE(earlier.start_cancelled);
    EXPECT_TRUE(earlier.left_behind.empty());
}

// A start behind a stop or cancel waits until that one has ended its
// recording, not only until it took effect; a later cancel frees it at once.
TEST(RecorderCommandOrder, AStartWaitsForTheEndOfEarlierStopsAndCancels) {
    RecorderCommandOrder order;
    for (const char* kind : {"stop", "cancel"}) {
        SCOPED_TRACE(kind);
        auto ending = order.arrive();
        auto start = order.arrive_start();
        auto starting = std::async(std::launch::async, [&] { return start.wait_for_earlier(); });
        ending.ends_recording();
        ending.took_effect();
        EXPECT_TRUE(still_waiting(starting));
        { auto ended = std::move(ending); }
        ASSERT_EQ(starting.wait_for(20s), std::future_status::ready);
        EXPECT_FALSE(start.cancelled().is_cancelled());
    }

    auto long_stop = order.arrive();
    long_stop.ends_recording();
    long_stop.took_effect();
    auto start = order.arrive_start();
    auto starting = std::async(std::launch::async, [&] { return start.wait_for_earlier(); });
    EXPECT_TRUE(still_waiting(starting));
    auto cancel = order.arrive();
    order.cancel_starts_before(cancel.number());
    ASSERT_EQ(starting.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(start.cancelled().is_cancelled());

    // A start a cancel reached before it began to wait does not wait at all.
    auto reached = order.arrive_start();
    order.cancel_starts_before(order.arrive().number());
    auto reached_waiting = std::async(std::launch::async, [&] { return reached.wait_for_earlier(); });
    ASSERT_EQ(reached_waiting.wait_for(20s), std::future_status::ready);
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
    ASSERT_EQ(behind.left_behind.size(), 1u);
    EXPECT_FALSE(behind.start_cancelled);
    EXPECT_EQ(behind.left_behind[0].recording_id, "rec-stuck");
    behind.left_behind[0].cancelled.cancel();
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

// Parked pauses wait on the order's one thread and run in arrival order once
// the start before them has taken effect.
TEST(RecorderCommandOrder, ParkedCommandsRunInOrderOnOneWaitingThread) {
    RecorderCommandOrder order;
    auto start = order.arrive_start();
    std::mutex mutex;
    std::vector<int> ran;
    std::set<std::thread::id> threads;
    std::promise<void> all_ran;
    constexpr int kParked = 200;
    for (int i = 0; i < kParked; ++i) {
        order.arrive().park([&, i](RecorderCommandOrder::Arrival&, RecorderCommandOrder::Earlier earlier) {
            EXPECT_FALSE(earlier.start_cancelled);
            std::lock_guard lock(mutex);
            ran.push_back(i);
            threads.insert(std::this_thread::get_id());
            if (ran.size() == kParked) all_ran.set_value();
        });
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(ran.empty());
    }
    auto done = all_ran.get_future();
    EXPECT_TRUE(still_waiting(done));
    start.took_effect();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    std::lock_guard lock(mutex);
    EXPECT_EQ(threads.size(), 1u);
    for (int i = 0; i < kParked; ++i) EXPECT_EQ(ran[i], i);

    // A parked pause behind a start a cancel reached learns of it.
    auto cancelled_start = order.arrive_start();
    std::promise<bool> learned;
    order.arrive().park([&](RecorderCommandOrder::Arrival&, RecorderCommandOrder::Earlier earlier) {
        learned.set_value(earlier.start_cancelled);
    });
    order.cancel_starts_before(order.arrive().number());
    { auto answered = std::move(cancelled_start); }
    auto told = learned.get_future();
    ASSERT_EQ(told.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(told.get());
}

}  // namespace
}  // namespace zolmi::recording
