#pragma once

// The recorder's commands take effect in the order they arrived.
//
// Start, stop, cancel, pause and resume come by several roads (the front
// end, the tray, the hotkeys) and run on different threads, so without help
// a cancel written right after a start could act before the start did, and
// find nothing. Each one takes a number where it is delivered
// (`arrive`, `arrive_start`), in arrival order, and then:
//
//   stop, cancel, pause, resume   wait until every earlier one of them has
//                                 taken effect (`wait_for_earlier`), act, and
//                                 say so (`took_effect`, or dropping the
//                                 arrival) as soon as the recorder shows it;
//                                 what follows (a stop's upload, a cancel's
//                                 clean-up) runs on without holding anyone;
//   start                         waits the same way before its busy check,
//                                 but holds nobody up while it prepares: a
//                                 cancel that arrives after it reaches it
//                                 through its token instead, and the start
//                                 then answers as a cancelled countdown.
//
// A cancel that arrived before a start never reaches that start. Waits are
// bounded: an arrival that never says it took effect holds the others for at
// most `kEarlierLimit`, after which they go on (and it is logged).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/cancel.hpp"

namespace zolmi::recording {

class RecorderCommandOrder {
    struct State;

public:
    static constexpr std::chrono::seconds kEarlierLimit{20};

    // One command's place in the order. Move-only; dropping it counts as
    // having taken effect (and ends a start's registration).
    class Arrival {
    public:
        Arrival() = default;
        Arrival(Arrival&& other) noexcept;
        Arrival& operator=(Arrival&& other) noexcept;
        Arrival(const Arrival&) = delete;
        Arrival& operator=(const Arrival&) = delete;
        ~Arrival() { release(); }

        std::uint64_t number() const { return number_; }
        // Waits (at most kEarlierLimit) until every stop, cancel, pause and
        // resume that arrived before this one has taken effect.
        void wait_for_earlier() const;
        // This one's effect is in place: later ones may go.
        void took_effect();
        // A start only: fired by a cancel that arrived after it. A token that
        // never fires for other commands and for an empty arrival.
        const core::CancelToken& cancelled() const { return cancelled_; }

    private:
        friend class RecorderCommandOrder;
        void release();
        std::shared_ptr<State> state_;
        std::uint64_t number_ = 0;
        bool start_ = false;
        core::CancelToken cancelled_;
    };

    RecorderCommandOrder();

    // On the delivering thread, in arrival order.
    Arrival arrive();
    Arrival arrive_start();

    // A cancel's reach: fires the token of every start still running that
    // arrived before `number`.
    void cancel_starts_before(std::uint64_t number) const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zolmi::recording
