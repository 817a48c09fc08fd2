#pragma once

// Threads of their own for long-lived loops, with a name and a stack size.
//
//     auto started = core::spawn_thread({.name = "zolmi-pump"}, [...]() mutable { return run_pump(...); });
//     if (!started) return core::fail(started.error());   // the system refused a thread
//     core::Task<...> pump = std::move(*started);
//
// The thread is detached from the start: its `Task` handle joins it (value,
// error, abnormal end; see core/task.hpp), and dropping the handle lets it
// run on alone.

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "core/task.hpp"

namespace zolmi::core {

struct ThreadOptions {
    // Shown by debuggers and crash reports; the system keeps the first 15 bytes.
    std::string name;
    // Bytes; 0 takes the platform's default.
    std::size_t stack_size = 0;
};

namespace detail {
// Starts a detached thread running `body`; the system's refusal is the error.
Status start_thread(const ThreadOptions& options, std::move_only_function<void()> body);
}  // namespace detail

template <class F>
auto spawn_thread(ThreadOptions options, F&& body) -> Result<Task<std::invoke_result_t<std::decay_t<F>&>>> {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    auto made = Task<T>::make(options.name);
    auto started = detail::start_thread(
        options, [state = std::move(made.second), body = std::forward<F>(body)]() mutable { state->run(body); });
    if (!started) return std::unexpected(std::move(started.error()));
    return std::move(made.first);
}

}  // namespace zolmi::core
