#pragma once

// A value computed on the main thread and handed back to a waiting thread,
// with a bounded wait: the closure is queued on the event loop and the caller
// gives up after `limit`. A closure that runs after the caller gave up still
// runs; its value is dropped.
//
//     auto next = exchange_with_main_thread<HoverState>(app, [state](const AppHandle& a) { return tick(a, state); });
//     if (!next && next.error().kind == ExchangeFailure::timed_out) ...

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/channel.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::platform::framework {

enum class ExchangeFailure {
    dispatch_failed,  // the event loop would not take the closure
    timed_out,        // no value within the limit
    closed,           // the closure was dropped without a value (the loop is going away)
};

struct ExchangeError {
    ExchangeFailure kind = ExchangeFailure::closed;
    std::string text;
};

template <class T>
std::expected<T, ExchangeError> exchange_with_main_thread(const AppHandle& app,
                                                          std::function<T(const AppHandle&)> work,
                                                          std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    auto [tx, rx] = core::Channel<T>::bounded(1);
    auto sender = std::make_shared<decltype(tx)>(std::move(tx));
    auto queued = app.run_on_main_thread([app, sender, work = std::move(work)]() mutable {
        (void)sender->try_send(work(app));
        sender.reset();
    });
    if (!queued) {
        return std::unexpected(ExchangeError{ExchangeFailure::dispatch_failed, queued.error().to_string()});
    }
    // Only the queued closure holds the sender now: when the loop drops it
    // unrun, the channel closes and the wait ends at once.
    sender.reset();
    auto reply = rx.recv_for(limit);
    if (reply) return std::move(*reply);
    if (reply.error() == core::RecvError::timed_out) {
        return std::unexpected(ExchangeError{ExchangeFailure::timed_out, "timed out waiting on channel"});
    }
    return std::unexpected(ExchangeError{ExchangeFailure::closed, "channel is empty and sending half is closed"});
}

}  // namespace zolmi::platform::framework
