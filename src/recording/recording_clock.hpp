#pragma once

// The pause-aware clock of one recording, shared by the encoder pump, the
// audio lanes, the state ticker, the health sampler and the cursor tracker.
// It measures recorded time with pauses removed and tells whether an instant
// fell into a pause; it also carries the microphone's mute flag and level.
// It holds no start instant of its own: callers pass the recording's.
//
// Locks: the open pause and the pause spans have a lock each; pausing and
// resuming take the pause lock, then the span lock; the active elapsed time
// is read under the pause lock, so a resume never shows half done. Everything
// else is a single atomic value read without a lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.hpp"

namespace zolmi::recording {

using core::Instant;

// Where "now" comes from, for callers that keep their own time.
using NowSource = std::function<Instant()>;

struct PauseSpan {
    Instant start;
    std::optional<Instant> end;  // open while absent
};

class RecordingClock {
public:
    // `time` must outlive the clock; tests hand in one they move by hand.
    explicit RecordingClock(const core::Clock& time = core::Clock::system());
    explicit RecordingClock(NowSource now);

    RecordingClock(const RecordingClock&) = delete;
    RecordingClock& operator=(const RecordingClock&) = delete;

    // Opens a pause unless one is open; sets the paused flag in every case.
    void pause_recording_clock();
    // Closes the open pause (and, with `close_span`, the last span) and adds it
    // to the paused totals; clears the paused flag in every case.
    void resume_recording_clock(bool close_span);

    // Microseconds since `start` without the paused time; stands still during a pause.
    std::uint64_t active_elapsed_us(Instant start) const;
    // Whether `t` falls into a pause span (start included, end excluded).
    bool is_paused_at(Instant t) const;
    // Time spent in pauses before `t`.
    std::chrono::nanoseconds paused_time_until(Instant t) const;
    // Recorded time between `origin` and `t`: the pauses in between removed.
    std::chrono::nanoseconds active_time_between(Instant origin, Instant t) const;

    std::vector<PauseSpan> pause_spans() const;
    std::uint64_t paused_total_a_us() const { return paused_total_a_us_.load(); }
    std::uint64_t paused_total_b_us() const { return paused_total_b_us_.load(); }
    bool paused() const { return paused_.load(); }

    // The microphone fields: mute flag (read by the pump before each chunk),
    // the largest level x 1000 since the state ticker last took it, and
    // whether any chunk reached the input level.
    std::atomic<bool>& mic_muted() { return mic_muted_; }
    std::atomic<std::uint32_t>& mic_level_milli() { return mic_level_milli_; }
    std::atomic<bool>& input_detected() { return input_detected_; }

    Instant now() const { return now_(); }

    // The instant the stop took effect; the first call sets it. Media
    // recorded from then on is not part of the recording.
    void end_recording_at(Instant t);
    std::optional<Instant> recording_end() const;
    // Whether media recorded at `t` is left out: in a pause, or from the
    // stop's instant on.
    bool leaves_out(Instant t) const;

private:
    NowSource now_;

    mutable std::mutex span_mutex_;
    std::vector<PauseSpan> spans_;

    mutable std::mutex pause_mutex_;
    std::optional<Instant> open_pause_;

    static constexpr std::int64_t kNoEnd = std::numeric_limits<std::int64_t>::max();
    std::atomic<std::int64_t> end_ns_{kNoEnd};  // since the steady clock's epoch
    std::atomic<std::uint64_t> paused_total_a_us_{0};
    std::atomic<std::uint64_t> paused_total_b_us_{0};
    std::atomic<std::uint32_t> mic_level_milli_{0};
    std::atomic<bool> paused_{false};
    std::atomic<bool> mic_muted_{false};
    std::atomic<bool> input_detected_{false};
};

}  // namespace zolmi::recording
