#include "platform/faults.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "core/thread.hpp"
#include "support/eventually.hpp"

namespace zolmi::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A named thread that notes the time of every round; the largest step
// between two rounds shows how long it was held.
class Ticker {
public:
    explicit Ticker(std::string name) {
        auto started = core::spawn_thread({.name = std::move(name)}, [this] {
            while (!stop_.load()) {
                {
                    std::lock_guard lock(mutex_);
                    rounds_.push_back(Clock::now());
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        EXPECT_TRUE(started);
        if (started) task_.emplace(std::move(*started));
    }
    ~Ticker() {
        stop_ = true;
        if (task_) (void)task_->join();
    }
    std::size_t rounds() {
        std::lock_guard lock(mutex_);
        return rounds_.size();
    }
    // The longest time between two rounds from round `from` on.
    Clock::duration longest_step_since(std::size_t from) {
        std::lock_guard lock(mutex_);
        Clock::duration longest{};
        for (std::size_t i = from + 1; i < rounds_.size(); ++i) longest = std::max(longest, rounds_[i] - rounds_[i - 1]);
        return longest;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Clock::time_point> rounds_;
    std::optional<core::Task<void>> task_;
};

TEST(ThreadHold, TheNamedThreadStopsForTheHoldAndGoesOnAfterIt) {
    Ticker held("zolmi-held-one");
    Ticker other("zolmi-free-one");
    ASSERT_TRUE(test::eventually([&] { return held.rounds() > 2 && other.rounds() > 2; }));
    const std::size_t held_from = held.rounds();
    const std::size_t other_from = other.rounds();
    auto count = hold_threads_named("zolmi-held-one", 300ms);
    ASSERT_TRUE(count) << count.error().chain();
    EXPECT_EQ(*count, 1u);
    // Going on afterwards: a round that began after the hold ended.
    ASSERT_TRUE(test::eventually([&] { return held.rounds() > held_from + 5; }));
    EXPECT_GE(held.longest_step_since(held_from - 1), 300ms);
    // Other threads run on meanwhile (on a loaded machine a step of a few
    // tens of milliseconds happens anyway; no such step lasts the hold
    // while it is the only thing asked).
    ASSERT_TRUE(test::eventually([&] { return other.rounds() > other_from + 5; }));
}

TEST(ThreadHold, NamesThatNoThreadHasHoldNothingAndBadDurationsAreRefused) {
    auto none = hold_threads_named("zolmi-no-such", 50ms);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_FALSE(hold_threads_named("zolmi-no-such", 0ms));
    EXPECT_FALSE(hold_threads_named("zolmi-no-such", -5ms));
    EXPECT_FALSE(hold_threads_named("zolmi-no-such", kMaxThreadHold + 1ms));
}

// A thread waiting on a condition when it is held wakes as usual afterwards:
// the hold interrupts no wait for good.
TEST(ThreadHold, AHeldWaitGoesOnAfterwards) {
    core::CancelToken token;
    std::atomic<bool> woke = false;
    auto started = core::spawn_thread({.name = "zolmi-held-wait"}, [&] {
        token.wait();
        woke = true;
    });
    ASSERT_TRUE(started);
    // The thread has its name once it runs.
    ASSERT_TRUE(test::eventually([&] {
        auto held = hold_threads_named("zolmi-held-wait", 50ms);
        return held && *held == 1;
    }));
    token.cancel();
    ASSERT_TRUE(test::eventually([&] { return woke.load(); }));
    (void)started->join();
}

}  // namespace
}  // namespace zolmi::platform
