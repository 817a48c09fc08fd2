#pragma once

// Synchronisation between threads beyond channels (core/channel.hpp):
//
// - `Watch<T>`: the latest value plus change notification. One sender, any
//   number of receivers, each remembering which version it has seen.
// - `Notify`: wakes the threads waiting at that moment; a notification with
//   nobody waiting is lost.
// - `Semaphore`: counted permits handed out first come, first served; the
//   permit is a guard that gives it back, or keeps it for good (forget()).
//   A one-permit semaphore is the gate (or lock) a thread may hold across
//   waits and calls, unlike a std::mutex.
// - `OnceCell<T>`: a value computed once; concurrent first callers wait for
//   the one that computes it.
//
// Waits take a CancelToken and return promptly when it fires.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/cancel.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/select.hpp"

namespace zolmi::core {

// ---------------------------------------------------------------------------
// Watch

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 0;
    WaiterList waiters;
};

// What borrowing from a handle without a watch gives: the value-initialised
// T; a type without one cannot be borrowed from such a handle.
template <class T>
T no_watch_value() {
    if constexpr (std::is_default_constructible_v<T>) {
        return T{};
    } else {
        throw std::logic_error("borrow from a watch handle that holds no watch");
    }
}

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
    WatchSender() = default;
    WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { reset(); }

    // Replaces the value and wakes the receivers waiting for a change. The
    // value is stored even when no receiver is left.
    void send(T value) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        state_->waiters.wake_all();
    }

    // A copy of the current value. A default (or moved-from) sender has none:
    // a default value (see detail::no_watch_value).
    T borrow() const {
        if (!state_) return detail::no_watch_value<T>();
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A new receiver that has seen the current value (a closed one for a
    // default sender).
    WatchReceiver<T> subscribe() const;

    // True when no receiver is left.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receivers == 0;
    }

    // Drops the sender: receivers see closed once they have seen the last value.
    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            state_->waiters.wake_all();
        }
        state_.reset();
    }

