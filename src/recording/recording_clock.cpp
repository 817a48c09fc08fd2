/*
 * Measures a recording's time with its pauses cut out, keeping two records of them side by side.
 * An open pause start and running microsecond totals give the live elapsed time, while a list of
 * pause spans answers questions about past instants and ranges. Pausing and resuming update both
 * records, taking the pause lock before the span lock, and the span queries take the span lock
 * alone. The end instant is a separate atomic that is set once and then combined with the spans to
 * decide what is left out.
 */
#include "recording/recording_clock.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace zolmi::recording {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Microseconds of a non-negative span; a negative span counts as 0.
std::uint64_t whole_us(nanoseconds span) {
    // The check comes before the cast to unsigned, where a negative count would turn into a huge
    // number. Parts of a microsecond are dropped, so 1999 ns gives 1.
    if (span.count() <= 0) return 0;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(span).count());
}

nanoseconds non_negative(nanoseconds span) { return span.count() < 0 ? nanoseconds(0) : span; }

}  // namespace

RecordingClock::RecordingClock(const core::Clock& time) : now_([&time] { return time.now(); }) {}

RecordingClock::RecordingClock(NowSource now) : now_(std::move(now)) {}

void RecordingClock::pause_recording_clock() {
    {
        std::lock_guard pause_lock(pause_mutex_);
        // A second pause while one is open keeps the first start and adds no span, so the overlap
        // is not counted twice.
        if (!open_pause_) {
            Instant now = now_();
            open_pause_ = now;
            std::lock_guard span_lock(span_mutex_);
            spans_.push_back(PauseSpan{now, std::nullopt});
        }
    }
    paused_.store(true);
}

void RecordingClock::resume_recording_clock(bool close_span) {
    {
        std::lock_guard pause_lock(pause_mutex_);
        if (auto started = std::exchange(open_pause_, std::nullopt)) {
            Instant now = now_();
            // Without `close_span` the last span has no end, so `is_paused_at` stays true for
            // every instant from that pause's start on, although the totals below already include
            // the pause.
            if (close_span) {
                std::lock_guard span_lock(span_mutex_);
                if (!spans_.empty() && !spans_.back().end) spans_.back().end = now;
            }
            std::uint64_t paused_us = whole_us(now - *started);
            paused_total_a_us_.fetch_add(paused_us);
            paused_total_b_us_.fetch_add(paused_us);
        }
    }
    paused_.store(false);
}

std::uint64_t RecordingClock::active_elapsed_us(Instant start) const {
    // The reading, the paused total and the open pause are taken together
    // under the pause lock: a resume moves the open pause into the total
    // under the same lock, so the pause is counted exactly once.
    std::lock_guard pause_lock(pause_mutex_);
    const Instant now = now_();
    const std::uint64_t elapsed = whole_us(now - start);
    std::uint64_t paused = paused_total_a_us_.load();
    if (open_pause_) {
        const std::uint64_t open = whole_us(now - *open_pause_);
        // The sum stops at the largest value instead of wrapping round to a small one, which would
        // make the elapsed time jump up.
        paused = open > std::numeric_limits<std::uint64_t>::max() - paused ? std::numeric_limits<std::uint64_t>::max()
                                                                           : paused + open;
    }
    return paused > elapsed ? 0 : elapsed - paused;
}

bool RecordingClock::is_paused_at(Instant t) const {
    std::lock_guard span_lock(span_mutex_);
    return std::any_of(spans_.begin(), spans_.end(), [t](const PauseSpan& span) {
        return span.start <= t && (!span.end || t < *span.end);
    });
}

nanoseconds RecordingClock::paused_time_until(Instant t) const {
    std::lock_guard span_lock(span_mutex_);
    nanoseconds total{0};
    for (const auto& span : spans_) {
        // Spans are appended as pauses begin, so once one starts after `t` the later ones are not
        // looked at.
        if (span.start > t) break;
        Instant end = span.end ? std::min(*span.end, t) : t;
        total += non_negative(end - span.start);
    }
    return total;
}

nanoseconds RecordingClock::active_time_between(Instant origin, Instant t) const {
    nanoseconds span = non_negative(t - origin);
    // With pauses 10 to 12 s and 20 s to open, asking from 11 to 25 s gives 7 - 1 = 6 s paused out
    // of 14, so 8 s recorded.
    nanoseconds paused = non_negative(paused_time_until(t) - paused_time_until(origin));
    return paused > span ? nanoseconds(0) : span - paused;
}

std::vector<PauseSpan> RecordingClock::pause_spans() const {
    std::lock_guard span_lock(span_mutex_);
    return spans_;
}

void RecordingClock::end_recording_at(Instant t) {
    std::int64_t none = kNoEnd;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // The exchange succeeds only while the sentinel is stored, so of two threads racing here one
    // sets the end and the other changes nothing.
    end_ns_.compare_exchange_strong(none, ns);
}

std::optional<Instant> RecordingClock::recording_end() const {
    const std::int64_t ns = end_ns_.load();
    if (ns == kNoEnd) return std::nullopt;
    return Instant(std::chrono::duration_cast<Instant::duration>(std::chrono::nanoseconds(ns)));
}

bool RecordingClock::leaves_out(Instant t) const {
    const auto end = recording_end();
    return (end && t >= *end) || is_paused_at(t);
}

}  // namespace zolmi::recording
