#pragma once

// `Task<T>`: the handle of a job running on a pool or on a thread of its own
// (core/runtime.hpp, core/thread.hpp).
//
// join() tells three ends apart:
//
//     core::Task<core::Result<std::uint64_t>> pump = ...;
//     core::Result<core::Result<std::uint64_t>> joined = pump.join();
//     if (!joined)                 // abnormal end: an exception escaped the job
//         ... joined.error() carries a core::AbnormalEnd cause
//     else if (!*joined)           // the job's own error
//         ...
//     else                         // the job's value: **joined
//
// An exception never leaves the job's thread: it becomes the join error.
// Dropping the handle detaches the job; it runs on and its result is dropped.
// A handle is `Selectable`: ready once the job has ended.

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/select.hpp"

namespace zolmi::core {

// The typed cause of a join error for a job that ended by an exception.
struct AbnormalEnd {
    std::string task;     // the job's name
    std::string message;  // the exception's what(), or "unknown exception"
    std::exception_ptr exception;
};

namespace detail {

// The join error of a job that `exception` ended.
Error abnormal_end(const std::string& name, std::exception_ptr exception);

template <class T>
struct TaskState {
    explicit TaskState(std::string task_name) : name(std::move(task_name)) {}

    const std::string name;
    std::mutex mutex;
    std::optional<Result<T>> result;
    WaiterList waiters;

    void finish(Result<T> value) {
        std::lock_guard lock(mutex);
        result.emplace(std::move(value));
        waiters.wake_all();
    }

    // Runs the job and records how it ended.
    template <class F>
    void run(F& job) noexcept {
        finish(run_catching(job));
    }

private:
    template <class F>
    Result<T> run_catching(F& job) noexcept {
        try {
            if constexpr (std::is_void_v<T>) {
                job();
                return {};
            } else {
                return Result<T>(std::in_place, job());
            }
        } catch (...) {
            // Describing the end allocates; when memory is what ran out that
            // may fail too, and the job still ends as a join error rather
            // than taking the process down.
            try {
                return std::unexpected(abnormal_end(name, std::current_exception()));
            } catch (...) {
                return std::unexpected(Error("out of memory"));
            }
        }
    }
};

}  // namespace detail

template <class T>
class Task final : public Selectable {
public:
    using Value = T;

    Task() = default;
    Task(Task&& other) noexcept = default;
    Task& operator=(Task&& other) noexcept = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Waits for the job to end and takes its result: the value, or an error
    // when it ended abnormally (cause AbnormalEnd). The handle is empty
    // afterwards; joining an empty handle is an error too.
    Result<T> join() { return *join_waiting(nullptr, std::nullopt, Clock::system()); }

    // Waits at most `timeout` on `clock`: nothing when the job still runs
    // (the handle stays joinable).
    std::optional<Result<T>> join_for(std::chrono::nanoseconds timeout, const Clock& clock = Clock::system()) {
        return join_waiting(nullptr, clock.now() + timeout, clock);
    }
    // Waits until the job ends or the token fires (then nothing).
    std::optional<Result<T>> join(const CancelToken& token) {
        return join_waiting(&token, std::nullopt, Clock::system());
    }

    bool is_finished() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }
    // True while the handle holds a job that has not been joined.
    bool valid() const { return state_ != nullptr; }
    const std::string& name() const {
        static const std::string none;
        return state_ ? state_->name : none;
    }

    bool is_ready() const override { return !state_ || is_finished(); }
    void add_waiter(const std::shared_ptr<detail::Waiter>& waiter) const override {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->waiters.add(waiter);
    }
    void remove_waiter(const std::shared_ptr<detail::Waiter>& waiter) const override {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->waiters.remove(waiter);
    }

    // For the runtime and the thread starter: a handle and the state the job
    // reports to.
    static std::pair<Task, std::shared_ptr<detail::TaskState<T>>> make(std::string name) {
        auto state = std::make_shared<detail::TaskState<T>>(std::move(name));
        Task task;
        task.state_ = state;
        return {std::move(task), std::move(state)};
    }

private:
    std::optional<Result<T>> join_waiting(const CancelToken* token, std::optional<Instant> deadline,
                                          const Clock& clock) {
        if (!state_) return Result<T>(std::unexpected(Error("task handle is empty or already joined")));
        const Selectable* sources[] = {this};
        if (detail::block_on(sources, [this] { return is_finished(); }, token, deadline, clock) != WaitEnd::ready) {
            return std::nullopt;
        }
        auto result = [this] {
            std::lock_guard lock(state_->mutex);
            return std::move(state_->result);
        }();
        state_.reset();
        return result;
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace zolmi::core
