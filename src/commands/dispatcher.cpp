#include "commands/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "commands/catalogue.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace zolmi::commands {

namespace {

constexpr std::string_view kLogTarget = "zolmi_desktop_lib::commands";

void log_throw(std::string_view command, const char* what) {
    core::log::error(kLogTarget, "command body threw", {{"command", command}, {"error", what}});
}

// Runs a body; anything it throws is logged and becomes the rejection
// `failed` gives (a call the body already answered or handed on stays as it
// is).
//
// An allocation failure is such a throw: the command fails, the program runs
// on. Logging and the rejection text allocate too, so a failure while
// reporting falls back to a fixed text rather than escaping.
template <class Body, class Failed>
void guarded(std::string_view command, Body&& body, Failed&& failed) {
    try {
        body();
        return;
    } catch (const std::exception& e) {
        try {
            log_throw(command, e.what());
            failed(fmt::format("Command {} failed: {}", command, e.what()));
            return;
        } catch (...) {
        }
    } catch (...) {
        try {
            log_throw(command, "unknown exception");
            failed(fmt::format("Command {} failed", command));
            return;
        } catch (...) {
        }
    }
    try {
        failed("Command failed: out of memory");
    } catch (...) {
        // Nothing left to answer with; the call's slot rejects it when dropped.
    }
}

// The call's place among the recorder's commands; an empty one (no ordering)
// in an application that registered no order.
recording::RecorderCommandOrder::Arrival arrive(const CommandEntry& entry, const fw::Invoke& call) {
    auto order = call.app().try_state<recording::RecorderCommandOrder>();
    if (!order) return {};
    return entry.kind == CommandKind::RecorderStart ? order->arrive_start() : order->arrive();
}

void deliver(fw::Responder& slot, fw::InvokeResponse response) {
    switch (response.kind) {
        case fw::InvokeResponse::Kind::Json: slot.resolve(std::move(response.value)); return;
        case fw::InvokeResponse::Kind::Raw: slot.resolve_raw(std::move(response.bytes)); return;
        case fw::InvokeResponse::Kind::Rejected: slot.reject(std::move(response.value)); return;
        case fw::InvokeResponse::Kind::Streamed: slot.resolve_streamed(std::move(response.streamed)); return;
    }
}

// The answer slot an asynchronous body receives. A body that throws drops its
// call while the throw unwinds, and the dropped slot rejects it at once: the
// caller (a test, or a quit that follows) could act on that rejection before
// the throw is logged, and the log line could come from a thread that
// outlives the program. So an answer given on the body's thread while an
// exception unwinds is held until the body has ended and its throw is logged;
// every other answer passes at once.
class AnswerRelay {
public:
    static std::pair<std::shared_ptr<AnswerRelay>, fw::Responder> wrap(std::string_view command, fw::Responder out) {
        auto relay = std::make_shared<AnswerRelay>();
        // A streamed answer passes through as it is: the caller pulls it.
        const bool takes_streams = out.takes_streams();
        relay->out_.emplace(std::move(out));
        fw::Responder inner(std::string(command), [relay](fw::InvokeResponse response) {
            std::unique_lock lock(relay->mutex_);
            if (relay->body_running_ && std::this_thread::get_id() == relay->body_thread_ &&
                std::uncaught_exceptions() > relay->unwinding_before_) {
                relay->held_ = std::move(response);
                return;
            }
            if (!relay->out_) return;
            fw::Responder out = std::move(*relay->out_);
            relay->out_.reset();
            lock.unlock();
            deliver(out, std::move(response));
        }, takes_streams);
        return {std::move(relay), std::move(inner)};
    }

    // Called on the thread that runs the body, just before it.
    void body_starts() {
        std::lock_guard lock(mutex_);
        body_thread_ = std::this_thread::get_id();
        unwinding_before_ = std::uncaught_exceptions();
        body_running_ = true;
    }

