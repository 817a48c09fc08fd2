#pragma once

// The program's command handler: the bridge hands it every call whose name
// does not begin with "plugin:". It looks the whole name up, byte for byte,
// in the command table and hands the call to what serves that command:
//
//   synchronous      the handler reads the arguments, runs the body and
//                    answers before it returns, on the delivering thread;
//   asynchronous     the whole call moves into a detached task on the
//                    runtime's workers, which reads, runs and answers;
//   without args     only the answer slot moves into the task;
//   inline           the table's own steps run on the delivering thread;
//   recorder         start, stop, cancel, pause and resume of a recording:
//                    numbered on the delivering thread, so they take effect
//                    in the order they arrived (recording/command_order.hpp);
//                    the start runs as an asynchronous command, the other
//                    four on the runtime's control lane, which nothing else
//                    fills, so they never queue behind other work.
//
// A name not in the table is left untouched and unanswered, and the bridge
// rejects it with "Command {} not found". The dispatcher keeps no state,
// holds no lock and never waits on a task.

#include <span>
#include <string_view>

#include "platform/framework/invoke.hpp"
#include "recording/command_order.hpp"

namespace zolmi::commands {

namespace fw = platform::framework;

enum class CommandKind { Synchronous, Asynchronous, AsynchronousWithoutArguments, Inline, RecorderStart, RecorderControl };

// Synchronous handlers and inline steps: answer before returning.
using CallHandler = void (*)(fw::Invoke& call);
// The task of an asynchronous command: owns the whole call, answers once.
using CallTask = void (*)(fw::Invoke call);
// The task of an asynchronous command without arguments: the answer slot and
// the application handle (which the system supplies, not the caller).
using AnswerTask = void (*)(fw::AppHandle app, fw::Responder answer);
// The task of a recorder command: the whole call and its place in the order.
using RecorderTask = void (*)(fw::Invoke call, recording::RecorderCommandOrder::Arrival arrival);

struct CommandEntry {
    std::string_view name;  // snake_case, unique in the table
    CommandKind kind;
    CallHandler handler = nullptr;    // Synchronous, Inline
    CallTask task = nullptr;          // Asynchronous
    AnswerTask answer_task = nullptr;  // AsynchronousWithoutArguments
    RecorderTask recorder_task = nullptr;  // RecorderStart, RecorderControl
};

constexpr CommandEntry synchronous(std::string_view name, CallHandler handler) {
    return {name, CommandKind::Synchronous, handler, nullptr, nullptr};
}
constexpr CommandEntry asynchronous(std::string_view name, CallTask task) {
    return {name, CommandKind::Asynchronous, nullptr, task, nullptr};
}
constexpr CommandEntry asynchronous_without_arguments(std::string_view name, AnswerTask task) {
    return {name, CommandKind::AsynchronousWithoutArguments, nullptr, nullptr, task};
}
constexpr CommandEntry inline_steps(std::string_view name, CallHandler steps) {
    return {name, CommandKind::Inline, steps, nullptr, nullptr};
}
constexpr CommandEntry recorder_start(std::string_view name, RecorderTask task) {
    return {name, CommandKind::RecorderStart, nullptr, nullptr, nullptr, task};
}
// Stop, cancel, pause and resume.
constexpr CommandEntry recorder_control(std::string_view name, RecorderTask task) {
    return {name, CommandKind::RecorderControl, nullptr, nullptr, nullptr, task};
}

// Hands the call to its entry of `table` and returns true; returns false,
// leaving the call unanswered, when no entry has exactly this name.
bool dispatch(std::span<const CommandEntry> table, fw::Invoke& call);

// `dispatch` over the program's catalogue: install it as the application's
// command handler (`Builder::invoke_handler(commands::invoke_handler)`).
bool invoke_handler(fw::Invoke& call);

}  // namespace zolmi::commands
