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
template <class Body, class Failed>
void guarded(std::string_view command, Body&& body, Failed&& failed) {
    try {
        body();
    } catch (const std::exception& e) {
        log_throw(command, e.what());
        failed(fmt::format("Command {} failed: {}", command, e.what()));
    } catch (...) {
        log_throw(command, "unknown exception");
        failed(fmt::format("Command {} failed", command));
    }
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
            // Detached: the task owns the call and answers it when its body
            // ends. A job the runtime cannot run drops the call, whose answer
            // slot then rejects it, so the call is still answered once. A
            // body that throws has dropped the call as well: its slot
            // rejects it ("returned no answer").
            core::spawn([task = entry.task, name = entry.name, moved = std::move(call)]() mutable {
                guarded(name, [&] { task(std::move(moved)); }, [](const std::string&) {});
            });
            return;
        }
        case CommandKind::AsynchronousWithoutArguments: {
            // Payload, web view and app reference stay behind with the call
            // and are released when the bridge drops it.
            fw::Responder answer = std::move(call.responder());
            core::spawn([task = entry.answer_task, name = entry.name, app = call.app(), answer = std::move(answer)]() mutable {
                guarded(name, [&] { task(std::move(app), std::move(answer)); }, [](const std::string&) {});
            });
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
