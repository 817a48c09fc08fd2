#pragma once

// The main thread's task queue: FIFO, runs on the thread that called run(),
// refuses new tasks once closed. Tasks dropped unrun are destroyed outside the
// lock, so whatever they hold (promises of waiting callers) is released.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/error.hpp"

namespace zolmi::platform::framework::detail {

class MainLoop {
public:
    MainLoop() : main_thread_(std::this_thread::get_id()) {}

    void set_main_thread(std::thread::id id) { main_thread_.store(id); }
    bool is_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

    core::Status post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return core::fail("the event loop is not running any more");
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
        return {};
    }

    // Runs tasks in order until stop() is called by one of them.
    void run() {
        while (true) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
                if (stopping_) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
    }

    // Refuses further tasks and drops the pending ones.
    void close() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            stopping_ = true;
            dropped.swap(tasks_);
        }
        wake_.notify_all();
        dropped.clear();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    bool closed_ = false;
    std::atomic<std::thread::id> main_thread_;
};

}  // namespace zolmi::platform::framework::detail
