/*
 * Runs values through the bounded, unbounded and one-shot channels and through select, turning
 * each result into a short text so that whole call sequences compare as lists. Handles carry the
 * lifetime: a channel ends when its last sender or its receiver goes, and values already queued
 * are still handed out after the senders' end. The blocking cases use a second thread, and those
 * with a time limit use a manual clock, which must be advanced only after the waiter has set its
 * timer. Select names a ready source by its position and leaves the taking to the caller.
 */
#include "core/channel.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cancel.hpp"
#include "core/select.hpp"
#include "core/timer.hpp"
#include "support/manual_clock.hpp"
#include "core/recv_outcome.hpp"

namespace zolmi::core {
namespace {

using namespace std::chrono_literals;

using test::outcome;

// A refused send carries the value back to the caller, so the text shows both the reason and the
// value: a third send into a channel of two gives "full, got back 3".
std::string outcome(const SendResult<int>& result) {
    if (result) return "sent";
    const char* reason = result.error().error == SendError::full     ? "full"
                         : result.error().error == SendError::closed ? "closed"
                                                                     : "cancelled";
    return std::string(reason) + ", got back " + std::to_string(result.error().value);
}

TEST(Channel, TakesAndGivesReportEmptyFullClosed) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>()> run;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"nothing sent yet",
         [] {
             auto [tx, rx] = Channel<int>::bounded(2);
             return std::vector{outcome(rx.try_recv())};
         },
         {"empty"}},
        {"bounded channel at capacity",
         [] {
             auto [tx, rx] = Channel<int>::bounded(2);
             // The braces matter: elements of a braced list are evaluated from left to right, so
             // these calls run in the written order. Sends 1 and 2 fill the channel, 3 is refused,
             // taking value 1 frees one place, and 4 fits.
             return std::vector{outcome(tx.try_send(1)), outcome(tx.try_send(2)), outcome(tx.try_send(3)),
                                outcome(rx.try_recv()), outcome(tx.try_send(4))};
         },
         {"sent", "sent", "full, got back 3", "value 1", "sent"}},
        {"capacity 0 holds one value",
         [] {
             // A capacity of 0 does not mean a handover without storage: the first send succeeds
             // with no receiver waiting, and the second finds the channel full.
             auto [tx, rx] = Channel<int>::bounded(0);
             return std::vector{outcome(tx.try_send(1)), outcome(tx.try_send(2))};
         },
         {"sent", "full, got back 2"}},
        {"unbounded never full",
         [] {
             auto [tx, rx] = Channel<int>::unbounded();
             for (int i = 0; i < 10000; ++i) {
                 if (!tx.try_send(i)) return std::vector<std::string>{"refused at " + std::to_string(i)};
             }
             return std::vector{outcome(rx.try_recv()), std::to_string(rx.size())};
         },
         {"value 0", "9999"}},
        {"last sender dropped: queued values first, then closed",
         [] {
             auto [tx, rx] = Channel<int>::bounded(4);
             auto second = tx;
             (void)tx.try_send(1);
             // The copy in second still counts as a sender, so once value 1 is taken the channel
             // reports "empty" and not "closed".
             tx.reset();
             std::vector<std::string> seen{outcome(rx.try_recv()), outcome(rx.try_recv())};
             (void)second.try_send(2);
             // Assigning an empty handle drops the last sender. Value 2 is still queued and comes
             // out first; after that both the polling and the blocking take report the end.
             second = Sender<int>();
             seen.push_back(outcome(rx.try_recv()));
             seen.push_back(outcome(rx.try_recv()));
             seen.push_back(outcome(rx.recv()));
             return seen;
         },
         {"value 1", "empty", "value 2", "closed", "closed"}},
        {"receiver dropped: sends fail and hand the value back",
         [] {
             auto [tx, rx] = Channel<int>::bounded(1);
             { auto gone = std::move(rx); }
             // The blocking send must also return here, since no receiver is left that could ever
             // make room. The last element is a bool printed as a number, hence "1".
             return std::vector{outcome(tx.try_send(7)), outcome(tx.send(8)), std::to_string(tx.is_closed())};
         },
         {"closed, got back 7", "closed, got back 8", "1"}},
        {"receiver closed: no more sends, queued values still taken",
         [] {
             auto [tx, rx] = Channel<int>::bounded(4);
             (void)tx.try_send(1);
             rx.close();
             return std::vector{outcome(tx.try_send(2)), outcome(rx.try_recv()), outcome(rx.try_recv())};
         },
         {"closed, got back 2", "value 1", "closed"}},
        {"moved-from handles are closed",
         [] {
             auto [tx, rx] = Channel<int>::bounded(1);
             auto tx2 = std::move(tx);
             auto rx2 = std::move(rx);
             return std::vector{outcome(tx.try_send(1)), outcome(rx.try_recv()), outcome(tx2.try_send(2)),
                                outcome(rx2.try_recv())};
         },
         {"closed, got back 1", "closed", "sent", "value 2"}},
        {"fired token ends waits",
         [] {
             auto [tx, rx] = Channel<int>::bounded(1);
             CancelToken token;
             token.cancel();
             (void)tx.try_send(1);
             // A fired token ends a wait but does not hide a value that is ready. The send finds
             // the channel full and is cancelled, the first recv still takes value 1, and the
             // second would have to wait and is cancelled.
             return std::vector{outcome(tx.send(2, token)), outcome(rx.recv(token)), outcome(rx.recv(token))};
         },
         {"cancelled, got back 2", "value 1", "cancelled"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.name;
    }
}

TEST(Channel, RecvForTimesOutOnTheGivenClock) {
    test::ManualClock clock;
    auto [tx, rx] = Channel<int>::bounded(1);
    // Starts as an error other than the expected one, so "timed out" can only come from the
    // receiver thread.
    RecvResult<int> result = std::unexpected(RecvError::empty);
    std::thread receiver([&] { result = rx.recv_for(10s, clock); });
    // The clock may move only once the receiver has its timer set. Advanced earlier, the 10 s
    // would be counted from the later time and the two steps of 9 s and 1 s would not end the
    // wait.
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(9s);
    EXPECT_EQ(clock.pending_timers(), 1u);  // still waiting
    clock.advance(1s);
    receiver.join();
    EXPECT_EQ(outcome(result), "timed out");

    (void)tx.try_send(5);
    EXPECT_EQ(outcome(rx.recv_for(0s, clock)), "value 5");  // a queued value wins over a spent time
}

TEST(Channel, BlockedReceiverWakesForValueEndAndCancel) {
    {
        auto [tx, rx] = Channel<int>::bounded(1);
        // The handle is moved into the thread's function object, which is destroyed when the
        // thread ends. Without the move, tx would live on in this scope and the second recv would
        // block forever.
        std::thread sender([tx = std::move(tx)]() mutable { (void)tx.send(42); });
        EXPECT_EQ(outcome(rx.recv()), "value 42");
        EXPECT_EQ(outcome(rx.recv()), "closed");  // the sender thread dropped its handle
        sender.join();
    }
    {
        auto [tx, rx] = Channel<int>::bounded(1);
        CancelToken token;
        std::thread canceller([token] { token.cancel(); });
        EXPECT_EQ(outcome(rx.recv(token)), "cancelled");
        canceller.join();
    }
}

TEST(Channel, BlockedSenderWaitsForRoomOrTheReceiversEnd) {
    {
        auto [tx, rx] = Channel<int>::bounded(1);
        ASSERT_TRUE(tx.try_send(1));
        // The channel is already full, so this send can finish only after value 1 has been taken,
        // whichever thread gets going first.
        std::thread sender([&tx] { EXPECT_EQ(outcome(tx.send(2)), "sent"); });
        EXPECT_EQ(outcome(rx.recv()), "value 1");
        EXPECT_EQ(outcome(rx.recv()), "value 2");
        sender.join();
    }
    {
        auto [tx, rx] = Channel<int>::bounded(1);
        ASSERT_TRUE(tx.try_send(1));
        std::thread sender([&tx] { EXPECT_EQ(outcome(tx.send(2)), "closed, got back 2"); });
        rx = Receiver<int>();  // the channel stays full until the receiver goes
        sender.join();
    }
}

TEST(Channel, ManyProducersDeliverEveryValueOnce) {
    auto [tx, rx] = Channel<int>::bounded(8);
    constexpr int producers = 4;
    constexpr int per_producer = 2000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        // Each thread owns a copy of the sender and sends its own range: producer 3 sends 6000 to
        // 7999. With 8 places for 8000 values, the producers have to wait for the receiver again
        // and again.
        threads.emplace_back([tx, p]() mutable {
            for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(tx.send(p * per_producer + i));
        });
    }
    // The loop below ends when no sender is left. This original handle would keep the channel open
    // after the producers have finished.
    tx.reset();
    std::vector<int> counts(producers * per_producer, 0);
    while (auto value = rx.recv()) ++counts[*value];
    for (auto& thread : threads) thread.join();
    // Counting the slots that hold exactly 1 catches both a lost value (0) and a doubled one (2),
    // which a plain total could let cancel out.
    EXPECT_EQ(std::count(counts.begin(), counts.end(), 1), producers * per_producer);
}

