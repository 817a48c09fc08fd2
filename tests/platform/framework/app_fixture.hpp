#pragma once

// Runs an application's event loop on a thread of its own (which becomes the
// main thread) so the test thread plays "another thread".

#include <future>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

#include "platform/framework/app.hpp"

namespace zolmi::platform::framework::test {

class LoopThread {
public:
    explicit LoopThread(App app, RunEventHandler handler = {})
        : app_(std::move(app)), handle_(app_.handle()) {
        auto started = std::make_shared<std::promise<void>>();
        auto ready = started->get_future();
        thread_ = std::thread([this, started, handler = std::move(handler)] {
            main_id_ = std::this_thread::get_id();
            bool signalled = false;
            code_ = app_.run([&, started, handler](AppHandle& app, RunEvent& event) {
                if (event.kind() == RunEvent::Kind::Ready && !signalled) {
                    signalled = true;
                    started->set_value();
                }
                if (handler) handler(app, event);
            });
            if (!signalled) started->set_value();
        });
        ready.wait();
    }
    ~LoopThread() { stop(); }

    AppHandle& handle() { return handle_; }
    std::thread::id main_id() const { return main_id_; }
    // Asks for exit code 0 and waits for the loop to end.
    int stop() {
        if (thread_.joinable()) {
            handle_.exit(0);
            thread_.join();
        }
        return code_;
    }
    int join() {
        if (thread_.joinable()) thread_.join();
        return code_;
    }

private:
    App app_;
    AppHandle handle_;
    std::thread thread_;
    std::thread::id main_id_;
    int code_ = -1;
};

// Waits for a condition with a generous limit (no fixed sleeps).
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// What a bridge writes, read while its reader thread writes it.
class SharedOutput : public std::streambuf {
public:
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) xsputn(reinterpret_cast<const char*>(&c), 1);
        return c;
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        std::lock_guard lock(mutex_);
        text_.append(data, static_cast<std::size_t>(size));
        return size;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

inline Context test_context() {
    Context context;
    context.identifier = "com.zolmi.desktopapp";
    context.package = {"Zolmi", "1.1.82", "zolmi-desktop", "test"};
    return context;
}

}  // namespace zolmi::platform::framework::test
