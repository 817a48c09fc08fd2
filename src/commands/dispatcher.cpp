#include "commands/dispatcher.hpp"

#include <algorithm>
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

void hand_over(const CommandEntry& entry, fw::Invoke& call) {
    // A repeated key in the payload is refused by the first argument a body
    // reads (commands/arguments.cpp): a command that reads none ignores it.
    switch (entry.kind) {
        case CommandKind::Synchronous:
        case CommandKind::Inline:
            guarded(entry.name, [&] { entry.handler(call); }, [&](std::string text) { call.reject(text); });
            return;
        case CommandKind::Asynchronous: {
            // Detached, on the command pool (which grows, so a slow body
            // never delays another command). The task owns the call and
            // answers it when its body ends. A job the runtime cannot run
            // drops the call, whose answer slot then rejects it, so the call
            // is still answered once. A body that throws has dropped the call
            // as well: its slot rejects it ("returned no answer").
            guarded(
                entry.name,
                [&] {
                    core::spawn_command([task = entry.task, name = entry.name, moved = std::move(call)]() mutable {
                        guarded(name, [&] { task(std::move(moved)); }, [](const std::string&) {});
                    });
                },
                [](const std::string&) {});
            return;
        }
        case CommandKind::AsynchronousWithoutArguments: {
            // Payload, web view and app reference stay behind with the call
            // and are released when the bridge drops it.
            guarded(
                entry.name,
                [&] {
                    fw::Responder answer = std::move(call.responder());
                    core::spawn_command([task = entry.answer_task, name = entry.name, app = call.app(),
                                         answer = std::move(answer)]() mutable {
                        guarded(name, [&] { task(std::move(app), std::move(answer)); }, [](const std::string&) {});
                    });
                },
                [](const std::string&) {});
            return;
        }
        case CommandKind::RecorderStart:
        case CommandKind::RecorderControl: {
            // Numbered here, on the delivering thread. A job the runtime
            // cannot run drops its arrival, which then counts as in effect.
            guarded(
                entry.name,
                [&] {
                    auto arrival = arrive(entry, call);
                    auto job = [task = entry.recorder_task, name = entry.name, arrival = std::move(arrival),
                                moved = std::move(call)]() mutable {
                        guarded(name, [&] { task(std::move(moved), std::move(arrival)); }, [](const std::string&) {});
                    };
                    if (entry.kind == CommandKind::RecorderStart) {
                        core::spawn_command(std::move(job));
                    } else {
                        core::spawn_control(std::move(job));
                    }
                },
                [](const std::string&) {});
            return;
        }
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
