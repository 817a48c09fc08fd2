/*
 * Exercises the runtime's thread pools, the task handles they return and threads started by name.
 * A job's outcome travels through its handle: join yields the job's value, or an error if the job
 * ended by an exception. The tests hold jobs back with one-shot channels, latches and promises
 * instead of sleeping, so those jobs must be released before they are joined. Long timeouts are
 * upper bounds against a hang and aren't normally reached.
 */
#include "core/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.hpp"
#include "core/select.hpp"
#include "core/thread.hpp"
#include "support/checked.hpp"

namespace zolmi::core {
namespace {

using namespace std::chrono_literals;

// Counts jobs running at the same time and remembers the most seen.
struct Concurrency {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    // Raises the recorded peak without a lock. If this job makes 4 running and the peak is 3, the
    // exchange stores 4. If another thread stored 5 first, the exchange fails, loads 5 into seen,
    // and the loop ends because 4 is not greater.
    void enter() {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    // Must follow each enter, or the count stays too high and later peaks are overstated.
    void leave() { --running; }
};

// Linux limits a thread name to 16 bytes including the final null, so this buffer fits any name.
// It starts zeroed, which makes the result empty if the call fails.
std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// A joined task has two layers: the outer result says whether the job ran to its end, the inner
// one is what the job itself returned. A returned failure such as "disk full" is thus a successful
// join, whereas an exception fails the outer layer.
TEST(Task, JoinTellsValueErrorAndAbnormalEndApart) {
    Runtime runtime({.name = "t", .workers = 2});
    auto value = runtime.spawn([]() -> Result<int> { return 7; });
    auto error = runtime.spawn([]() -> Result<int> { return fail("disk full"); });
    auto thrown = runtime.spawn([]() -> Result<int> { throw std::runtime_error("boom"); });
    // Throws something not derived from std::exception, so there is no message to take and the
    // fixed text "unknown exception" is expected.
    auto thrown_other = runtime.spawn([] { throw 42; });

    auto joined_value = value.join();
    ASSERT_TRUE(joined_value);
    ASSERT_TRUE(*joined_value);
    EXPECT_EQ(**joined_value, 7);

    auto joined_error = error.join();
    ASSERT_TRUE(joined_error);
    ASSERT_FALSE(*joined_error);
    EXPECT_EQ(joined_error->error().to_string(), "disk full");

    auto joined_thrown = thrown.join();
    ASSERT_FALSE(joined_thrown);
    const auto* cause = joined_thrown.error().find<AbnormalEnd>();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->message, "boom");
    EXPECT_EQ(joined_thrown.error().chain(), "task worker job ended abnormally: boom");

    auto joined_other = thrown_other.join();
    ASSERT_FALSE(joined_other);
    EXPECT_EQ(joined_other.error().find<AbnormalEnd>()->message, "unknown exception");

