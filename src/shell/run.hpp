#pragma once

// The program's start-up: crash reporting, logging, the diagnostic switches,
// the minidump reporter, the configuration, the registered state objects,
// the plug-ins, the handlers, the application context and the event loop.
//
// Switches of the stand-in for the Windows desktop (other arguments are
// launch arguments, such as links):
//   --bridge=stdio          JSON lines on standard input and output (logs go to standard error)
//   --desktop=<file.json>   the simulated desktop's scenario (default: the built-in one)

#include <memory>
#include <vector>

#include "platform/framework/app.hpp"

namespace zolmi {

// The plug-ins `run` registers, in their order: single instance (a second
// launch hands its arguments to this one and ends), shell open, deep link,
// dialog, settings store, clipboard, notification, updater, process, web-view
// scale, global shortcut.
std::vector<std::shared_ptr<platform::framework::Plugin>> startup_plugins();

// Never returns: the process ends through the event loop, an exit or an abort.
// `commands` is the command dispatcher installed as the framework's handler.
[[noreturn]] void run(int argc, char** argv, platform::framework::InvokeHandler commands);

}  // namespace zolmi
