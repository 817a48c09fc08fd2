#pragma once

// The runtime's four pools.
//
// - spawn: a fixed set of worker threads for short jobs (a detached
//   telemetry send, a quick exchange). Jobs queue when every worker is busy,
//   so a burst of jobs never makes a burst of threads.
// - spawn_blocking: a growing pool, up to a limit, for work that sits in a
//   system call (files, devices, thumbnails, processes, joins of threads).
//   Its threads end after a while without work.
// - spawn_command: the bodies of asynchronous commands, which may wait long
//   (a window pick waits for the user, a service call for its answer). The
//   pool adds a thread whenever every one is busy, up to a high limit, and
//   idle threads end, so no number of slow calls delays the next command.
//   Its threads stay a minute without work before they end: each short-lived
//   thread leaves the allocator an arena, and a steady trickle of commands
//   reuses the threads instead.
// - spawn_control: a lane of its own for the work that steers or ends other
//   work (the stop, cancel, pause and resume of a recording and the roads
//   that lead to them). Nothing else is queued there, so however many jobs
//   stall on the other pools, a stop starts at once. It grows as the command
//   pool does. A job here waits only on threads of its own or on jobs of
//   this lane that started before it, never on another pool.
//
// Long-lived loops (capture, pump, ticker, tracker, watchers, periodic
// background tasks) take a thread of their own (core/thread.hpp), never a
// pool thread: a loop on a worker holds that worker for its whole life.
// A pool job never waits on another pool job (a join, a channel fed only by
// a queued job): with every thread so waiting, the queued job never runs.
//
//     auto task = core::spawn_blocking([path] { return read_thumbnail(path); });
//     core::Result<core::Result<Image>> image = task.join();
//
// `Runtime::global()` is the process's runtime (what core::spawn and
// core::spawn_blocking use); tests build their own instances.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/task.hpp"

namespace zolmi::core {

class Runtime {
public:
    struct Options {
        std::string name = "zolmi-rt";  // thread names: "<name>-w<n>", "<name>-b<n>"
        std::size_t workers = 0;         // 0: one per processor, at least 4
        std::size_t max_blocking = 64;   // limit of blocking-pool threads
        std::size_t max_commands = 1024;  // limit of command-pool threads
        std::size_t max_control = 256;    // limit of control-lane threads
        std::chrono::milliseconds blocking_idle = std::chrono::seconds(10);  // idle time before one ends
        std::chrono::milliseconds command_idle = std::chrono::seconds(60);   // the same for commands and control
    };

    Runtime();
    explicit Runtime(Options options);
    // Runs every job already queued, then waits for the pools' threads.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    template <class F>
    auto spawn(F&& job) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
        return submit(Pool::workers, "worker job", std::forward<F>(job));
    }
    template <class F>
    auto spawn_blocking(F&& job) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
        return submit(Pool::blocking, "blocking job", std::forward<F>(job));
    }
    template <class F>
    auto spawn_command(F&& job) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
        return submit(Pool::commands, "command", std::forward<F>(job));
    }
    template <class F>
    auto spawn_control(F&& job) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
        return submit(Pool::control, "control job", std::forward<F>(job));
    }

    // Threads each pool has now (workers are started with the runtime).
    std::size_t worker_threads() const;
    std::size_t blocking_threads() const;
    std::size_t command_threads() const;
    std::size_t control_threads() const;

    // The process's runtime, started on first use and never torn down. Its
    // first use also bounds the allocator's arenas (bound_allocator_arenas).
    static Runtime& global();

private:
    enum class Pool { workers, blocking, commands, control };
    struct Pools;

    template <class F>
    auto submit(Pool pool, const char* name, F&& job) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
        using T = std::invoke_result_t<std::decay_t<F>&>;
        auto made = Task<T>::make(name);
        std::move_only_function<void()> refuse = [state = made.second] {
            state->finish(std::unexpected(Error("no thread could be started for the job")));
        };
        enqueue(pool, [state = std::move(made.second), job = std::forward<F>(job)]() mutable { state->run(job); },
                std::move(refuse));
        return std::move(made.first);
    }
    // Queues `run`; `refuse` is called instead when the pool cannot start a
    // thread and has none to run it.
    void enqueue(Pool pool, std::move_only_function<void()> run, std::move_only_function<void()> refuse);

    std::unique_ptr<Pools> pools_;
};

template <class F>
auto spawn(F&& job) {
    return Runtime::global().spawn(std::forward<F>(job));
}

template <class F>
auto spawn_blocking(F&& job) {
    return Runtime::global().spawn_blocking(std::forward<F>(job));
}

template <class F>
auto spawn_command(F&& job) {
    return Runtime::global().spawn_command(std::forward<F>(job));
}

template <class F>
auto spawn_control(F&& job) {
    return Runtime::global().spawn_control(std::forward<F>(job));
}

// The C library gives each thread that allocates under contention an arena
// of its own (up to eight per processor) and keeps them for the process's
// life: a tray program that runs for weeks and starts thousands of command
// threads keeps growing. Bounds them to a few; allocation then shares
// arenas, which costs little next to what the commands do.
void bound_allocator_arenas();

}  // namespace zolmi::core
