/*
 * Wraps the registered recording controller in the callback bundles that the update install and
 * the recovery of unfinished recordings take. The callbacks hold the controller, and some the
 * recorder host, by value, and they read the recorder's state when they are called, not when the
 * bundle is built. A missing controller is a normal case: it counts as idle, and the bundles then
 * come back partly or wholly unset. Purging goes through a helper that gives the purge a test for
 * recordings still in use.
 */
#include "shell/recorder_gates.hpp"

#include <memory>

#include "recording/purge.hpp"
#include "recording/recorder_host.hpp"
#include "recording/recording_controller.hpp"
#include "recording/share_link.hpp"
#include "recording/start_failure.hpp"
#include "service/artifact_deletion.hpp"
#include "service/telemetry.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;
using recording::RecordingController;
using recording::RecordingPhase;

namespace {

// The recording the recorder is starting, making or uploading: named by the
// state from its countdown on, until the phase is idle again.
bool recording_in_use(const RecordingController& controller, std::string_view recording_id) {
    // The state is asked second because it still names a recording after the controller has
    // stopped holding its session.
    if (controller.active_recording_id() == recording_id) return true;
    const auto state = controller.snapshot_recording_state();
    // Phase and id come from one snapshot, so they belong together; an id left over in the idle
    // state does not count.
    return state.phase != RecordingPhase::Idle && state.recording_id == recording_id;
}

core::Result<std::vector<service::RecoverableRecording>> purge_recordings(
    const std::shared_ptr<RecordingController>& controller, const std::filesystem::path& folder, core::SystemTime now) {
    // Without a controller nothing records.
    auto in_use = [controller](std::string_view id) { return controller && recording_in_use(*controller, id); };
    auto rows = recording::purge_expired_recordings(folder, now, service::delete_recording_artifacts, in_use);
    if (!rows) return core::fail(std::move(rows.error()));
    std::vector<service::RecoverableRecording> out;
    out.reserve(rows->size());
    for (auto& row : *rows) {
        // Filled by position, so the order here must follow the field order of
        // RecoverableRecording. The ids are moved out, which leaves the rows spent.
        out.push_back({std::move(row.recording_id), row.bytes, row.updated_at_ms, row.expires_at_ms});
    }
    return out;
}

}  // namespace

// The answer holds only for the moment of the snapshot; a recording can start right after it.
bool recorder_idle(const fw::AppHandle& app) {
    auto controller = app.try_state<RecordingController>();
    return !controller || controller->snapshot_recording_state().phase == RecordingPhase::Idle;
}

// The start gate is a bare address inside the controller. The two callbacks share ownership of the
// controller, which keeps that address valid as long as they live.
service::RecorderGate update_recorder_gate(const fw::AppHandle& app) {
    service::RecorderGate gate;
    auto controller = app.try_state<RecordingController>();
    if (!controller) return gate;
    gate.start_gate = &controller->start_gate();
    gate.idle = [controller] { return controller->snapshot_recording_state().phase == RecordingPhase::Idle; };
    gate.has_active_upload = [controller] { return controller->has_active_upload(); };
    return gate;
}

// Filled in two stages: purging, artifact deletion and event tracking work without a recorder,
// while the rest is set only when both controller and host are registered.
service::RecoveryRecorder recovery_recorder(const fw::AppHandle& app) {
    service::RecoveryRecorder out;
    auto controller = app.try_state<RecordingController>();
    out.purge = [controller](const std::filesystem::path& folder, core::SystemTime now) {
        return purge_recordings(controller, folder, now);
    };
    out.delete_artifacts = service::delete_recording_artifacts;
    out.track_event = service::event_tracker(app);
    auto host = app.try_state<recording::RecorderHost>();
    // Later callbacks dereference both pointers without a check, so nothing below may be set when
    // either is null.
    if (!controller || !host) return out;
    out.service_origin = controller->service_origin();
    out.start_gate = &controller->start_gate();
    out.phase_idle = [controller] { return controller->snapshot_recording_state().phase == RecordingPhase::Idle; };
    out.holds_active_recording = [controller] {
        return controller->session().with([](const auto& session) { return session.has_value(); });
    };
    out.has_active_upload = [controller] { return controller->has_active_upload(); };
    out.active_recording_id = [controller]() -> std::optional<std::string> {
        if (auto held = controller->active_recording_id()) return held;
        // Once a stop took the session, the state still names the recording until it is idle.
        const auto state = controller->snapshot_recording_state();
        // Idle means no recording, even if the state still carries an id.
        if (state.phase == RecordingPhase::Idle) return std::nullopt;
        return state.recording_id;
    };
    out.begin_upload = [controller, host](const std::string& upload_id, std::uint64_t bytes) {
        controller->set_recording_phase(*host, RecordingPhase::Uploading, upload_id);
        controller->state().with([bytes](auto& state) { state.bytes_written = bytes; });
    };
    // Changes the phase only; the upload control is let go separately by the next callback.
    out.end_upload = [controller, host] { controller->set_recording_phase(*host, RecordingPhase::Idle); };
    out.clear_upload_slot = [controller] { controller->upload_control_slot().replace(nullptr); };
    // Stored before it is announced, so a listener that reacts by asking for the last link finds
    // this one.
    out.share_link_ready = [controller, host](const service::ShareLink& link) {
        controller->set_last_share_link(link);
        recording::announce_share_link(*host, link);
    };
    out.reason_code = [](const core::Error& error, std::string_view fallback) {
        return recording::classify_recording_error(error, fallback).reason_code;
    };
    return out;
}

// The gate is built afresh for each call, so a controller registered since the last one is picked
// up.
core::Status restart_to_apply_update(const fw::AppHandle& app) {
    return service::install_staged_update(app, update_recorder_gate(app));
}

}  // namespace zolmi::shell
