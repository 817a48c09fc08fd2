#pragma once

// Cooperative cancellation. A token is a cheap shared handle: copies see the
// same state. Sleeps, waits and HTTP requests take one and return promptly
// when it fires.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace zolmi::core {

class CancelToken {
public:
    CancelToken() : state_(std::make_shared<State>()) {}

    // Fires the token: wakes every waiter and runs the registered callbacks
    // once, on this thread. Later calls do nothing.
    void cancel() const;
    bool is_cancelled() const;

    // Waits up to `timeout`; true when the token fired (at once if it already
    // had), false when the time ran out.
    bool wait_for(std::chrono::nanoseconds timeout) const;
    // Waits until the token fires.
    void wait() const;

    // A callback run when the token fires (at once, here, if it already has).
    // Dropping the registration removes the callback; it never runs after the
    // registration's destructor returns.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&& other) noexcept;
        ~Registration() { reset(); }
        void reset();

    private:
        friend class CancelToken;
        std::weak_ptr<struct CancelTokenState> state_;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

    // A token that fires with this one, and can also be fired on its own.
    CancelToken child() const;

private:
    using State = struct CancelTokenState;
    explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

struct CancelTokenState {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    std::uint64_t next_id = 1;
    std::uint64_t running_id = 0;  // callback being run by cancel(), if any
    std::thread::id running_thread;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::condition_variable callback_done;
    std::shared_ptr<void> parent_link;  // a child's registration with its parent
};

}  // namespace zolmi::core
