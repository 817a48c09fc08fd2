#pragma once

// Thread priorities as the system keeps them for the calling thread:
// background processing mode (lowered CPU and I/O priority) entered and left,
// and the plain priority. Every call is journaled with the thread's name so a
// test sees which thread asked for what.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace zolmi::platform::desktop {

enum class ThreadPriorityRequest { background_begin, background_end, normal };

struct ThreadPriorityCall {
    std::string thread_name;  // the calling thread's name as the system keeps it
    ThreadPriorityRequest request = ThreadPriorityRequest::normal;
    bool succeeded = false;
};

class ThreadModes {
public:
    // Fails like the system: entering background mode twice, or leaving it
    // when not in it, is refused.
    core::Status set_current_thread_priority(ThreadPriorityRequest request);
    // Whether the calling thread is in background mode now.
    bool current_thread_in_background() const;
    std::vector<ThreadPriorityCall> journal() const;

private:
    mutable std::mutex mutex_;
    std::map<std::thread::id, bool> background_;
    std::vector<ThreadPriorityCall> journal_;
};

}  // namespace zolmi::platform::desktop
