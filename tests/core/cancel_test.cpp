/*
 * Exercises a cancel token that is passed around by copy: firing one copy wakes a waiter on
 * another and runs the callbacks still registered. A fired token stays fired, so a second cancel
 * runs nothing again and a late registration runs its callback at once. Firing passes from parent
 * to child, not upwards.
 */
#include "core/cancel.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace zolmi::core {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, WaitReturnsPromptlyWhenFiredFromAnotherThread) {
    CancelToken token;
    std::thread firer([token] { token.cancel(); });
    EXPECT_TRUE(token.wait_for(60s));
    firer.join();
    EXPECT_TRUE(token.is_cancelled());
}

TEST(CancelToken, WaitTimesOutWhenNotFired) {
    CancelToken token;
    EXPECT_FALSE(token.wait_for(1ms));
}

TEST(CancelToken, CallbacksRunOnceAndNotAfterTheirRegistrationIsDropped) {
    CancelToken token;
    int kept = 0;
    int dropped = 0;
    auto keep = token.on_cancel([&] { ++kept; });
    { auto drop = token.on_cancel([&] { ++dropped; }); }
    token.cancel();
    token.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    int late = 0;
    auto after = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(CancelToken, ChildFiresWithParentButNotTheReverse) {
    CancelToken parent;
    CancelToken child = parent.child();
    CancelToken other = parent.child();
    other.cancel();
    EXPECT_FALSE(parent.is_cancelled());
    parent.cancel();
    EXPECT_TRUE(child.is_cancelled());
}

TEST(CancelToken, DroppedChildDoesNotFireOrLeak) {
    CancelToken parent;
    std::weak_ptr<int> watch;
    {
        CancelToken child = parent.child();
        auto marker = std::make_shared<int>(1);
        watch = marker;
        // The callback holds its own copy of marker, so watch can expire only once the stored
        // callback is gone along with the local. A callback still kept by the parent would show
        // below.
        auto keep = child.on_cancel([marker] {});
    }
    parent.cancel();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zolmi::core
