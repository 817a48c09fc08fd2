#include "core/sync.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.hpp"
#include "support/manual_clock.hpp"
#include "core/recv_outcome.hpp"

namespace zolmi::core {
namespace {

using namespace std::chrono_literals;

using test::outcome;

TEST(Watch, SemanticsTable) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>()> run;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"initial value counts as seen",
         [] {
             auto [tx, rx] = Watch<int>::make(1);
             return std::vector{std::to_string(rx.has_changed()), std::to_string(rx.borrow())};
         },
         {"0", "1"}},
        {"changes coalesce to the latest value",
         [] {
             auto [tx, rx] = Watch<int>::make(1);
             tx.send(2);
             tx.send(3);
             auto first = outcome(rx.changed());
             return std::vector{first, std::to_string(rx.has_changed())};
         },
         {"value 3", "0"}},
        {"sender gone: unseen value first, then closed",
         [] {
             auto [tx, rx] = Watch<int>::make(1);
             tx.send(5);
             tx.reset();
             return std::vector{outcome(rx.changed()), outcome(rx.changed()), std::to_string(rx.borrow())};
         },
         {"value 5", "closed", "5"}},
        {"each receiver keeps its own seen version",
         [] {
             auto [tx, rx] = Watch<int>::make(1);
             tx.send(2);
             auto copy = rx;
             (void)rx.borrow_and_update();
             auto late = tx.subscribe();
             return std::vector{std::to_string(rx.has_changed()), std::to_string(copy.has_changed()),
                                std::to_string(late.has_changed())};
         },
         {"0", "1", "0"}},
        {"receivers gone: the sender sees closed and still stores",
         [] {
             auto [tx, rx] = Watch<int>::make(1);
             auto copy = rx;
             rx = WatchReceiver<int>();
             const bool closed_with_copy = tx.is_closed();
             copy = WatchReceiver<int>();
             tx.send(4);
             return std::vector{std::to_string(closed_with_copy), std::to_string(tx.is_closed()),
                                std::to_string(tx.borrow())};
         },
         {"0", "1", "4"}},
        {"fired token ends the wait",
         [] {
             auto [tx, rx] = Watch<int>::make(1);
             CancelToken token;
             token.cancel();
             return std::vector{outcome(rx.changed(token))};
         },
         {"cancelled"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.name;
    }
}

TEST(Watch, DefaultHandlesHoldNoWatchAndNeverCrash) {
    WatchSender<int> sender;
    WatchReceiver<std::string> receiver;
    EXPECT_EQ(sender.borrow(), 0);
    EXPECT_TRUE(sender.is_closed());
    EXPECT_EQ(sender.subscribe().borrow(), 0);
    EXPECT_EQ(receiver.borrow(), "");
    EXPECT_EQ(receiver.borrow_and_update(), "");
    EXPECT_FALSE(receiver.has_changed());
    EXPECT_EQ(receiver.changed().error(), RecvError::closed);
    auto [moved_from, unused] = Watch<int>::make(5);
    WatchSender<int> taker = std::move(moved_from);
    EXPECT_EQ(moved_from.borrow(), 0);  // NOLINT(bugprone-use-after-move): the case being checked
    EXPECT_EQ(taker.borrow(), 5);
}

TEST(Watch, WaitingReceiverWakesOnChangeTimeoutAndClose) {
    {
        auto [tx, rx] = Watch<int>::make(0);
        std::thread sender([tx = std::move(tx)]() mutable { tx.send(9); });
        EXPECT_EQ(outcome(rx.changed()), "value 9");
        sender.join();
        EXPECT_EQ(outcome(rx.changed()), "closed");
    }
    {
        test::ManualClock clock;
        auto [tx, rx] = Watch<int>::make(0);
        CancelToken token;
        RecvResult<int> result = std::unexpected(RecvError::empty);
        std::thread waiter([&] { result = rx.changed_for(1s, token, clock); });
        ASSERT_TRUE(clock.wait_for_timers(1));
        clock.advance(1s);
        waiter.join();
        EXPECT_EQ(outcome(result), "timed out");
    }
}

TEST(Notify, WakesCurrentWaitersOnly) {
    Notify notify;
    notify.notify_waiters();  // nobody listens: lost
    auto late = notify.listen();
    EXPECT_FALSE(late.is_ready());

    // Listening before the check keeps a notification that comes in between.
    notify.notify_waiters();
    EXPECT_TRUE(late.is_ready());
    late.wait();

    constexpr int waiters = 4;
    auto [listening_tx, listening_rx] = Channel<int>::unbounded();
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
        threads.emplace_back([&notify, tx = listening_tx]() mutable {
            auto listener = notify.listen();
            (void)tx.send(1);
            listener.wait();
        });
    }
    for (int i = 0; i < waiters; ++i) ASSERT_TRUE(listening_rx.recv());
    notify.notify_waiters();
    for (auto& thread : threads) thread.join();

    CancelToken token;
    std::thread canceller([token] { token.cancel(); });
    EXPECT_FALSE(notify.wait(token));
    canceller.join();
}

