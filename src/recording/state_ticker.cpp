/*
 * Runs the loop that refreshes a recording's live figures and decides when a microphone deserves a
 * warning. Each pass reads the phase, takes its measurements without holding the state lock, feeds
 * them to the silence detector, then checks the phase again under the lock before writing and
 * emitting. The level and chunk counters are shared with other threads and zeroed as they are
 * read, so one tick sees only what came since the last. The detector and the displayed level live
 * on the loop's own stack, and other threads see only the snapshot it publishes.
 */
#include "recording/state_ticker.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "core/thread.hpp"
#include "core/timer.hpp"
#include "recording/recording_helpers.hpp"
#include "recording/recording_state.hpp"

namespace zolmi::recording {

namespace {

constexpr std::uint64_t kWarnAfterMs = 5000;
constexpr std::uint64_t kLongestTickMs = 500;
constexpr float kSignalThreshold = 1e-6f;

std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

enum class TickPhase { Measure, Skip, End };

// Countdown skips the tick but keeps the loop alive; a phase not listed here ends the ticker.
TickPhase classify(RecordingPhase phase) {
    switch (phase) {
        case RecordingPhase::Recording:
        case RecordingPhase::Paused: return TickPhase::Measure;
        case RecordingPhase::Countdown: return TickPhase::Skip;
        default: return TickPhase::End;
    }
}

}  // namespace

std::string_view mic_warning_text(MicWarningKind kind) {
    switch (kind) {
        case MicWarningKind::Quiet:
            return "No microphone input detected. Check that your mic is not muted and is allowed in Settings > "
                   "Privacy & security > Microphone, or choose another input.";
        case MicWarningKind::NoData:
            return "No microphone input detected. Your mic stopped sending audio. Check that it is connected, or "
                   "choose another input.";
        case MicWarningKind::None: break;
    }
    return {};
}

MicWarningKind MicSilenceDetector::step(const SilenceTick& tick) {
    // A late tick counts for at most 500 ms, so a 3000 ms stall cannot use up most of the 5000 ms
    // limit; a warning needs at least ten counted ticks.
    const std::uint64_t a = std::min(tick.elapsed_ms, kLongestTickMs);
    // Sound clears the warning in force, but `warned` and `raised_kind` stay, so no second warning
    // follows and the snapshot still tells which one was raised.
    if (tick.peak > kSignalThreshold) {
        signal_seen = true;
        ever_heard = true;
        quiet_ms = 0;
        no_data_ms = 0;
        current = MicWarningKind::None;
        return MicWarningKind::None;
    }
    // Paused or muted time restarts both timers, while a warning already showing stays.
    if (!tick.counting) {
        quiet_ms = 0;
        no_data_ms = 0;
        return current;
    }
    if (tick.device_chunks == 0) {
        no_data_ms = saturating_add_u64(no_data_ms, a);
        quiet_ms = 0;
        counted_ms = saturating_add_u64(counted_ms, a);
        if (no_data_ms >= kWarnAfterMs && current == MicWarningKind::None && !warned) {
            current = raised_kind = MicWarningKind::NoData;
            warned = true;
            return MicWarningKind::NoData;
        }
        return current;
    }
    no_data_ms = 0;
    // Chunks arriving again end a no-data warning; a quiet one holds until real signal comes.
    if (current == MicWarningKind::NoData) current = MicWarningKind::None;
    // The device delivered but the pump handled nothing yet, so there is no peak to judge:
    // `quiet_ms` neither grows nor resets.
    if (tick.pump_chunks == 0) return current;
    // Once the microphone has been heard, later silence is taken as a pause in speech and never
    // raises the quiet warning.
    if (ever_heard) {
        quiet_ms = 0;
        return current;
    }
    quiet_ms = saturating_add_u64(quiet_ms, a);
    counted_ms = saturating_add_u64(counted_ms, a);
    if (quiet_ms >= kWarnAfterMs && current == MicWarningKind::None && !warned) {
        current = raised_kind = MicWarningKind::Quiet;
        warned = true;
        return MicWarningKind::Quiet;
    }
    return current;
}

float next_displayed_mic_level(float previous, float level) {
    // From 1.0 with no input the meter shows 0.65, then about 0.42, and reaches 0 on the eleventh
    // tick.
    float shown = previous < level ? level : 0.65f * previous;
    return shown < 0.01f ? 0.0f : shown;
}

void run_state_ticker(StateTickerInputs in) {
    core::Interval interval(kStateTickPeriod, core::Interval::FirstTick::at_once, *in.tick_clock);
    std::uint64_t previous_elapsed = 0;
    float displayed_level = 0.0f;
    bool previous_muted = in.clock->mic_muted().load();
    MicSilenceDetector detector;

    for (;;) {
        if (!interval.tick(in.cancel)) return;

        const RecordingPhase phase = in.controller.state().with([](const RecordingStateDto& s) { return s.phase; });
        const TickPhase what = classify(phase);
        if (what == TickPhase::End) return;
        if (what == TickPhase::Skip) continue;

        const std::uint64_t elapsed = in.clock->active_elapsed_us(in.started_at) / 1000;
        // Guards the unsigned subtraction: an elapsed time that did not advance gives 0 instead of
        // wrapping.
        const std::uint64_t delta = elapsed > previous_elapsed ? elapsed - previous_elapsed : 0;
        previous_elapsed = elapsed;

        if (in.mic_started) {
            const float level = static_cast<float>(in.clock->mic_level_milli().exchange(0)) / 1000.0f;
            displayed_level = next_displayed_mic_level(displayed_level, level);
        }

        const bool muted = in.clock->mic_muted().load();
        std::optional<std::string> warning;

        if (in.mic_started) {
            SilenceTick tick;
            tick.elapsed_ms = delta;
            // The counters are drained even on ticks that do not count, so chunks from a pause or
            // mute are not credited to a later tick.
            tick.pump_chunks = in.mic_activity ? in.mic_activity->chunks.exchange(0) : 0;
            tick.peak = in.mic_activity ? in.mic_activity->take_peak() : 0.0f;
            tick.device_chunks = in.device_chunk_counter ? in.device_chunk_counter->exchange(0) : 0;
            // `previous_muted` also excludes the first tick after unmuting, since part of its span
            // was still muted.
            tick.counting = phase == RecordingPhase::Recording && !in.clock->paused() && !muted && !previous_muted &&
                            in.mic_activity && in.mic_activity->started.load();
            const MicWarningKind kind = detector.step(tick);
            if (kind != MicWarningKind::None) warning = std::string(mic_warning_text(kind));
            if (in.silence) in.silence->replace(detector.shared_state());
        }
        previous_muted = muted;

        const std::uint64_t bytes = file_size_or_zero(in.output_path);

        std::uint64_t number = 0;
        // A stop or cancel may have moved the phase since the check above:
        // the figures are written and sent only while it still measures, so
        // no tick repeats "stopping" after the one the stop sent.
        const std::optional<RecordingStateDto> snapshot =
            in.controller.state().with([&](RecordingStateDto& s) -> std::optional<RecordingStateDto> {
            if (classify(s.phase) != TickPhase::Measure) return std::nullopt;
            s.elapsed_ms = elapsed;
            s.bytes_written = bytes;
            s.mic_level = in.mic_started ? std::optional<float>(displayed_level) : std::nullopt;
            s.mic_muted = muted;
            s.mic_active = in.mic_started;
            s.mic_silence_warning = in.mic_start_warning ? in.mic_start_warning : warning;
            // Numbered under the same lock as the write, so the number belongs to exactly this
            // copy even though it is emitted after the lock is released.
            number = in.controller.next_state_number();
            return s;
        });
        if (!snapshot) continue;

        // A failed emit is dropped: the next tick sends a complete copy
        // again. A phase change that overtook this copy has gone out already.
        if (in.app) (void)in.controller.emit_tick(*in.app, *snapshot, number);
    }
}

core::Result<core::Task<void>> spawn_state_ticker(StateTickerInputs inputs) {
    // The inputs move into the thread, but `tick_clock` is a plain pointer: its clock must outlive
    // the ticker.
    return core::spawn_thread({.name = "zolmi-ticker"},
                              [inputs = std::move(inputs)]() mutable { run_state_ticker(std::move(inputs)); });
}

}  // namespace zolmi::recording
