/*
 * Runs microphone level meters on their own threads and keeps track of each until it has let go of
 * the input. Starting one makes its entry current and retires the entry before it; the thread then
 * turns audio chunks into level events until its stop signal or its audio ends. The entry holds
 * the stop sender and the release receiver, the thread the opposite ends, so neither needs the
 * slot's lock to reach the other. A caller that needs the microphone takes all entries first, then
 * waits on their releases.
 */
#include "recording/mic_monitor.hpp"

#include <utility>

#include <fmt/chrono.h>

#include "capture/audio_capture.hpp"
#include "core/log.hpp"
#include "core/select.hpp"
#include "core/thread.hpp"
#include "recording/audio_lanes.hpp"

namespace zolmi::recording {

namespace {

constexpr std::string_view kLog = "zolmi_desktop_lib::mic_monitor";

void emit_level(const RecorderHost& app, float level) {
    // A failed emit only costs one meter update.
    (void)app.emit("mic-monitor-level", nlohmann::ordered_json(level));
}

// Emits the level of a chunk at most every 50 ms until the stop signal says
// so, the stop sender goes or the microphone's channel ends.
void run_mic_monitor_loop(core::Receiver<capture::AudioChunk>& chunks, core::WatchReceiver<bool>& stop,
                          const RecorderHost& app, const core::Clock& clock) {
    // Dating the last emission one full interval back lets the first chunk through at once.
    core::Instant last_emission = clock.now() - kMicMonitorLevelInterval;
    for (;;) {
        if (stop.borrow()) return;
        const std::size_t branch = core::select_unbiased({&stop, &chunks});
        if (branch == 0) {
            if (!stop.changed()) return;  // the stop sender is gone
            continue;
        }
        // Being woken does not guarantee a chunk: an empty channel goes round again, and only a
        // closed one ends the loop.
        auto chunk = chunks.try_recv();
        if (!chunk) {
            if (chunk.error() == core::RecvError::closed) return;
            continue;
        }
        const core::Instant now = clock.now();
        // Chunks inside the interval are dropped, not merged: with emissions at 0 and 50 ms, a
        // peak in a chunk taken at 30 ms never shows.
        if (now - last_emission >= kMicMonitorLevelInterval) {
            emit_level(app, peak_to_meter_level(chunk->samples));
            last_emission = now;
        }
    }
}

void run_mic_monitor_thread(std::shared_ptr<const RecorderHost> app, std::optional<std::string> device_id,
                            core::WatchReceiver<bool> stop, core::OneshotSender<void> release,
                            std::shared_ptr<platform::audio::AudioHost> host) {
    {
        auto capture = capture::start_mic_capture(*host, device_id);
        if (!capture) {
            core::log::warn(kLog, "mic monitor could not open the input: " + capture.error().chain());
            return;  // `release` goes as the thread ends
        }
        // Returns with the capture still open, whichever way the loop ended; the input is closed
        // next, and a final zero keeps the meter from freezing at its last level.
        run_mic_monitor_loop(capture->chunks, stop, *app, host->clock());
        capture::stop_mic_capture(std::move(*capture));
        emit_level(*app, 0.0f);
    }
    // Last: the start of a recording may open the microphone once this completes.
    (void)release.send();
}

}  // namespace

// The caller must hold mutex_. Entries whose release is ready are dropped here, so repeated starts
// do not pile up finished monitors; the new one stays listed until a later call or take().
void MicMonitorSlot::retire_locked(MicMonitorEntry entry) {
    entry.stop.send(true);
    std::erase_if(retired_, [](const MicMonitorEntry& old) { return old.release.is_ready(); });
    retired_.push_back(std::move(entry));
}

// No generation matches whatever is current. With monitor 2 current, a late stop for 1 changes
// nothing.
void MicMonitorSlot::stop_if(std::optional<std::uint64_t> generation) {
    std::lock_guard lock(mutex_);
    if (!current_) return;
    if (generation && current_->generation != *generation) return;
    MicMonitorEntry entry = std::move(*current_);
    // Moving out of an optional leaves it engaged, so without the reset a hollow entry would still
    // count as current.
    current_.reset();
    retire_locked(std::move(entry));
}

std::uint64_t MicMonitorSlot::start(std::shared_ptr<const RecorderHost> app, std::optional<std::string> device_id,
                                    std::shared_ptr<platform::audio::AudioHost> host) {
    auto [stop_tx, stop_rx] = core::Watch<bool>::make(false);
    auto [release_tx, release_rx] = core::Oneshot<void>::make();

    std::uint64_t generation = 0;
    {
        // The entry becomes current before its thread exists, so a take() in between already finds
        // it and can ask it to stop.
        std::lock_guard lock(mutex_);
        generation = ++generation_;
        std::optional<MicMonitorEntry> replaced = std::move(current_);
        current_ = MicMonitorEntry{std::move(stop_tx), generation, std::move(release_rx)};
        if (replaced) retire_locked(std::move(*replaced));
    }

    auto spawned = core::spawn_thread(
        {.name = "mic-monitor"},
        [app = std::move(app), device_id = std::move(device_id), stop = std::move(stop_rx),
         release = std::move(release_tx), host = std::move(host)]() mutable {
            run_mic_monitor_thread(std::move(app), std::move(device_id), std::move(stop), std::move(release),
                                   std::move(host));
        });
    if (!spawned) {
        core::log::warn(kLog, fmt::format("mic monitor thread failed to spawn: {}", spawned.error().to_string()));
        // Goes by generation because another start may have replaced this entry since the lock was
        // let go.
        stop_if(generation);
    }
    // The thread runs detached; its release signal tells when it is done.
    return generation;
}

void MicMonitorSlot::stop(std::uint64_t generation) { stop_if(generation); }

void MicMonitorSlot::retire_current() { stop_if(std::nullopt); }

std::vector<MicMonitorRelease> MicMonitorSlot::take() {
    std::vector<MicMonitorEntry> taken;
    {
        std::lock_guard lock(mutex_);
        if (current_) {
            MicMonitorEntry entry = std::move(*current_);
            current_.reset();
            retire_locked(std::move(entry));
        }
        // Swapping under the same lock hands each entry to one caller only; the slot forgets them,
        // so that caller alone can wait for them.
        taken.swap(retired_);
    }
    std::vector<MicMonitorRelease> releases;
    releases.reserve(taken.size());
    for (auto& entry : taken) releases.push_back(std::move(entry.release));
    return releases;  // the stop senders go with `taken`, which also ends any monitor still running
}

MicMonitorSlot& mic_monitor_slot() {
    static MicMonitorSlot slot;
    return slot;
}

std::uint64_t start_mic_monitor(std::shared_ptr<const RecorderHost> app, std::optional<std::string> device_id) {
    return mic_monitor_slot().start(std::move(app), std::move(device_id), platform::audio::system_host());
}

void stop_mic_monitor(std::uint64_t generation) { mic_monitor_slot().stop(generation); }

void retire_current_mic_monitor() { mic_monitor_slot().retire_current(); }

std::vector<MicMonitorRelease> take_mic_monitors() { return mic_monitor_slot().take(); }

void wait_for_mic_monitors(std::vector<MicMonitorRelease> releases, const core::Clock& clock) {
    const core::Instant deadline = clock.now() + kMicMonitorReleaseWait;
    for (auto& release : releases) {
        const core::Instant now = clock.now();
        // All monitors share one deadline: if the first takes 5 s, the second has 2.5 s left. Past
        // the deadline the wait is zero rather than negative.
        const auto left = deadline > now ? deadline - now : std::chrono::nanoseconds(0);
        auto released = release.recv_for(left, clock);
        // Only a time-out counts as failure; a closed channel means the thread ended without
        // sending, as when the input could not be opened.
        if (!released && released.error() == core::RecvError::timed_out) {
            core::log::warn(kLog, "mic monitor did not release the input within 7.5s");
            return;
        }
    }
}

}  // namespace zolmi::recording
