#include "core/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <malloc.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace zolmi::core {
// Named rather than anonymous: the runtime's own members hold these types.
namespace detail {

struct ThreadPool {
    ThreadPool(std::string prefix, std::size_t limit, std::optional<std::chrono::milliseconds> idle)
        : thread_prefix(std::move(prefix)), max_threads(std::max<std::size_t>(limit, 1)), idle_limit(idle) {}

    const std::string thread_prefix;
    const std::size_t max_threads;
    const std::optional<std::chrono::milliseconds> idle_limit;  // none: threads stay

    std::mutex mutex;
    std::condition_variable work;  // a job was queued, or the pool stops
    std::condition_variable gone;  // a thread ended
    std::deque<std::move_only_function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t started = 0;
    bool stopping = false;
};

void run_pool_thread(ThreadPool& pool) {
    std::unique_lock lock(pool.mutex);
    for (;;) {
        if (!pool.queue.empty()) {
            {
                auto job = std::move(pool.queue.front());
                pool.queue.pop_front();
                lock.unlock();
                job();
                // The job's closure is destroyed here, outside the lock.
            }
            lock.lock();
            continue;
        }
        if (pool.stopping) break;
        ++pool.idle;
        const auto has_work = [&] { return !pool.queue.empty() || pool.stopping; };
        bool woken = true;
        if (pool.idle_limit) {
            woken = pool.work.wait_for(lock, *pool.idle_limit, has_work);
        } else {
            pool.work.wait(lock, has_work);
        }
        --pool.idle;
        if (!woken) break;
    }
    --pool.threads;
    pool.gone.notify_all();
}

void stop_pool(ThreadPool& pool) {
    std::unique_lock lock(pool.mutex);
    pool.stopping = true;
    pool.work.notify_all();
    pool.gone.wait(lock, [&] { return pool.threads == 0; });
}

}  // namespace detail

struct Runtime::Pools {
    explicit Pools(const Options& options)
        : workers(options.name + "-w",
                  options.workers != 0 ? options.workers
                                       : std::max<std::size_t>(4, std::thread::hardware_concurrency()),
                  std::nullopt),
          blocking(options.name + "-b", options.max_blocking, options.blocking_idle),
          commands(options.name + "-c", options.max_commands, options.command_idle),
          control(options.name + "-s", options.max_control, options.command_idle) {}

    detail::ThreadPool workers;
    detail::ThreadPool blocking;
    detail::ThreadPool commands;
    detail::ThreadPool control;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : pools_(std::make_unique<Pools>(options)) {}

Runtime::~Runtime() {
    detail::stop_pool(pools_->workers);
    detail::stop_pool(pools_->blocking);
    detail::stop_pool(pools_->commands);
    detail::stop_pool(pools_->control);
}

void Runtime::enqueue(Runtime::Pool which, std::move_only_function<void()> run,
                      std::move_only_function<void()> refuse) {
    detail::ThreadPool& pool = which == Runtime::Pool::workers    ? pools_->workers
                               : which == Runtime::Pool::blocking ? pools_->blocking
                               : which == Runtime::Pool::commands ? pools_->commands
                                                                  : pools_->control;
    std::unique_lock lock(pool.mutex);
    pool.queue.push_back(std::move(run));
    // Idle threads that have not yet picked up a job each take one; start a
    // thread only for work no idle thread will take.
    if (pool.queue.size() > pool.idle && pool.threads < pool.max_threads) {
        const std::string name = fmt::format("{}{}", pool.thread_prefix, pool.started++);
        auto started = detail::start_thread({.name = name}, [&pool] { run_pool_thread(pool); });
        if (started) {
            ++pool.threads;
        } else if (pool.threads == 0) {
            // Nobody would ever run the job: end it with the refusal instead.
            auto dropped = std::move(pool.queue.back());
            pool.queue.pop_back();
            lock.unlock();
            log::error("zolmi_desktop_lib::runtime", "could not start a pool thread",
                       {{"error", started.error().chain()}});
            refuse();
            return;
        } else {
            log::warn("zolmi_desktop_lib::runtime", "could not start a pool thread; the job waits its turn",
                      {{"error", started.error().chain()}});
        }
    }
    pool.work.notify_one();
}

std::size_t Runtime::worker_threads() const {
    std::lock_guard lock(pools_->workers.mutex);
    return pools_->workers.threads;
}

std::size_t Runtime::blocking_threads() const {
    std::lock_guard lock(pools_->blocking.mutex);
    return pools_->blocking.threads;
}

std::size_t Runtime::command_threads() const {
    std::lock_guard lock(pools_->commands.mutex);
    return pools_->commands.threads;
}

std::size_t Runtime::control_threads() const {
    std::lock_guard lock(pools_->control.mutex);
    return pools_->control.threads;
}

Runtime& Runtime::global() {
    // Never destroyed: detached tasks may still run while the process exits.
    static Runtime* runtime = [] {
        bound_allocator_arenas();
        return new Runtime();
    }();
    return *runtime;
}

void bound_allocator_arenas() {
    // Four leave the capture, pump and upload threads room to allocate side
    // by side; over 10,000 mixed commands resident memory stays at about a
    // quarter of the default's (bench/edges_bench.cpp).
    constexpr int kArenas = 4;
    if (mallopt(M_ARENA_MAX, kArenas) != 1) {
        log::warn("zolmi_desktop_lib::runtime", "could not bound the allocator's arenas");
    }
}

}  // namespace zolmi::core
