/*
 * Implements two ways of waiting for another thread: a notification told by a counter, and permits
 * handed over through a queue. A Notify listener compares the counter with the number it was
 * created with. A Semaphore takes a free permit at once or queues a claim, which a later release
 * grants under the same mutex. Listeners and permits share ownership of the state, so they may
 * outlive the object they came from.
 */
#include "core/sync.hpp"

#include <list>

namespace zolmi::core {

// ---------------------------------------------------------------------------
// Notify

struct Notify::State {
    std::mutex mutex;
    std::uint64_t generation = 0;
    detail::WaiterList waiters;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::Listener Notify::listen() const {
    std::lock_guard lock(state_->mutex);
    return Listener(state_, state_->generation);
}

void Notify::notify_waiters() {
    std::lock_guard lock(state_->mutex);
    // Counts even when no waiter is parked: a listener created at 4 that has not begun to wait
    // finds 5 and returns at once.
    ++state_->generation;
    state_->waiters.wake_all();
}

void Notify::Listener::wait() const {
    const Selectable* sources[] = {this};
    detail::block_on(sources, [this] { return is_ready(); }, nullptr, std::nullopt, Clock::system());
}

bool Notify::Listener::wait(const CancelToken& token) const {
    const Selectable* sources[] = {this};
    return detail::block_on(sources, [this] { return is_ready(); }, &token, std::nullopt, Clock::system()) ==
           WaitEnd::ready;
}

bool Notify::Listener::is_ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->generation != generation_;
}

void Notify::Listener::add_waiter(const std::shared_ptr<detail::Waiter>& waiter) const {
    std::lock_guard lock(state_->mutex);
    state_->waiters.add(waiter);
}

void Notify::Listener::remove_waiter(const std::shared_ptr<detail::Waiter>& waiter) const {
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(waiter);
}

// ---------------------------------------------------------------------------
// Semaphore

// Named rather than anonymous: the semaphore's own state holds claims.
namespace detail {

// One queued acquire, shared by its thread and the queue. The semaphore's mutex guards `granted`.
struct Claim {
    bool granted = false;
    std::shared_ptr<detail::Waiter> waiter = std::make_shared<detail::Waiter>();
};

}  // namespace detail

// While a claim waits, no permit is free: a release hands its permit straight
// to the oldest claim, so a late try_acquire cannot overtake a waiter.
struct Semaphore::State {
    std::mutex mutex;
    std::size_t permits = 0;
    std::list<std::shared_ptr<detail::Claim>> claims;

    void give(std::size_t count) {
        std::lock_guard lock(mutex);
        permits += count;
        // Each grant uses up a permit here, so the woken thread must not subtract one again. With
        // two claims and a count of 3, both are granted and one permit stays free.
        while (permits > 0 && !claims.empty()) {
            claims.front()->granted = true;
            claims.front()->waiter->wake();
            claims.pop_front();
            --permits;
        }
    }
};

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->permits = permits; }

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Semaphore::Permit::release() {
    // Moving the state out empties the guard first, so a second release or the destructor gives
    // nothing back.
    if (auto state = std::move(state_)) state->give(1);
}

Semaphore::Permit Semaphore::acquire() { return *acquire_waiting(nullptr); }

std::optional<Semaphore::Permit> Semaphore::acquire(const CancelToken& token) { return acquire_waiting(&token); }

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->permits == 0) return std::nullopt;
    --state_->permits;
    return Permit(state_);
}

std::optional<Semaphore::Permit> Semaphore::acquire_waiting(const CancelToken* token) {
    auto claim = std::make_shared<detail::Claim>();
    {
        std::lock_guard lock(state_->mutex);
        // A free permit wins even over a token that has already fired.
        if (state_->permits > 0) {
            --state_->permits;
            return Permit(state_);
        }
        if (token && token->is_cancelled()) return std::nullopt;
        state_->claims.push_back(claim);
    }
    CancelToken::Registration registration;
    if (token) registration = token->on_cancel([waiter = claim->waiter] { waiter->wake(); });
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            // The grant is checked before the token: a granted claim has left the queue with its
            // permit already counted out, so reporting a cancel here would lose that permit.
            if (claim->granted) return Permit(state_);
            if (token && token->is_cancelled()) {
                // Still under the lock, so no release can grant this claim between the check and
                // its removal.
                state_->claims.remove(claim);
                return std::nullopt;
            }
        }
        Clock::system().wait(claim->waiter, std::nullopt);
    }
}

std::size_t Semaphore::available_permits() const {
    std::lock_guard lock(state_->mutex);
    return state_->permits;
}

void Semaphore::add_permits(std::size_t count) { state_->give(count); }

}  // namespace zolmi::core