    // The runtime survives and runs more work.
    EXPECT_EQ(CHECKED_VALUE(runtime.spawn([] { return 1; }).join()), 1);
}

TEST(Task, JoinForTimesOutAndLeavesTheHandleJoinable) {
    Runtime runtime({.name = "t", .workers = 1});
    auto [release_tx, release_rx] = Oneshot<void>::make();
    // The job waits on the channel until the test sends, which keeps it unfinished for as long as
    // needed. The receiver is moved into the lambda, and the lambda is mutable so that recv can
    // change it.
    auto task = runtime.spawn([rx = std::move(release_rx)]() mutable { return rx.recv().has_value(); });
    EXPECT_FALSE(task.join_for(1ms).has_value());  // it cannot end before the release
    EXPECT_TRUE(task.valid());
    EXPECT_FALSE(task.is_finished());

    ASSERT_TRUE(release_tx.send());
    auto joined = task.join_for(60s);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(**joined, true);

    // A completed join uses up the handle, unlike the timed-out one above. Joining again is an
    // error, but not an AbnormalEnd, so callers can tell a spent handle from a failed job.
    EXPECT_FALSE(task.valid());
    auto again = task.join();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().find<AbnormalEnd>(), nullptr);
}

TEST(Task, JoinWithTokenAndSelectOverTasks) {
    Runtime runtime({.name = "t", .workers = 2});
    auto [release_tx, release_rx] = Oneshot<void>::make();
    auto blocked = runtime.spawn([rx = std::move(release_rx)]() mutable { (void)rx.recv(); });
    auto quick = runtime.spawn([] { return 3; });

    // The result is the position in the list of the task that is ready. The first one can't finish
    // before the release, so it has to be 1.
    EXPECT_EQ(select({&blocked, &quick}), 1u);

    CancelToken token;
    token.cancel();
    // The token is already cancelled, so the join gives up without a value. The task itself goes
    // on and its handle stays usable, which the later plain join relies on.
    EXPECT_FALSE(blocked.join(token).has_value());
    ASSERT_TRUE(release_tx.send());
    EXPECT_TRUE(blocked.join());
}

// Each job returns its own index, so the sum 0 + 1 + ... + 999 = 499500 shows that no job was lost
// or run twice. The jobs hold a reference to the local counter, so they must all be joined before
// the test returns.
TEST(Runtime, BurstOfShortJobsUsesTheFixedWorkers) {
    Runtime runtime({.name = "burst", .workers = 4});
    Concurrency concurrency;
    std::vector<Task<int>> tasks;
    for (int i = 0; i < 1000; ++i) {
        tasks.push_back(runtime.spawn([&concurrency, i] {
            concurrency.enter();
            std::this_thread::yield();
            concurrency.leave();
            return i;
        }));
    }
    long sum = 0;
    for (auto& task : tasks) sum += CHECKED_VALUE(task.join());
    EXPECT_EQ(sum, 999L * 1000 / 2);
    EXPECT_LE(runtime.worker_threads(), 4u);
    EXPECT_LE(concurrency.most.load(), 4);
}

TEST(Runtime, BurstOfBlockingJobsStaysWithinTheLimit) {
    Runtime runtime({.name = "burst", .workers = 2, .max_blocking = 8});
    Concurrency concurrency;
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 1000; ++i) {
        tasks.push_back(runtime.spawn_blocking([&concurrency] {
            concurrency.enter();
            std::this_thread::yield();
            concurrency.leave();
        }));
    }
    for (auto& task : tasks) ASSERT_TRUE(task.join());
    EXPECT_LE(runtime.blocking_threads(), 8u);
    EXPECT_LE(concurrency.most.load(), 8);
    // Guards against a vacuous pass: a peak of 0 would satisfy the upper limit without any job
    // having been counted.
    EXPECT_GE(concurrency.most.load(), 1);
}

TEST(Runtime, BlockingPoolGrowsForJobsThatWait) {
    // Eight jobs that each wait until all eight have started: they only end
    // if the pool runs them side by side.
    Runtime runtime({.name = "grow", .workers = 1, .max_blocking = 8});
    // The latch opens at the eighth arrival. With seven threads or fewer, the jobs already running
    // would wait for one that never gets a thread, and the joins would hang.
    std::latch all_started(8);
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 8; ++i) {
        tasks.push_back(runtime.spawn_blocking([&all_started] { all_started.arrive_and_wait(); }));
    }
    for (auto& task : tasks) EXPECT_TRUE(task.join());
    EXPECT_EQ(runtime.blocking_threads(), 8u);
}

TEST(Runtime, CommandPoolRunsANewCommandWhileManyWait) {
    // 64 commands stalled (a window pick waiting for the user): a stop still
    // runs at once, since the pool adds a thread when every one is busy.
    Runtime runtime({.name = "cmd", .workers = 1});
    // Declared after the runtime, so it is destroyed first. If an assertion leaves the test early,
    // dropping the promise makes the shared future ready and wakes the stalled jobs before the
    // runtime shuts down.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<Task<void>> stalled;
    for (int i = 0; i < 64; ++i) stalled.push_back(runtime.spawn_command([released] { released.wait(); }));
    auto stop = runtime.spawn_command([] { return 1; });
    auto joined = stop.join_for(20s);
    ASSERT_TRUE(joined) << "the stop waited behind stalled commands";
    EXPECT_EQ(**joined, 1);
    // The 64 stalled commands each hold a thread, and the stop needs one more.
    EXPECT_GE(runtime.command_threads(), 65u);
    release.set_value();
    for (auto& task : stalled) EXPECT_TRUE(task.join());
}

TEST(Runtime, ControlLaneRunsWhileEveryOtherPoolIsFull) {
    // Every blocking and command thread stalled, with more queued behind
    // them: a job on the control lane still runs at once.
    Runtime runtime({.name = "ctl", .workers = 1, .max_blocking = 2, .max_commands = 2});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<Task<void>> stalled;
    // Four jobs per pool exceed the limits of 2, 2 and 1, so two blocking jobs, two commands and
    // three worker jobs remain queued.
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(runtime.spawn_blocking([released] { released.wait(); }));
        stalled.push_back(runtime.spawn_command([released] { released.wait(); }));
        stalled.push_back(runtime.spawn([released] { released.wait(); }));
    }
    auto stop = runtime.spawn_control([] { return thread_name(); });
    auto joined = stop.join_for(20s);
    // Released before the assertions, so a failed check can't leave the stalled jobs waiting.
    release.set_value();
    ASSERT_TRUE(joined) << "the control job waited behind the other pools";
    // The name prefix shows that the job ran on a control thread and wasn't squeezed into another
    // pool.
    EXPECT_TRUE(joined->value().starts_with("ctl-s")) << joined->value();
    for (auto& task : stalled) EXPECT_TRUE(task.join());
}