    // Called once the body has ended and what it threw is logged.
    void body_ended() {
        std::unique_lock lock(mutex_);
        body_running_ = false;
        if (!held_) return;
        fw::InvokeResponse response = std::move(*held_);
        held_.reset();
        fw::Responder out = std::move(*out_);
        out_.reset();
        lock.unlock();
        try {
            deliver(out, std::move(response));
        } catch (...) {
            // Out of memory: the dropped slot still rejects the call.
        }
    }

private:
    std::mutex mutex_;
    std::optional<fw::Responder> out_;
    std::optional<fw::InvokeResponse> held_;
    std::thread::id body_thread_;
    int unwinding_before_ = 0;
    bool body_running_ = false;
};

enum class Lane { Command, Control };

// Runs a command's body detached, with its answer slot relayed (AnswerRelay):
// `slot` is replaced by the relayed one before `make_body` builds the body,
// so a body that takes the call or its slot answers through the relay. A job
// the runtime cannot run drops the body, whose slot then rejects the call, so
// the call is still answered once.
template <class MakeBody>
void spawn_relayed(std::string_view name, fw::Responder& slot, Lane lane, MakeBody&& make_body) {
    guarded(
        name,
        [&] {
            auto [relay, inner] = AnswerRelay::wrap(name, std::move(slot));
            slot = std::move(inner);
            auto job = [name, relay = std::move(relay), body = make_body()]() mutable {
                relay->body_starts();
                guarded(name, body, [](const std::string&) {});
                relay->body_ended();
            };
            if (lane == Lane::Control) {
                core::spawn_control(std::move(job));
            } else {
                core::spawn_command(std::move(job));
            }
        },
        [](const std::string&) {});
}

void hand_over(const CommandEntry& entry, fw::Invoke& call) {
    // A repeated key in the payload is refused by the first argument a body
    // reads (commands/arguments.cpp): a command that reads none ignores it.
    switch (entry.kind) {
        case CommandKind::Synchronous:
        case CommandKind::Inline:
            guarded(entry.name, [&] { entry.handler(call); }, [&](std::string text) { call.reject(text); });
            return;
        case CommandKind::Asynchronous:
            // Detached, on the command pool (which grows, so a slow body
            // never delays another command). The task owns the call and
            // answers it when its body ends. A body that throws has dropped
            // the call: its slot rejects it ("returned no answer") once the
            // throw is logged.
            spawn_relayed(entry.name, call.responder(), Lane::Command, [&] {
                return [task = entry.task, moved = std::move(call)]() mutable { task(std::move(moved)); };
            });
            return;
        case CommandKind::AsynchronousWithoutArguments:
            // Payload, web view and app reference stay behind with the call
            // and are released when the bridge drops it.
            spawn_relayed(entry.name, call.responder(), Lane::Command, [&] {
                return [task = entry.answer_task, app = call.app(), answer = std::move(call.responder())]() mutable {
                    task(std::move(app), std::move(answer));
                };
            });
            return;
        case CommandKind::RecorderStart:
        case CommandKind::RecorderControl:
            // Numbered here, on the delivering thread. A job the runtime
            // cannot run drops its arrival, which then counts as in effect.
            spawn_relayed(entry.name, call.responder(),
                          entry.kind == CommandKind::RecorderStart ? Lane::Command : Lane::Control, [&] {
                              auto arrival = arrive(entry, call);
                              return [task = entry.recorder_task, arrival = std::move(arrival),
                                      moved = std::move(call)]() mutable { task(std::move(moved), std::move(arrival)); };
                          });
            return;
    }
}

}  // namespace

bool dispatch(std::span<const CommandEntry> table, fw::Invoke& call) {
    const std::string& name = call.command();
    auto it = std::find_if(table.begin(), table.end(), [&](const CommandEntry& entry) { return entry.name == name; });
    if (it == table.end()) return false;
    hand_over(*it, call);
    return true;
}

bool invoke_handler(fw::Invoke& call) {
    const CommandEntry* entry = find_command(call.command());
    if (entry == nullptr) return false;
    hand_over(*entry, call);
    return true;
}

}  // namespace zolmi::commands
