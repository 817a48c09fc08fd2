#pragma once

// Waiting on several sources at once. Receivers, oneshot receivers, watch
// receivers, tasks, intervals and deadlines are `Selectable`: a thread can
// block until the first of them is ready, then take from that one without
// blocking.
//
//     // The encoder pump's round: the stop signal first, then sound, then video.
//     for (;;) {
//         const std::size_t branch = core::select({&stop_rx, mic_rx ? &*mic_rx : nullptr,
//                                                   sys_rx ? &*sys_rx : nullptr, &video_rx});
//         if (branch == 0) break;
//         ...
//     }
//
// `select` is biased: every call checks the sources in the order given and
// reports the first ready one, so an earlier source always wins over a later
// one that is ready at the same time. `select_unbiased` starts at a random
// source instead, for loops that must not prefer either side.
//
// Time-driven sources (Interval, Deadline) in one select must share a clock:
// the select sleeps on the clock of the first of them.
//
// "Ready" means a take would not block: a value is waiting or the source has
// ended (a closed channel is ready, and its take reports the end). With a
// single consumer per source the readiness holds until that consumer takes.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.hpp"
#include "core/clock.hpp"

namespace zolmi::core {

namespace detail {

// The waiters parked on one source; guarded by that source's own lock.
class WaiterList {
public:
    void add(const std::shared_ptr<Waiter>& waiter) { waiters_.push_back(waiter); }
    void remove(const std::shared_ptr<Waiter>& waiter) {
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (*it == waiter) {
                waiters_.erase(it);
                return;
            }
        }
    }
    void wake_all() const {
        for (const auto& waiter : waiters_) waiter->wake();
    }

private:
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace detail

class Selectable {
public:
    virtual ~Selectable() = default;

    // True when taking from the source now would not block.
    virtual bool is_ready() const = 0;
    // Parks a waiter that the source wakes whenever it may have become ready,
    // and takes it off again.
    virtual void add_waiter(const std::shared_ptr<detail::Waiter>& waiter) const = 0;
    virtual void remove_waiter(const std::shared_ptr<detail::Waiter>& waiter) const = 0;
    // Time-driven sources (intervals, deadlines) name their clock and the
    // instant at which they become ready; nothing wakes them but that clock.
    virtual const Clock* timer_clock() const { return nullptr; }
    virtual std::optional<Instant> ready_at() const { return std::nullopt; }
};

// How a blocking wait ended.
enum class WaitEnd { ready, cancelled, timed_out };

namespace detail {

// Blocks until `check()` is true, the token fires or `deadline` passes on
// `clock`. `check` runs first, then again after every wake; `sources` are what
// may make it true (null entries are skipped). A ready check wins over a fired
// token or a passed deadline seen at the same time.
template <class Check>
WaitEnd block_on(std::span<const Selectable* const> sources, Check&& check, const CancelToken* token,
                 std::optional<Instant> deadline, const Clock& clock) {
    if (check()) return WaitEnd::ready;
    if (token && token->is_cancelled()) return WaitEnd::cancelled;
    if (deadline && clock.now() >= *deadline) return WaitEnd::timed_out;

    auto waiter = std::make_shared<Waiter>();
    struct Parked {
        std::span<const Selectable* const> sources;
        const std::shared_ptr<Waiter>& waiter;
        std::size_t count = 0;
        ~Parked() {
            for (std::size_t i = 0; i < count; ++i) {
                if (sources[i]) sources[i]->remove_waiter(waiter);
            }
        }
    } parked{sources, waiter};
    for (const Selectable* source : sources) {
        if (source) source->add_waiter(waiter);
        ++parked.count;
    }
    CancelToken::Registration registration;
    if (token) registration = token->on_cancel([waiter] { waiter->wake(); });

    for (;;) {
        if (check()) return WaitEnd::ready;
        if (token && token->is_cancelled()) return WaitEnd::cancelled;
        if (deadline && clock.now() >= *deadline) return WaitEnd::timed_out;
        std::optional<Instant> wake_at = deadline;
        for (const Selectable* source : sources) {
            if (!source) continue;
            if (auto at = source->ready_at(); at && (!wake_at || *at < *wake_at)) wake_at = at;
        }
        clock.wait(waiter, wake_at);
    }
}

// The clock of the first time-driven source, else the system clock.
const Clock& clock_of(std::span<const Selectable* const> sources);

std::optional<std::size_t> select_from(std::span<const Selectable* const> sources, const CancelToken* token,
                                       bool random_start);

}  // namespace detail

// Waits until one of the sources is ready and gives the index of the first
// ready one in the order given. Null entries are never ready (an optional
// branch that is absent). With no source at all it never returns.
std::size_t select(std::initializer_list<const Selectable*> sources);
// The same, or nothing when the token fires first.
std::optional<std::size_t> select(std::initializer_list<const Selectable*> sources, const CancelToken& token);

// As select, but each call starts its search at a random source, so no
// source is preferred when several are ready.
std::size_t select_unbiased(std::initializer_list<const Selectable*> sources);
std::optional<std::size_t> select_unbiased(std::initializer_list<const Selectable*> sources,
                                           const CancelToken& token);

}  // namespace zolmi::core
