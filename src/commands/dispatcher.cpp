#include "commands/dispatcher.hpp"

#include <algorithm>
#include <utility>

#include "commands/catalogue.hpp"
#include "core/runtime.hpp"

namespace zolmi::commands {

namespace {

void hand_over(const CommandEntry& entry, fw::Invoke& call) {
    switch (entry.kind) {
        case CommandKind::Synchronous:
        case CommandKind::Inline:
            entry.handler(call);
            return;
        case CommandKind::Asynchronous:
            // Detached: the task owns the call and answers it when its body
            // ends. A job the runtime cannot run drops the call, whose answer
            // slot then rejects it, so the call is still answered once.
            core::spawn([task = entry.task, moved = std::move(call)]() mutable { task(std::move(moved)); });
            return;
        case CommandKind::AsynchronousWithoutArguments: {
            // Payload, web view and app reference stay behind with the call
            // and are released when the bridge drops it.
            fw::Responder answer = std::move(call.responder());
            core::spawn([task = entry.answer_task, answer = std::move(answer)]() mutable { task(std::move(answer)); });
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