TEST(Runtime, AllocationFailureEndsTheTaskNotTheProgram) {
    Runtime runtime({.name = "oom", .workers = 1});
    auto failed = runtime.spawn([]() -> int { throw std::bad_alloc(); });
    auto joined = failed.join();
    ASSERT_FALSE(joined);
    ASSERT_NE(joined.error().find<AbnormalEnd>(), nullptr);
    EXPECT_EQ(joined.error().chain(), "task worker job ended abnormally: std::bad_alloc");
    // Asks for 2^62 bytes, far more than can be allocated, so the failure arises in a real
    // allocation and not from a throw written in the job.
    auto command = runtime.spawn_command([] { (void)std::vector<char>(std::size_t{1} << 62); });
    EXPECT_FALSE(command.join());
    EXPECT_EQ(CHECKED_VALUE(runtime.spawn([] { return 5; }).join()), 5);
}

TEST(Runtime, IdleBlockingThreadsEnd) {
    Runtime runtime({.name = "idle", .workers = 1, .max_blocking = 4, .blocking_idle = 1ms});
    ASSERT_TRUE(runtime.spawn_blocking([] {}).join());
    // Wait on the condition itself, generously.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    // Threads end some time after the idle period, so the count is polled. The deadline turns a
    // thread that stays into a failed check instead of an endless loop.
    while (runtime.blocking_threads() != 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
    }
    EXPECT_EQ(runtime.blocking_threads(), 0u);
    EXPECT_TRUE(runtime.spawn_blocking([] {}).join());  // and come back when needed
}

TEST(Runtime, DestructionRunsQueuedJobs) {
    std::atomic<int> ran{0};
    {
        Runtime runtime({.name = "drain", .workers = 1});
        // The handles are dropped at once, which must not cancel the jobs. One worker faces 50
        // jobs, and the end of the scope has to wait for them all. The counter lives outside the
        // scope, so it outlasts every job.
        for (int i = 0; i < 50; ++i) (void)runtime.spawn([&ran] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(Runtime, GlobalRuntimeRunsJobs) {
    EXPECT_EQ(CHECKED_VALUE(spawn([] { return 2; }).join()), 2);
    EXPECT_EQ(CHECKED_VALUE(spawn_blocking([] { return 3; }).join()), 3);
    EXPECT_EQ(&Runtime::global(), &Runtime::global());
}

TEST(Thread, NamedThreadWithItsStackSize) {
    constexpr std::size_t stack = 8 * 1024 * 1024;
    // The thread measures its own stack and name, as only it can report what it really got. If the
    // attributes can't be read, size stays 0 and the check against the requested size fails.
    auto started = spawn_thread({.name = "zolmi-build-context", .stack_size = stack}, [] {
        pthread_attr_t attributes;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &size);
            pthread_attr_destroy(&attributes);
        }
        return std::pair(thread_name(), size);
    });
    ASSERT_TRUE(started) << started.error().chain();
    auto joined = started->join();
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->first, "zolmi-build-con");  // the system keeps 15 bytes
    // At least, not exactly, since the system may round the size up.
    EXPECT_GE(joined->second, stack);
}

TEST(Thread, RefusedThreadIsAnError) {
    // One byte is below the smallest stack that pthreads accept, so the thread is refused before
    // the function runs. The failure comes back from spawn_thread itself, with the thread's name
    // and an IoError as its cause, and there is no handle to join.
    auto started = spawn_thread({.name = "tiny", .stack_size = 1}, [] { return 1; });
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().chain().find("could not start thread tiny"), std::string::npos);
    EXPECT_NE(started.error().find<IoError>(), nullptr);
}

TEST(Thread, ExceptionEndsTheThreadAbnormally) {
    // Starting succeeds and the exception surfaces at the join, as with pool jobs. The message
    // names the thread, where a pool job's message names its pool.
    auto started = spawn_thread({.name = "thrower"}, []() -> int { throw std::logic_error("bad state"); });
    ASSERT_TRUE(started);
    auto joined = started->join();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().chain(), "task thrower ended abnormally: bad state");
}

}  // namespace
}  // namespace zolmi::core
