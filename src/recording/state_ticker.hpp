#pragma once

// The running recording's live fields: every 250 ms the ticker measures the
// recording (elapsed time, file size, microphone level, mute) and the
// microphone silence detector, writes the fields into the controller's state
// and emits "recording-state-changed" with a complete copy.
//
// The silence detector turns a microphone that sends only digital silence,
// or nothing at all, into one warning per recording.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/task.hpp"
#include "recording/locked.hpp"
#include "recording/encoder_pump.hpp"
#include "recording/recorder_host.hpp"
#include "recording/recording_clock.hpp"
#include "recording/recording_controller.hpp"

namespace zolmi::recording {

// The ticker's period.
inline constexpr std::chrono::milliseconds kStateTickPeriod{250};

// Warning kinds as the detector and the registry number them.
enum class MicWarningKind : std::uint8_t { Quiet = 0, NoData = 1, None = 2 };

// The warning sentence of a kind; empty for None.
std::string_view mic_warning_text(MicWarningKind kind);

// One tick's measurements for the detector.
struct SilenceTick {
    std::uint64_t elapsed_ms = 0;     // since the previous tick
    std::uint64_t device_chunks = 0;  // delivered by the device callback since then
    std::uint64_t pump_chunks = 0;    // handled by the pump since then
    float peak = 0.0f;                // loudest sample the pump saw since then
    bool counting = false;            // recording, not paused, not muted or just unmuted, media flowing
};

// What the detector shares with the pump (which reads it once, at the end):
// counted time, raised kind (as its number), warned, signal seen.
using SharedMicSilenceState = Locked<MicSilenceSnapshot>;

struct MicSilenceDetector {
    std::uint64_t quiet_ms = 0;
    std::uint64_t no_data_ms = 0;
    std::uint64_t counted_ms = 0;
    MicWarningKind raised_kind = MicWarningKind::None;
    bool warned = false;
    bool signal_seen = false;
    MicWarningKind current = MicWarningKind::None;
    bool ever_heard = false;

    // Feeds one tick; answers the warning in force after it.
    MicWarningKind step(const SilenceTick& tick);
    MicSilenceSnapshot shared_state() const {
        return {counted_ms, static_cast<std::uint8_t>(raised_kind), warned, signal_seen};
    }
};

// The meter's fall: a louder level shows at once, otherwise the shown level
// keeps 65 % of itself; below 0.01 it shows 0.
float next_displayed_mic_level(float previous, float level);

struct StateTickerInputs {
    std::shared_ptr<const RecorderHost> app;
    RecordingController controller;
    std::filesystem::path output_path;
    std::shared_ptr<RecordingClock> clock;
    Instant started_at{};
    std::shared_ptr<MicActivity> mic_activity;
    std::shared_ptr<SharedMicSilenceState> silence;
    // The microphone capture's own chunk counter, when there is one.
    std::shared_ptr<std::atomic<std::uint64_t>> device_chunk_counter;
    bool mic_started = false;
    // Present only when the microphone failed to start.
    std::optional<std::string> mic_start_warning;
    // Paces the ticks; tests hand in a manual clock.
    const core::Clock* tick_clock = &core::Clock::system();
    // Fired by the end of the recording: the ticker returns at once instead
    // of at its next tick.
    core::CancelToken cancel;
};

// The ticker's loop: returns on the first tick that finds the recording
// outside countdown, recording and paused, or as soon as `cancel` fires.
// Never fails.
void run_state_ticker(StateTickerInputs inputs);
// Runs it on a thread of its own ("zolmi-ticker").
core::Result<core::Task<void>> spawn_state_ticker(StateTickerInputs inputs);

}  // namespace zolmi::recording
