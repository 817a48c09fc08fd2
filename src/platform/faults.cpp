#include "platform/faults.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace zolmi::platform {
namespace {

// Holds asked for and not yet begun: which thread, for how long. A slot is
// claimed by the caller (under the mutex) and emptied by the held thread's
// handler, which only reads and writes atomics and sleeps (both
// async-signal-safe).
struct HoldSlot {
    std::atomic<pid_t> tid{0};
    std::atomic<std::int64_t> nanoseconds{0};
};
constexpr std::size_t kHoldSlots = 32;
std::array<HoldSlot, kHoldSlots> g_slots;
std::mutex g_slots_mutex;

int hold_signal() { return SIGRTMIN + 7; }

void on_hold_signal(int) {
    const int saved_errno = errno;
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    std::int64_t total = 0;
    for (auto& slot : g_slots) {
        if (slot.tid.load() != self) continue;
        total += slot.nanoseconds.exchange(0);
        slot.tid.store(0);
    }
    timespec rest{static_cast<time_t>(total / 1000000000), static_cast<long>(total % 1000000000)};
    while (total > 0 && ::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
    errno = saved_errno;
}

core::Status install_handler() {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = on_hold_signal;
        sigemptyset(&action.sa_mask);
        // Interrupted waits go on as if nothing happened.
        action.sa_flags = SA_RESTART;
        result = ::sigaction(hold_signal(), &action, nullptr) == 0 ? 0 : errno;
    });
    if (result != 0) return core::fail(core::io_error(result, "install the thread hold signal"));
    return {};
}

// A thread's name as the system keeps it; empty when it has gone.
std::string thread_name(const std::filesystem::path& task) {
    std::ifstream in(task / "comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

core::Result<std::size_t> hold_threads_named(std::string_view name, std::chrono::milliseconds duration) {
    if (duration < std::chrono::milliseconds(1) || duration > kMaxThreadHold) {
        return core::fail(fmt::format("a hold lasts 1 to {} ms, not {} ms", kMaxThreadHold.count(), duration.count()));
    }
    if (auto installed = install_handler(); !installed) return std::unexpected(installed.error());
    // The system keeps only the first 15 bytes of a name.
    const std::string wanted(name.substr(0, 15));
    const pid_t process = ::getpid();
    const std::int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();

    std::size_t held = 0;
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/self/task", error);
    if (error) return core::fail(core::io_error(error.value(), "list the threads of this process"));
    std::lock_guard lock(g_slots_mutex);
    for (const auto& task : tasks) {
        if (thread_name(task.path()) != wanted) continue;
        pid_t tid = 0;
        try {
            tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        } catch (const std::exception&) {
            continue;
        }
        HoldSlot* free_slot = nullptr;
        for (auto& slot : g_slots) {
            if (slot.tid.load() == 0) {
                free_slot = &slot;
                break;
            }
        }
        if (free_slot == nullptr) return core::fail("too many thread holds at once");
        free_slot->nanoseconds.store(nanoseconds);
        free_slot->tid.store(tid);
        if (::syscall(SYS_tgkill, process, tid, hold_signal()) != 0) {
            // The thread ended meanwhile: nothing to hold.
            free_slot->tid.store(0);
            free_slot->nanoseconds.store(0);
            continue;
        }
        ++held;
    }
    return held;
}

}  // namespace zolmi::platform
