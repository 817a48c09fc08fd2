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
//                         (`wait_for_earlier`, or `park` to wait without a
//                         thread), act, and say so (`took_effect`, or
//                         dropping the arrival) as soon as the recorder shows
//                         it; what follows (a stop's upload) runs on without
//                         holding a later stop, pause or cancel;
//   cancel                overtakes whatever waits for a start: it waits only
//                         for the earlier commands that are not held by an
//                         unfinished start (`wait_for_earlier_cancel`), and
//                         reaches the earlier starts through their tokens
//                         (`cancel_starts_before`). A stop or pause that
//                         waited for a start a cancel reached then acts as
//                         after a cancelled start: it finds nothing;
//   start                 waits until every earlier stop and cancel has
//                         ended its recording (`ends_recording` marks them;
//                         the arrival's end is theirs) and every earlier
//                         pause and resume has taken effect, before its busy
//                         check; it has taken effect once its countdown shows
//                         (a stop then meets the countdown), or, without a
//                         countdown, once it has answered.
//
// A cancel that arrived before a start never reaches that start. Waits are
// bounded: an arrival that never says it took effect holds the others for at
// most `kEarlierLimit`, after which they go on (and it is logged); a start
// that has not taken effect within the start limit is handed back to the
// waiting command (`StartLeftBehind`), for a stop to end it; a start waits
// for an earlier recording's end at most `kEndLimit`, and no longer than its
// own token stays quiet.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
    // How long a start waits for an earlier stop or cancel to end its
    // recording (an instant stop ends once its upload has).
    static constexpr std::chrono::seconds kEndLimit{120};

    // An earlier start that had not taken effect when the wait for it ended.
    struct StartLeftBehind {
        core::CancelToken cancelled;                // the start's token
        std::optional<std::string> recording_id;    // once its phase shows it
    };

    // How the wait of a stop, pause or resume ended.
    struct Earlier {
        // Starts still under way when the start limit ran out.
        std::vector<StartLeftBehind> left_behind;
        // A start this one waited for was reached by a later cancel: its
        // recording is the cancel's, and this command finds nothing.
        bool start_cancelled = false;
    };

    // One command's place in the order. Move-only; dropping it counts as
    // having taken effect (and ends a start's registration, and a stop's or
    // cancel's hold on later starts).
    class Arrival {
    public:
        Arrival() = default;
        Arrival(Arrival&& other) noexcept;
        Arrival& operator=(Arrival&& other) noexcept;
        Arrival(const Arrival&) = delete;
        Arrival& operator=(const Arrival&) = delete;
        ~Arrival() { release(); }

        std::uint64_t number() const { return number_; }
        // A stop or cancel: a later start waits until this arrival has ended,
        // not only until it took effect. Marked before it takes effect.
        void ends_recording();
        // Waits (at most kEarlierLimit) until every stop, cancel, pause and
        // resume that arrived before this one has taken effect; then, for a
        // stop, pause or resume, (at most the start limit) until every
        // earlier start has. For a start, then until every earlier stop and
        // cancel has ended (at most kEndLimit, or until its token fires).
        Earlier wait_for_earlier() const;
        // A cancel's wait: only for the earlier commands no unfinished start holds.
        void wait_for_earlier_cancel() const;
        // `wait_for_earlier` without holding a thread: `then` runs with this
        // arrival and the outcome once the wait is over, on the order's one
        // waiting thread, in arrival order. Quick work only (a pause).
        void park(std::move_only_function<void(Arrival&, Earlier)> then) &&;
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
        std::vector<core::CancelToken> watched_;  // the earlier starts under way at arrival
    };

    RecorderCommandOrder() : RecorderCommandOrder(kStartLimit) {}
    explicit RecorderCommandOrder(std::chrono::milliseconds start_limit);
    ~RecorderCommandOrder();
    RecorderCommandOrder(const RecorderCommandOrder&) = delete;
    RecorderCommandOrder& operator=(const RecorderCommandOrder&) = delete;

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
