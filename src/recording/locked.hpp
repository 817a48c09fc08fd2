#pragma once

// A value behind its own lock. The lock is held only while the callable
// runs: copy or swap what you need inside, act outside.

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace zolmi::recording {

template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) with(F&& f) {
        Hold hold(*this);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        Hold hold(*this);
        return std::forward<F>(f)(value_);
    }

    T copy() const {
        Hold hold(*this);
        return value_;
    }

    void replace(T value) {
        Hold hold(*this);
        value_ = std::move(value);
    }

    // Whether the calling thread holds the lock now (checks of the rule that
    // no lock is held across an emit or a call into another part).
    bool held_by_current_thread() const { return owner_.load() == std::this_thread::get_id(); }

private:
    // Takes the lock and notes the holder for held_by_current_thread().
    class Hold {
    public:
        explicit Hold(const Locked& locked) : locked_(locked) {
            locked_.mutex_.lock();
            locked_.owner_.store(std::this_thread::get_id());
        }
        ~Hold() {
            locked_.owner_.store(std::thread::id());
            locked_.mutex_.unlock();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        const Locked& locked_;
    };

    mutable std::mutex mutex_;
    mutable std::atomic<std::thread::id> owner_{};
    T value_{};
};

}  // namespace zolmi::recording
