#include "recording/cancel_recording.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "capture/audio_capture.hpp"
#include "core/log.hpp"
#include "core/timer.hpp"
#include "service/telemetry_code.hpp"

namespace zolmi::recording {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCancelRecordingLogTarget = "zolmi_desktop_lib::recording";

std::string_view cancel_stage(RecordingPhase phase) {
    switch (phase) {
        case RecordingPhase::Countdown: return "countdown";
        case RecordingPhase::Recording:
        case RecordingPhase::Paused: return "recording";
        default: return "upload";
    }
}

}  // namespace

void delete_cancelled_recording_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    if (!std::filesystem::remove(path, ec) && ec) {
        core::log::warn(kCancelRecordingLogTarget, fmt::format("failed to delete cancelled recording {}: {}", path.string(),
                                                core::io_error(ec.value()).chain()));
    }
}

void discard_recording_parts(const RecordingServices& services, ActiveRecording active) {
    if (services.end_agent_bridge_session) services.end_agent_bridge_session(active.recording_id);
    if (active.cursor_tracker && active.cursor_tracker->stop) (void)active.cursor_tracker->stop();
    // The ticker (and the detached health sampler) end at once.
    active.periodic_cancel.cancel();
    if (active.state_ticker.valid()) (void)active.state_ticker.join();
    if (active.stop_action) std::exchange(active.stop_action, nullptr)();
    if (active.mic) capture::stop_mic_capture(std::move(*std::exchange(active.mic, std::nullopt)));
    if (active.loopback) capture::stop_loopback_capture(std::move(*std::exchange(active.loopback, std::nullopt)));
    active.pump_stop.send();
    if (active.encoder_pump.valid()) (void)active.encoder_pump.join();
    if (active.upload) {
        if (active.upload->abort) {
            auto aborting = active.upload->abort();
            if (aborting.valid()) (void)aborting.join();
        }
        active.upload.reset();
    }
}

core::Status trash_cancelled_local_recording(const RecordingServices& services, const std::filesystem::path& folder,
                                             const core::Clock& clock) {
    if (services.cancel_local_processing) services.cancel_local_processing();
    while (services.local_processing_busy && services.local_processing_busy()) core::sleep_for(200ms, clock);
    if (!services.run_local_op) return core::fail("local recordings are not available in this build");
    // Here rather than on the blocking pool: a crowd of stalled jobs there
    // would hold the cancel (and a cancel's thread may wait).
    core::json::Value request = {{"op", "trash"}, {"directory", folder.string()}};
    try {
        auto trashed = services.run_local_op(request);
        if (!trashed) return core::fail(std::move(trashed.error()));
    } catch (const std::exception& e) {
        return core::fail(std::string("local trash operation failed: ") + e.what());
    }
    return {};
}

core::Status cancel_active_recording(std::shared_ptr<const RecorderHost> host, const RecordingServices& services,
                                     const RecordingController& controller, const core::Clock& clock,
                                     const std::function<void()>& took_effect) {
    // 1.
    const RecordingStateDto snapshot = controller.state().copy();
    // A stop or another cancel that owns the recording finishes it; ending
    // it here would leave that one to write its phases over whatever comes next.
    if (snapshot.phase == RecordingPhase::Stopping) return core::fail(already_stopping_error());
    // A countdown of this recording ends at once (its start then answers the cancel).
    if (snapshot.recording_id) controller.cancel_countdown(snapshot.recording_id);

    // 2.
    const bool had_upload = controller.upload_control_slot().with([](std::shared_ptr<UploadControl>& slot) {
        auto control = std::exchange(slot, nullptr);
        if (control) control->abort();
        return control != nullptr;
    });

    // 3. Taking the session marks the phase stopping until the teardown ends.
    std::optional<ActiveRecording> active = controller.take_session_for_ending(*host, false);
    if (took_effect) took_effect();

    // 4.
    if ((active && active->mode != RecordingMode::Local) || (!active && had_upload)) {
        if (services.track_event) {
            service::TelemetryEvent event("recording_cancelled");
            event.with_optional_recording_id(snapshot.recording_id)
                .with_stage(std::string(cancel_stage(snapshot.phase)))
                .with_reason_code_str("user_discarded");
            if (snapshot.elapsed_ms) event.with_elapsed_ms(*snapshot.elapsed_ms);
            services.track_event(std::move(event));
        }
    }

    // 5. Only the state this cancel saw goes idle: a newer recording is left
    // alone, and a stop that took the recording meanwhile finishes it.
    if (!active) {
        bool stopping = false;
        controller.set_recording_phase_if(*host, RecordingPhase::Idle, [&](const RecordingStateDto& state) {
            if (state.recording_id != snapshot.recording_id) return false;
            stopping = state.phase == RecordingPhase::Stopping;
            return !stopping;
        });
        if (stopping) return core::fail(already_stopping_error());
        return {};
    }

    // 6.
    const RecordingMode mode = active->mode;
    const std::string recording_id = active->recording_id;
    const std::filesystem::path output_path = active->output_path;
    if (mode == RecordingMode::Local && services.cancel_local_processing) services.cancel_local_processing();
    discard_recording_parts(services, std::move(*active));
    // A write that failed while the pump finished the file (a full disk)
    // ended a recording the user threw away: no later stop answers for it.
    (void)controller.take_recording_outcome(recording_id);

    // 7.
    if (mode == RecordingMode::Local) {
        auto trashed = trash_cancelled_local_recording(services, output_path.parent_path(), clock);
        controller.set_recording_phase_if_owned(*host, RecordingPhase::Idle, recording_id);
        return trashed;
    }

    // 8.
    delete_cancelled_recording_file(output_path);
    controller.set_recording_phase_if_owned(*host, RecordingPhase::Idle, recording_id);
    return {};
}

}  // namespace zolmi::recording
