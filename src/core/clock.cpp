/*
 * Backs Clock::system() with one shared clock that holds no state of its own; wait() sleeps on the
 * condition variable of the waiter it is given.
 */
#include "core/clock.hpp"

namespace zolmi::core {
namespace {

class SystemClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    SystemTime wall_now() const override { return std::chrono::system_clock::now(); }

    void wait(const std::shared_ptr<detail::Waiter>& waiter,
              std::optional<Instant> deadline) const override {
        // wake() sets the flag under this same mutex, so a wake that lands before the wait starts
        // still ends it.
        std::unique_lock lock(waiter->mutex);
        if (deadline) {
            waiter->cv.wait_until(lock, *deadline, [&] { return waiter->woken; });
        } else {
            waiter->cv.wait(lock, [&] { return waiter->woken; });
        }
        waiter->woken = false;
    }
};

}  // namespace

const Clock& Clock::system() {
    // Never destroyed: detached threads may still read it during exit.
    static const SystemClock* clock = new SystemClock();
    return *clock;
}

}  // namespace zolmi::core
