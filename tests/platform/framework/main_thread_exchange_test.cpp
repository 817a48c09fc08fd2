/*
 * Checks that a closure handed to the main thread runs there and brings its value back, and that a
 * caller facing a busy main thread gets a timeout error instead of waiting on.
 */
#include "platform/framework/main_thread_exchange.hpp"

#include <future>

#include <gtest/gtest.h>

#include "platform/framework/app_fixture.hpp"

namespace zolmi::platform::framework {
namespace {

using namespace std::chrono_literals;

TEST(MainThreadExchange, AValueComesBackAndABusyMainThreadIsGivenUpOn) {
    auto app = Builder().build(test::test_context());
    ASSERT_TRUE(app);
    test::LoopThread loop(std::move(*app));
    auto& handle = loop.handle();

    // The closure reports where it ran: 7 from the main thread, -1 from any other.
    auto value = exchange_with_main_thread<int>(handle, [](const AppHandle& on_main) {
        return on_main.is_main_thread() ? 7 : -1;
    });
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 7);

    // The main thread is held up: the caller stops waiting at its limit, and
    // the late closure still runs.
    std::promise<void> release;
    auto held = release.get_future().share();
    ASSERT_TRUE(handle.run_on_main_thread([held] { held.wait(); }));
    std::atomic<bool> ran_late{false};
    auto late = exchange_with_main_thread<int>(
        handle, [&ran_late](const AppHandle&) {
            ran_late = true;
            return 1;
        },
        50ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ExchangeFailure::timed_out);
    // Only now can the loop go on to the late closure, which writes to a local of this test, so
    // the test waits for it before returning.
    release.set_value();
    EXPECT_TRUE(test::eventually([&] { return ran_late.load(); }));
}

}  // namespace
}  // namespace zolmi::platform::framework
