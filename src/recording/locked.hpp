#pragma once

// A value behind its own lock. The lock is held only while the callable
// runs: copy or swap what you need inside, act outside.

#include <mutex>
#include <utility>

namespace zolmi::recording {

template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

    T copy() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void replace(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

    // For checks that the lock is free (tests of the no-lock-across-emit rule).
    bool is_locked() const {
        if (!mutex_.try_lock()) return true;
        mutex_.unlock();
        return false;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace zolmi::recording
