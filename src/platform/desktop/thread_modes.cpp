/*
 * Keeps one background flag per thread id and a journal of every request, refused ones included,
 * all behind one mutex so that any thread may ask or look.
 */
#include "platform/desktop/thread_modes.hpp"

#include <pthread.h>

namespace zolmi::platform::desktop {

namespace {

// Gives an empty name on failure, so a request is still journaled.
std::string current_thread_name() {
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

}  // namespace

core::Status ThreadModes::set_current_thread_priority(ThreadPriorityRequest request) {
    std::lock_guard lock(mutex_);
    // A thread seen for the first time gets an entry of false, meaning not in background mode.
    bool& background = background_[std::this_thread::get_id()];
    bool ok = true;
    switch (request) {
        case ThreadPriorityRequest::background_begin:
            ok = !background;
            if (ok) background = true;
            break;
        case ThreadPriorityRequest::background_end:
            ok = background;
            if (ok) background = false;
            break;
        // Always succeeds and leaves the background flag alone.
        case ThreadPriorityRequest::normal:
            break;
    }
    // Journaled before the refusal is returned, so failed calls show up with `ok` false.
    journal_.push_back({current_thread_name(), request, ok});
    if (!ok) {
        return core::fail(request == ThreadPriorityRequest::background_begin
                              ? "The thread is already in background processing mode. (os error 402)"
                              : "The thread is not in background processing mode. (os error 403)");
    }
    return {};
}

bool ThreadModes::current_thread_in_background() const {
    std::lock_guard lock(mutex_);
    // Uses `find`, since a query must not add an entry.
    auto it = background_.find(std::this_thread::get_id());
    return it != background_.end() && it->second;
}

std::vector<ThreadPriorityCall> ThreadModes::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

}  // namespace zolmi::platform::desktop