TEST(Channel, DroppingTheReceiverDestroysQueuedValues) {
    auto marker = std::make_shared<int>(0);
    std::weak_ptr<int> watch = marker;
    auto [tx, rx] = Channel<std::shared_ptr<int>>::unbounded();
    // Moving marker in leaves the queue as the sole owner, so watch tells whether the queued value
    // was destroyed. The sender is still alive at that point and must not keep it.
    ASSERT_TRUE(tx.try_send(std::move(marker)));
    rx = Receiver<std::shared_ptr<int>>();
    EXPECT_TRUE(watch.expired());
}

TEST(Oneshot, SemanticsTable) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>()> run;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"value sent then taken once",
         [] {
             auto [tx, rx] = Oneshot<int>::make();
             return std::vector{outcome(rx.try_recv()), std::to_string(tx.send(3).has_value()),
                                outcome(rx.recv()), outcome(rx.recv())};
         },
         {"empty", "1", "value 3", "closed"}},
        {"sender dropped without sending",
         [] {
             auto [tx, rx] = Oneshot<int>::make();
             tx.reset();
             return std::vector{outcome(rx.try_recv()), outcome(rx.recv())};
         },
         {"closed", "closed"}},
        {"receiver gone: send hands the value back",
         [] {
             auto [tx, rx] = Oneshot<int>::make();
             { auto gone = std::move(rx); }
             auto sent = tx.send(9);
             // The error of a one-shot send is the value itself, without a reason beside it, so it
             // prints as "9".
             return std::vector{std::to_string(tx.is_closed()), sent ? "sent" : std::to_string(sent.error())};
         },
         {"1", "9"}},
        {"second send on a used sender fails",
         [] {
             auto [tx, rx] = Oneshot<int>::make();
             (void)tx.send(1);
             auto again = tx.send(2);
             return std::vector{again ? "sent" : std::to_string(again.error()), outcome(rx.recv())};
         },
         {"2", "value 1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.name;
    }
}

