#pragma once

// The recorder's commands take effect in the order they arrived.
//
// Start, stop, cancel, pause and resume come by several roads (the front
// end, the tray, the hotkeys) and run on different threads, so without help
// a cancel written right after a start could act before the start did, and
// find nothing. Each one takes a number where it is delivered
// (`arrive`, `arrive_start`), in arrival order, and then:
//
//   stop, pause, resume   wait until every earlier command has taken effect
//                         (`wait_for_earlier`), act, and say so
//                         (`took_effect`, or dropping the arrival) as soon as
//                         the recorder shows it; what follows (a stop's
//                         upload) runs on without holding anyone;
//   cancel                waits the same way for the earlier stops, cancels,
//                         pauses and resumes, but never for a start
//                         (`wait_for_earlier_except_starts`): it reaches an
//                         earlier start through that start's token instead,
//                         and the start then answers as a cancelled countdown;
//   start                 waits for the earlier stops, cancels, pauses and
//                         resumes before its busy check; it has taken effect
//                         once its countdown shows (a stop then meets the
//                         countdown), or, without a countdown, once it has
//                         answered.
//
// A cancel that arrived before a start never reaches that start. Waits are
// bounded: an arrival that never says it took effect holds the others for at
// most `kEarlierLimit`, after which they go on (and it is logged); a start
// that has not taken effect within the start limit is handed back to the
// waiting command (`StartLeftBehind`), for a stop to end it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/cancel.hpp"

namespace zolmi::recording {

class RecorderCommandOrder {
    struct State;

public:
    static constexpr std::chrono::seconds kEarlierLimit{20};
    // How long a stop, pause or resume waits for an earlier start (a start
    // waits for the first frame and for the upload's initiation).
    static constexpr std::chrono::milliseconds kStartLimit{20000};

    // An earlier start that had not taken effect when the wait for it ended.
    struct StartLeftBehind {
        core::CancelToken cancelled;                // the start's token
        std::optional<std::string> recording_id;    // once its phase shows it
    };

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
        // resume that arrived before this one has taken effect; then, for a
        // stop, pause or resume, (at most the start limit) until every
        // earlier start has. Answers the earlier starts still under way.
        std::vector<StartLeftBehind> wait_for_earlier() const;
        // The same without waiting for any start (a cancel).
        void wait_for_earlier_except_starts() const;
        // This one's effect is in place: later ones may go.
        void took_effect();
        // A start only: the recording it is starting, once the phase shows it.
        void starting_recording(const std::string& recording_id);
        // A start only: fired by a cancel (or a stop that gave up waiting)
        // that arrived after it. A token that never fires for other commands
        // and for an empty arrival.
        const core::CancelToken& cancelled() const { return cancelled_; }

    private:
        friend class RecorderCommandOrder;
        void release();
        std::shared_ptr<State> state_;
        std::uint64_t number_ = 0;
        bool start_ = false;
        core::CancelToken cancelled_;
    };

    RecorderCommandOrder() : RecorderCommandOrder(kStartLimit) {}
    explicit RecorderCommandOrder(std::chrono::milliseconds start_limit);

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
