// The updater's commands behind a held update lock (a download in progress):
// waiting calls cost one thread per kind, not one each.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bridge_fixture.hpp"
#include "service/update_state.hpp"
#include "support/eventually.hpp"
#include "support/threads.hpp"

namespace zolmi::commands::test {
namespace {

using namespace std::chrono_literals;

class UpdateCommandsTest : public BridgeTest {};

TEST_F(UpdateCommandsTest, ChecksWaitingForTheUpdateLockShareOneThread) {
    auto ready = std::make_shared<service::UpdateReadyState>();
    ASSERT_TRUE(app().manage(ready));
    auto held = ready->update_check_lock.acquire();  // a download holds it

    constexpr int kCalls = 300;
    std::atomic<int> answered{0};
    std::atomic<int> most_threads{0};
    for (int i = 0; i < kCalls; ++i) {
        fw::InvokeRequest request;
        request.cmd = "check_for_updates";
        request.body = nlohmann::json::object();
        request.window_label = "main";
        app().invoke(std::move(request), [&answered](fw::InvokeResponse) { ++answered; });
    }
    // Every call has been handed over once a synchronous call after them is answered.
    call("get_ready_update");
    // The calls' own tasks start their waits side by side: watch the waiting
    // threads until the first of them is there, and a while longer for any
    // others to appear.
    ASSERT_TRUE(zolmi::test::eventually([&] { return zolmi::test::threads_named("zolmi-update-ch") >= 1; }));
    const auto watch_until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < watch_until && most_threads < 8) {
        most_threads = std::max(most_threads.load(), zolmi::test::threads_named("zolmi-update-ch"));
        std::this_thread::yield();
    }
    EXPECT_LE(most_threads.load(), 1);
    EXPECT_EQ(answered.load(), 0);

    held.release();
    EXPECT_TRUE(zolmi::test::eventually([&] { return answered.load() == kCalls; }));
}

}  // namespace
}  // namespace zolmi::commands::test
