#include "recording/recording_controller.hpp"

#include <utility>

#include "core/log.hpp"
#include "recording/recording_errors.hpp"
#include "recording/source_highlight.hpp"

namespace zolmi::recording {

namespace {

constexpr std::string_view kRecordingControllerLogTarget = "zolmi_desktop_lib::recording";

}  // namespace

RecordingController::RecordingController(std::string service_origin)
    : service_origin_(std::make_shared<const std::string>(std::move(service_origin))),
      state_(std::make_shared<Locked<RecordingStateDto>>()),
      session_(std::make_shared<Locked<std::optional<ActiveRecording>>>()),
      last_share_link_(std::make_shared<Locked<std::optional<ShareLink>>>()),
      studio_record_(std::make_shared<Locked<std::optional<StudioRecordingDto>>>()),
      upload_control_(std::make_shared<Locked<std::shared_ptr<UploadControl>>>()),
      start_gate_(std::make_shared<core::Semaphore>(1)) {}

RecordingController new_recording_controller(std::string service_origin) {
    return RecordingController(std::move(service_origin));
}

void RecordingController::set_recording_phase(const RecorderHost& host, RecordingPhase phase,
                                              std::optional<std::string> recording_id) const {
    RecordingStateDto copy = state_->with([&](RecordingStateDto& state) {
        state.phase = phase;
        if (recording_id) state.recording_id = std::move(recording_id);
        if (phase == RecordingPhase::Idle) {
            state.recording_id.reset();
            state.elapsed_ms.reset();
            state.bytes_written.reset();
            state.mic_level.reset();
            state.mic_silence_warning.reset();
            state.mic_muted = false;
            state.mic_active = false;
        }
        return state;
    });
    if (phase == RecordingPhase::Idle) {
        host.dismiss_webcam_bubble();
        host.stop_cursor_trail();
        clear_source_highlight(host);
    }
    // The front end catches up with the next change; a failed emit never changes the phase.
    (void)host.emit("recording-state-changed", to_json(copy));
}

RecordingStateDto RecordingController::snapshot_recording_state() const { return state_->copy(); }

namespace {

core::Result<std::shared_ptr<RecordingClock>> session_clock(const Locked<std::optional<ActiveRecording>>& session,
                                                            std::string_view missing_text) {
    auto clock = session.with([](const std::optional<ActiveRecording>& active) {
        return active ? active->clock : nullptr;
    });
    if (!clock) return core::fail(std::string(missing_text));
    return clock;
}

}  // namespace

bool RecordingController::move_phase(const RecorderHost& host, RecordingPhase from, RecordingPhase to) const {
    // Neither phase is idle, so there is nothing to clear and no overlay to put away.
    std::optional<RecordingStateDto> copy = state_->with([&](RecordingStateDto& state) -> std::optional<RecordingStateDto> {
        if (state.phase != from) return std::nullopt;
        state.phase = to;
        return state;
    });
    if (!copy) return false;
    (void)host.emit("recording-state-changed", to_json(*copy));
    return true;
}

core::Status RecordingController::pause_active_recording(const RecorderHost& host) const {
    if (state_->with([](const RecordingStateDto& s) { return s.phase; }) != RecordingPhase::Recording) {
        return core::fail("not recording");
    }
    auto clock = session_clock(*session_, "internal: no active recording");
    if (!clock) return std::unexpected(std::move(clock.error()));
    (*clock)->pause_recording_clock();
    // A stop or cancel may have moved the phase on since the check; it wins.
    if (!move_phase(host, RecordingPhase::Recording, RecordingPhase::Paused)) return core::fail("not recording");
    core::log::info(kRecordingControllerLogTarget, "recording paused");
    return {};
}

core::Status RecordingController::resume_active_recording(const RecorderHost& host) const {
    if (state_->with([](const RecordingStateDto& s) { return s.phase; }) != RecordingPhase::Paused) {
        return core::fail("not paused");
    }
    auto clock = session_clock(*session_, "internal: no active recording");
    if (!clock) return std::unexpected(std::move(clock.error()));
    (*clock)->resume_recording_clock(true);
    if (!move_phase(host, RecordingPhase::Paused, RecordingPhase::Recording)) return core::fail("not paused");
    core::log::info(kRecordingControllerLogTarget, "recording resumed");
    return {};
}

core::Status RecordingController::set_active_mic_muted(bool muted) const {
    auto clock = session_->with([](const std::optional<ActiveRecording>& active) {
        return active ? active->clock : nullptr;
    });
    if (!clock) {
        // Recognised like the stop's and cancel's "no recording in progress".
        return std::unexpected(core::Error::with_cause("no active recording", NoRecordingInProgress{}));
    }
    clock->mic_muted().store(muted);
    core::log::info(kRecordingControllerLogTarget, "mic mute toggled", {{"requested", muted}, {"stored", clock->mic_muted().load()}});
    return {};
}

std::optional<ShareLink> RecordingController::get_last_share_link() const { return last_share_link_->copy(); }

void RecordingController::set_last_share_link(ShareLink link) const { last_share_link_->replace(std::move(link)); }

std::optional<std::string> RecordingController::active_recording_id() const {
    return session_->with([](const std::optional<ActiveRecording>& active) -> std::optional<std::string> {
        if (!active) return std::nullopt;
        return active->recording_id;
    });
}

bool RecordingController::has_active_upload() const {
    return upload_control_->with([](const std::shared_ptr<UploadControl>& control) { return control != nullptr; });
}

std::optional<ActiveRecordingWebcamState> RecordingController::active_recording_webcam_state() const {
    return session_->with([](const std::optional<ActiveRecording>& active) -> std::optional<ActiveRecordingWebcamState> {
        if (!active) return std::nullopt;
        ActiveRecordingWebcamState out{active->webcam, active->mode, std::nullopt};
        if (active->screen_geometry) out.recorded_rect = active->screen_geometry->recorded;
        return out;
    });
}

bool RecordingController::active_recording_webcam_flag() const {
    return session_->with([](const std::optional<ActiveRecording>& active) {
        return active ? active->camera_excluded : false;
    });
}

}  // namespace zolmi::recording