private:
    template <class U>
    friend struct Watch;
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver final : public Selectable {
public:
    WatchReceiver() = default;
    WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_, other.seen_) {}
    WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() override {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }

    // A copy of the current value; does not mark it seen. A default (or
    // moved-from) receiver has none: a default value.
    T borrow() const {
        if (!state_) return detail::no_watch_value<T>();
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // A copy of the current value, marked seen.
    T borrow_and_update() {
        if (!state_) return detail::no_watch_value<T>();
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    // True when a value this receiver has not seen is there.
    bool has_changed() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    // Waits for a value this receiver has not seen (at once when one is
    // there), marks it seen and gives it. Closed when the sender is gone and
    // every value has been seen.
    RecvResult<T> changed() { return wait_changed(nullptr, std::nullopt, Clock::system()); }
    RecvResult<T> changed(const CancelToken& token) { return wait_changed(&token, std::nullopt, Clock::system()); }
    RecvResult<T> changed_for(std::chrono::nanoseconds timeout, const CancelToken& token,
                              const Clock& clock = Clock::system()) {
        return wait_changed(&token, clock.now() + timeout, clock);
    }

    bool is_ready() const override {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_ || !state_->sender_alive;
    }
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

private:
    template <class U>
    friend struct Watch;
    friend class WatchSender<T>;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }

    RecvResult<T> wait_changed(const CancelToken* token, std::optional<Instant> deadline, const Clock& clock) {
        if (!state_) return std::unexpected(RecvError::closed);
        std::optional<RecvResult<T>> result;
        const auto check = [&] {
            std::lock_guard lock(state_->mutex);
            if (state_->version != seen_) {
                seen_ = state_->version;
                result.emplace(state_->value);
                return true;
            }
            if (!state_->sender_alive) {
                result.emplace(std::unexpected(RecvError::closed));
                return true;
            }
            return false;
        };
        const Selectable* sources[] = {this};
        switch (detail::block_on(sources, check, token, deadline, clock)) {
            case WaitEnd::ready:
                return std::move(*result);
            case WaitEnd::cancelled:
                return std::unexpected(RecvError::cancelled);
            case WaitEnd::timed_out:
                break;
        }
        return std::unexpected(RecvError::timed_out);
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    if (!state_) return WatchReceiver<T>();
    std::uint64_t version = 0;
    {
        std::lock_guard lock(state_->mutex);
        version = state_->version;
    }
    return WatchReceiver<T>(state_, version);
}

template <class T>
struct Watch {
    // A watch holding `initial`, which the first receiver counts as seen.
    static std::pair<WatchSender<T>, WatchReceiver<T>> make(T initial) {
        auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
        return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
    }
};

// ---------------------------------------------------------------------------
// Notify

class Notify {
    struct State;

public:
    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // A registration as a current waiter: notify_waiters() from its creation
    // on wakes it. Create it before checking the condition you wait for, so a
    // notification between the check and the wait is not lost.
    class Listener final : public Selectable {
    public:
        // Waits until notified (at once if it already was since listen()).
        void wait() const;
        // The same; false when the token fired first.
        bool wait(const CancelToken& token) const;

        bool is_ready() const override;
        void add_waiter(const std::shared_ptr<detail::Waiter>& waiter) const override;
        void remove_waiter(const std::shared_ptr<detail::Waiter>& waiter) const override;

    private:
        friend class Notify;
        Listener(std::shared_ptr<State> state, std::uint64_t generation)
            : state_(std::move(state)), generation_(generation) {}
        std::shared_ptr<State> state_;
        std::uint64_t generation_;
    };

    Listener listen() const;
    // Wakes every thread waiting now; stores nothing for later waiters.
    void notify_waiters();

    // listen().wait(), for a wait that needs no condition check first.
    void wait() const { listen().wait(); }
    bool wait(const CancelToken& token) const { return listen().wait(token); }

private:
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Semaphore

class Semaphore {
    struct State;

public:
    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // One permit, given back when the guard is destroyed.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
        Permit& operator=(Permit&& other) noexcept;
        ~Permit() { release(); }

        // Gives the permit back now.
        void release();
        // Keeps the permit for good: it is never given back.
        void forget() { state_.reset(); }
        // True while the guard holds a permit.
        explicit operator bool() const { return state_ != nullptr; }

    private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // Waits for a permit; waiters are served in the order they came.
    Permit acquire();
    // The same, or nothing when the token fires first.
    std::optional<Permit> acquire(const CancelToken& token);
    // A permit if one is free now and nobody is waiting before us.
    std::optional<Permit> try_acquire();

    std::size_t available_permits() const;
    void add_permits(std::size_t count);

private:
    std::optional<Permit> acquire_waiting(const CancelToken* token);
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// OnceCell

template <class T>
class OnceCell {
public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // The value, or null while it has not been computed.
    const T* get() const {
        if (ready_.load(std::memory_order_acquire)) return &*value_;
        return nullptr;
    }

    // The value, computing it with `init` on the first call. Callers that
    // come while it is computed wait for it. When `init` throws, the
    // exception goes to its caller, the cell stays empty and the next caller
    // computes again. `init` must not use this cell.
    template <class F>
    const T& get_or_init(F&& init) {
        if (ready_.load(std::memory_order_acquire)) return *value_;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !running_; });
        if (ready_.load(std::memory_order_relaxed)) return *value_;
        running_ = true;
        lock.unlock();
        try {
            T value = std::forward<F>(init)();
            lock.lock();
            value_.emplace(std::move(value));
            ready_.store(true, std::memory_order_release);
        } catch (...) {
            // The value's move may throw with the lock already taken.
            if (!lock.owns_lock()) lock.lock();
            running_ = false;
            changed_.notify_all();
            throw;
        }
        running_ = false;
        changed_.notify_all();
        return *value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

}  // namespace zolmi::core