TEST(Oneshot, WaitsEndForValueDroppedSenderTimeoutAndCancel) {
    {
        auto [tx, rx] = Oneshot<void>::make();
        std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send()); });
        EXPECT_TRUE(rx.recv().has_value());
        sender.join();
    }
    {
        auto [tx, rx] = Oneshot<int>::make();
        std::thread dropper([tx = std::move(tx)]() mutable { tx.reset(); });
        EXPECT_EQ(outcome(rx.recv()), "closed");
        dropper.join();
    }
    {
        test::ManualClock clock;
        auto [tx, rx] = Oneshot<int>::make();
        // A placeholder that differs from the expected outcome, as the thread overwrites it only
        // when its wait ends.
        RecvResult<int> result = std::unexpected(RecvError::empty);
        std::thread receiver([&] { result = rx.recv_for(2s, clock); });
        ASSERT_TRUE(clock.wait_for_timers(1));
        clock.advance(2s);
        receiver.join();
        EXPECT_EQ(outcome(result), "timed out");
        EXPECT_TRUE(tx.send(1));  // the receiver is still there after a time-out
        EXPECT_EQ(outcome(rx.try_recv()), "value 1");
    }
    {
        auto [tx, rx] = Oneshot<int>::make();
        CancelToken token;
        std::thread canceller([token] { token.cancel(); });
        EXPECT_EQ(outcome(rx.recv(token)), "cancelled");
        canceller.join();
    }
}

