#pragma once

// Holding back a thread of this process for a while, as a busy machine does:
// the thread stops wherever it is (a lock it holds stays held) and goes on
// afterwards as if it had not been scheduled. Lets tests reproduce a stalled
// capture or pump without any hook in the code that runs on those threads.
//
// The held thread is found by its name (as `core::spawn_thread` sets it) and
// interrupted by a signal whose handler sleeps; nothing else in the process
// uses that signal.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/error.hpp"

namespace zolmi::platform {

// The longest hold one call may ask for.
inline constexpr std::chrono::milliseconds kMaxThreadHold{60000};

// Stops every thread of this process named `name` for `duration`, returning
// at once (the threads sleep in their own time). The number of threads held,
// 0 when none has that name. Fails for a duration outside 1 ms ..
// `kMaxThreadHold` or when the signal cannot be set up.
core::Result<std::size_t> hold_threads_named(std::string_view name, std::chrono::milliseconds duration);

}  // namespace zolmi::platform
