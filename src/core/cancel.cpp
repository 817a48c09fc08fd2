#include "core/cancel.hpp"


namespace zolmi::core {

void CancelToken::cancel() const {
    std::unique_lock lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->changed.notify_all();
    // Callbacks run without the lock so they may touch this token again.
    while (!state_->callbacks.empty()) {
        auto node = state_->callbacks.extract(state_->callbacks.begin());
        state_->running_id = node.key();
        state_->running_thread = std::this_thread::get_id();
        lock.unlock();
        node.mapped()();
        lock.lock();
        state_->running_id = 0;
        state_->callback_done.notify_all();
    }
}

bool CancelToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

bool CancelToken::wait_for(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->cancelled; });
}

void CancelToken::wait() const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->cancelled; });
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> callback) const {
    Registration registration;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            registration.state_ = state_;
            registration.id_ = state_->next_id++;
            state_->callbacks.emplace(registration.id_, std::move(callback));
            return registration;
        }
    }
    callback();
    return registration;
}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void CancelToken::Registration::reset() {
    auto state = state_.lock();
    state_.reset();
    if (!state || id_ == 0) return;
    std::unique_lock lock(state->mutex);
    state->callbacks.erase(id_);
    // If cancel() is running this very callback on another thread, wait for it
    // so the callback never outlives its registration.
    // (Not when that thread is this one: the callback is dropping itself.)
    if (state->running_id == id_ && state->running_thread != std::this_thread::get_id()) {
        state->callback_done.wait(lock, [&] { return state->running_id != id_; });
    }
    id_ = 0;
}

CancelToken CancelToken::child() const {
    CancelToken child;
    // The child's state owns its registration with the parent, so a dropped
    // child leaves nothing behind in a long-lived parent.
    std::weak_ptr<State> weak_child = child.state_;
    auto registration = std::make_shared<Registration>(on_cancel([weak_child] {
        if (auto state = weak_child.lock()) CancelToken(std::move(state)).cancel();
    }));
    std::lock_guard lock(child.state_->mutex);
    child.state_->parent_link = std::move(registration);
    return child;
}

}  // namespace zolmi::core
