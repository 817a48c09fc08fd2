/*
 * Starts detached pthreads that run a given closure under a name and an optional stack size.
 * start_thread hands the closure over in a heap-allocated Start, which thread_entry takes into
 * ownership on the new thread. Nothing here waits for the thread; its result travels through
 * whatever state the closure holds.
 */
#include "core/thread.hpp"

#include <pthread.h>

#include <memory>

#include <fmt/format.h>

namespace zolmi::core {
namespace {

// The system's limit on thread names, without the terminating zero.
constexpr std::size_t name_limit = 15;

struct Start {
    std::string name;
    std::move_only_function<void()> body;
};

void* thread_entry(void* argument) {
    std::unique_ptr<Start> start(static_cast<Start*>(argument));
    if (!start->name.empty()) {
        // A refused name leaves the thread unnamed; the work is the same.
        (void)pthread_setname_np(pthread_self(), start->name.substr(0, name_limit).c_str());
    }
    // The body must not throw; the closure from spawn_thread meets this by calling the noexcept
    // TaskState::run.
    start->body();
    return nullptr;
}

}  // namespace

namespace detail {

Status start_thread(const ThreadOptions& options, std::move_only_function<void()> body) {
    pthread_attr_t attributes;
    if (int rc = pthread_attr_init(&attributes); rc != 0) {
        return fail(io_error(rc, fmt::format("could not start thread {}", options.name)));
    }
    // Destroys the attributes on every return below, including the failing ones.
    struct AttributesGuard {
        pthread_attr_t* attributes;
        ~AttributesGuard() { pthread_attr_destroy(attributes); }
    } guard{&attributes};

    if (options.stack_size != 0) {
        if (int rc = pthread_attr_setstacksize(&attributes, options.stack_size); rc != 0) {
            return fail(io_error(rc, fmt::format("could not start thread {} with a stack of {} bytes", options.name,
                                                 options.stack_size)));
        }
    }
    if (int rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED); rc != 0) {
        return fail(io_error(rc, fmt::format("could not start thread {}", options.name)));
    }
    // Still owned here until the thread exists, so a failed pthread_create frees the name and the
    // closure.
    auto start = std::make_unique<Start>(Start{options.name, std::move(body)});
    pthread_t thread;
    if (int rc = pthread_create(&thread, &attributes, thread_entry, start.get()); rc != 0) {
        return fail(io_error(rc, fmt::format("could not start thread {}", options.name)));
    }
    start.release();  // the thread owns it now
    return {};
}

}  // namespace detail

}  // namespace zolmi::core
