#pragma once

// The command table: every command the front end can call, with its kind and
// what serves it. A command that is not here does not exist ("Command {} not
// found"). Matching is exact over the whole name: no prefix, alias, trimming
// or case folding.
//
// Adding a command: write its handler (synchronous, reading its parameters
// with commands/arguments.hpp and answering with commands/answers.hpp) or its
// task, and add one row to the table in catalogue.cpp:
//
//     synchronous("get_recording_settings", handle_get_recording_settings),
//     asynchronous("stop_recording", stop_recording_task),
//     asynchronous_without_arguments("list_capture_sources", list_capture_sources_task),

#include <span>
#include <string_view>

#include "commands/dispatcher.hpp"

namespace zolmi::commands {

std::span<const CommandEntry> command_catalogue();

// The entry with exactly this name, or null.
const CommandEntry* find_command(std::string_view name);

// Inline steps of `ping`: answers "pong" without reading the payload.
void ping(fw::Invoke& call);

}  // namespace zolmi::commands