TEST(Semaphore, PermitsTable) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>()> run;
        std::vector<std::string> expected;
    };
    const auto got = [](bool held) { return std::string(held ? "permit" : "none"); };
    const std::vector<Case> cases = {
        {"try_acquire until none are left, a dropped permit comes back",
         [&] {
             Semaphore semaphore(2);
             auto a = semaphore.try_acquire();
             auto b = semaphore.try_acquire();
             std::vector seen{got(a.has_value()), got(b.has_value()), got(semaphore.try_acquire().has_value())};
             a.reset();
             seen.push_back(std::to_string(semaphore.available_permits()));
             return seen;
         },
         {"permit", "permit", "none", "1"}},
        {"forget keeps a one-permit gate shut for good",
         [&] {
             Semaphore gate(1);
             {
                 auto permit = gate.acquire();
                 permit.forget();
             }
             return std::vector{std::to_string(gate.available_permits()), got(gate.try_acquire().has_value())};
         },
         {"0", "none"}},
        {"release gives back early and only once",
         [&] {
             Semaphore gate(1);
             auto permit = gate.acquire();
             permit.release();
             permit.release();
             return std::vector{std::to_string(gate.available_permits()), got(static_cast<bool>(permit))};
         },
         {"1", "none"}},
        {"fired token: a free permit is still taken, none free gives nothing",
         [&] {
             Semaphore gate(1);
             CancelToken token;
             token.cancel();
             auto first = gate.acquire(token);
             auto second = gate.acquire(token);
             return std::vector{got(first.has_value()), got(second.has_value())};
         },
         {"permit", "none"}},
        {"add_permits",
         [&] {
             Semaphore semaphore(0);
             semaphore.add_permits(2);
             return std::vector{std::to_string(semaphore.available_permits())};
         },
         {"2"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.name;
    }
}

TEST(Semaphore, WaiterGetsThePermitWhenReleasedOrLeavesOnCancel) {
    Semaphore gate(1);
    auto held = gate.acquire();
    std::thread waiter([&gate] {
        auto permit = gate.acquire();
        EXPECT_TRUE(permit);
    });
    held.release();
    waiter.join();
    EXPECT_EQ(gate.available_permits(), 1u);

    held = gate.acquire();
    CancelToken token;
    std::optional<Semaphore::Permit> cancelled_wait = Semaphore::Permit();
    std::thread cancelled([&] { cancelled_wait = gate.acquire(token); });
    token.cancel();
    cancelled.join();
    EXPECT_FALSE(cancelled_wait.has_value());
    held.release();
    EXPECT_EQ(gate.available_permits(), 1u);  // the cancelled claim took nothing
}

TEST(Semaphore, GateSerialisesHolders) {
    Semaphore gate(1);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto permit = gate.acquire();
                if (++inside != 1) ++overlaps;
                --inside;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(gate.available_permits(), 1u);
}

TEST(OnceCell, ConcurrentFirstCallersWaitForTheWinner) {
    OnceCell<std::string> cell;
    EXPECT_EQ(cell.get(), nullptr);
    std::atomic<int> computed{0};
    auto [started_tx, started_rx] = Oneshot<void>::make();
    auto [release_tx, release_rx] = Oneshot<void>::make();
    const auto init = [&] {
        ++computed;
        (void)started_tx.send();
        (void)release_rx.recv();
        return std::string("launch record");
    };
    std::vector<const std::string*> seen(6, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = &cell.get_or_init(init); });
    }
    ASSERT_TRUE(started_rx.recv());
    ASSERT_TRUE(release_tx.send());
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(computed.load(), 1);
    for (const auto* value : seen) EXPECT_EQ(value, cell.get());
    EXPECT_EQ(*cell.get(), "launch record");
}

TEST(OnceCell, FailedComputationLeavesTheCellEmpty) {
    OnceCell<int> cell;
    EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("settings unreadable"); }),
                 std::runtime_error);
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_EQ(cell.get_or_init([] { return 4; }), 4);
    EXPECT_EQ(cell.get_or_init([] { return 5; }), 4);
}

TEST(OnceCell, AValueWhoseMoveFailsLeavesTheCellEmpty) {
    static bool refuse_moves = true;
    struct Fragile {
        explicit Fragile(int v) : value(v) {}
        Fragile(Fragile&& other) : value(other.value) {
            if (refuse_moves) throw std::runtime_error("no memory for the value");
        }
        int value;
    };
    OnceCell<Fragile> cell;
    // The value's own failure reaches the caller (not one of the cell's lock),
    // and the next caller computes instead of waiting for ever.
    try {
        (void)cell.get_or_init([] { return Fragile(3); });
        FAIL() << "the failed move was not reported";
    } catch (const std::runtime_error& e) {
        ASSERT_STREQ(e.what(), "no memory for the value");
    }
    EXPECT_EQ(cell.get(), nullptr);
    refuse_moves = false;
    EXPECT_EQ(cell.get_or_init([] { return Fragile(4); }).value, 4);
}

}  // namespace
}  // namespace zolmi::core
