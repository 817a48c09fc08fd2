#pragma once

// The live microphone meter shown while the user sets up a recording. Each
// monitor opens the microphone on a "mic-monitor" thread and emits
// "mic-monitor-level" (0..1) at most every 50 ms. One monitor is current at
// a time; a replaced or stopped one is retired and releases the microphone
// shortly after. Generations keep a late stop from ending a newer monitor.
// The start of a recording takes every monitor and waits (at most 7.5 s)
// until they have released the microphone before it opens it itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/sync.hpp"
#include "platform/audio/audio_host.hpp"
#include "recording/recorder_host.hpp"

namespace zolmi::recording {

// The longest the start of a recording waits for monitors to let go.
inline constexpr std::chrono::nanoseconds kMicMonitorReleaseWait = std::chrono::milliseconds(7500);
// The shortest time between two level events of one monitor.
inline constexpr std::chrono::milliseconds kMicMonitorLevelInterval{50};

// Completes (or closes) once the monitor's thread has released the microphone.
using MicMonitorRelease = core::OneshotReceiver<void>;

struct MicMonitorEntry {
    core::WatchSender<bool> stop;  // true asks the monitor to end
    std::uint64_t generation = 0;
    MicMonitorRelease release;
};

// The slot of monitors. Its lock is held only for its own short steps.
class MicMonitorSlot {
public:
    // Starts a monitor for the device (none: the default input) on `host`
    // and makes it current; returns its generation (also when its thread
    // could not be started).
    std::uint64_t start(std::shared_ptr<const RecorderHost> app, std::optional<std::string> device_id,
                        std::shared_ptr<platform::audio::AudioHost> host);
    // Retires the current monitor when its generation is this one.
    void stop(std::uint64_t generation);
    // Retires the current monitor, whatever its generation.
    void retire_current();
    // Retires the current monitor and takes every retired one out.
    std::vector<MicMonitorRelease> take();

private:
    void stop_if(std::optional<std::uint64_t> generation);
    void retire_locked(MicMonitorEntry entry);

    std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::optional<MicMonitorEntry> current_;
    std::vector<MicMonitorEntry> retired_;
};

// The process's slot.
MicMonitorSlot& mic_monitor_slot();

// The commands' operations on the process's slot and audio host.
std::uint64_t start_mic_monitor(std::shared_ptr<const RecorderHost> app, std::optional<std::string> device_id);
void stop_mic_monitor(std::uint64_t generation);
void retire_current_mic_monitor();
std::vector<MicMonitorRelease> take_mic_monitors();

// Waits until every monitor has released the microphone, at most 7.5 s in
// all; on time-out logs a warning and returns.
void wait_for_mic_monitors(std::vector<MicMonitorRelease> releases, const core::Clock& clock = core::Clock::system());

}  // namespace zolmi::recording