// The encoder pump's round: stop signal, microphone, system sound, video.
TEST(Select, ChecksSourcesInTheGivenOrder) {
    auto [stop_tx, stop_rx] = Oneshot<void>::make();
    auto [mic_tx, mic_rx] = Channel<int>::bounded(32);
    auto [sys_tx, sys_rx] = Channel<int>::bounded(32);
    auto [video_tx, video_rx] = Channel<int>::bounded(16);
    ASSERT_TRUE(video_tx.try_send(1));
    ASSERT_TRUE(sys_tx.try_send(2));
    ASSERT_TRUE(mic_tx.try_send(3));

    // Video was sent first and microphone last, yet position 1 is chosen: the order of the list
    // decides, not the order of arrival.
    EXPECT_EQ(select({&stop_rx, &mic_rx, &sys_rx, &video_rx}), 1u);
    // A null entry keeps its place in the numbering, so system sound is still 2 and callers can
    // switch on fixed positions.
    EXPECT_EQ(select({&stop_rx, nullptr, &sys_rx, &video_rx}), 2u);  // an absent branch is skipped
    ASSERT_TRUE(stop_tx.send());
    EXPECT_EQ(select({&stop_rx, &mic_rx, &sys_rx, &video_rx}), 0u);

    // Select took nothing in the rounds above, so both values are still here. Removing them leaves
    // video as the one source with a value, and the ended microphone channel must still win over
    // it.
    ASSERT_TRUE(mic_rx.try_recv());
    ASSERT_TRUE(sys_rx.try_recv());
    mic_tx.reset();  // an ended channel is ready: its take reports the end
    EXPECT_EQ(select({nullptr, &mic_rx, &sys_rx, &video_rx}), 1u);
    EXPECT_EQ(outcome(mic_rx.try_recv()), "closed");
}

TEST(Select, WaitsForTheFirstSourceToBecomeReady) {
    auto [a_tx, a_rx] = Channel<int>::bounded(1);
    auto [b_tx, b_rx] = Channel<int>::bounded(1);
    std::thread sender([&b_tx] { ASSERT_TRUE(b_tx.send(1)); });
    // a_tx has to stay alive for this: a channel without senders counts as ready, and position 0
    // would be chosen at once.
    EXPECT_EQ(select({&a_rx, &b_rx}), 1u);
    sender.join();

    CancelToken token;
    std::thread canceller([token] { token.cancel(); });
    // The value in b was never taken, so b is left out here; it would be ready and the wait would
    // not reach the token.
    EXPECT_EQ(select({&a_rx}, token), std::nullopt);
    canceller.join();
}

TEST(Select, DeadlineBoundsTheWaitOnTheGivenClock) {
    test::ManualClock clock;
    auto [tx, rx] = Channel<int>::bounded(1);
    const Deadline deadline = Deadline::after(3s, clock);
    // No source has position 99, so the final check cannot pass on the starting value.
    std::size_t chosen = 99;
    std::thread waiter([&] { chosen = select({&rx, &deadline}); });
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(3s);
    waiter.join();
    EXPECT_EQ(chosen, 1u);
}

TEST(Select, UnbiasedPicksEachReadySourceSometimes) {
    auto [a_tx, a_rx] = Channel<int>::unbounded();
    auto [b_tx, b_rx] = Channel<int>::unbounded();
    ASSERT_TRUE(a_tx.try_send(1));
    ASSERT_TRUE(b_tx.try_send(1));
    int picks[2] = {0, 0};
    // Nothing is taken between rounds, so both sources stay ready for all 200 picks. A fixed order
    // would leave picks[1] at 0; with even chances, missing one source in every round is
    // practically impossible.
    for (int i = 0; i < 200; ++i) ++picks[select_unbiased({&a_rx, &b_rx})];
    EXPECT_GT(picks[0], 0);
    EXPECT_GT(picks[1], 0);
}

}  // namespace
}  // namespace zolmi::core
