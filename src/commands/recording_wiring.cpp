/*
 * Builds the table of callbacks and pointers through which the recorder reaches the desktop, the
 * capture registries, the service client, local processing, the editor files and the shell. Most
 * callbacks hold a weak application handle and upgrade it when they run, so one that is called
 * after the application has ended fails or does nothing. Starting a streaming upload is the
 * longest path: an environment is built for that upload, the service starts it, and the result is
 * wrapped in a handle whose callbacks share one upload control. The remaining callbacks mostly
 * convert the recorder's types into those of the module they call. The cursor track is the
 * exception: it crosses the recorder as an untyped value and gets its type back only when the
 * sidecars are written.
 */
#include "commands/recording_wiring.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "capture/displays.hpp"
#include "capture/windows.hpp"
#include "commands/studio_editor.hpp"
#include "local/handover.hpp"
#include "local/local_ops.hpp"
#include "local/local_state.hpp"
#include "local/local_store.hpp"
#include "platform/capture/screen_capture.hpp"
#include "projects/cursor_tracker.hpp"
#include "projects/sidecar_writer.hpp"
#include "projects/studio_records.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/plugins/notification.hpp"
#include "recording/encoder_pump.hpp"
#include "recording/intents.hpp"
#include "recording/recorder_host.hpp"
#include "recording/recording_errors.hpp"
#include "recording/start_failure.hpp"
#include "service/auth_state.hpp"
#include "service/telemetry.hpp"
#include "service/update_state.hpp"
#include "service/upload.hpp"
#include "shell/agent_bridge.hpp"
#include "shell/cursor_trail.hpp"
#include "shell/webcam_bubble.hpp"
#include "shell/settings.hpp"
#include "shell/whats_new.hpp"

namespace zolmi::commands {

namespace fw = platform::framework;

namespace {

// The recorder's hold on a streaming upload of the service client.
class ServiceUploadControl final : public recording::UploadControl {
public:
    // Takes a share of the upload, so the control stays usable for as long as the recorder keeps
    // this object, even after the rest of the handle is gone.
    explicit ServiceUploadControl(std::shared_ptr<service::UploadControl> upload) : upload_(std::move(upload)) {}
    // Goes to cancel_upload, not to the abort_upload behind the handle's own abort callback. The
    // two are separate calls and are not interchangeable.
    void abort() override { upload_->cancel_upload(); }

private:
    std::shared_ptr<service::UploadControl> upload_;
};

// Looks the recording up by id on each call, so the upload sees the counters as they stand at that
// moment. An id the registry does not hold gives nullopt, not an entry full of zeros.
std::optional<service::UploadHealthEntry> upload_health_entry(const std::string& recording_id) {
    auto entry = recording::lookup_recording_registry_entry(recording_id);
    if (!entry) return std::nullopt;
    service::UploadHealthEntry out;
    out.source_video_frames = entry->source_video_frames;
    out.last_source_frame_ms = entry->last_source_frame_ms;
    out.include_mic = entry->include_mic;
    out.include_system_audio = entry->include_system_audio;
    out.mic_started = entry->mic_started;
    out.mic_error = entry->mic_error_code;
    out.mic_chunks = entry->mic_chunks;
    out.loopback_chunks = entry->loopback_chunks;
    // The silence record is copied only when the registry has one. Its absence stays
    // distinguishable from a record whose warned flag is false.
    if (entry->mic_silence) {
        service::UploadMicSilence silence;
        silence.warned = entry->mic_silence->warned;
        // Only kinds 0 and 1 are given a reason here. With another kind, or none raised, the
        // reason keeps its default while the counted time and the signal flag are still passed on.
        if (entry->mic_silence->raised_kind == 0) silence.reason = "digital_silence";
        if (entry->mic_silence->raised_kind == 1) silence.reason = "no_chunks";
        silence.silent_ms = entry->mic_silence->counted_ms;
        silence.signal_seen = entry->mic_silence->signal_seen;
        out.mic_silence = silence;
    }
    return out;
}

// The upload's environment in the application, with the recorder's
// registries and its classification of failures.
service::UploadEnv upload_env(const fw::AppHandle& app) {
    // The service's defaults come first and the recorder's callbacks are then set over them. In
    // the opposite order the defaults would replace these callbacks.
    service::UploadEnv env = service::app_upload_env(app);
    env.health_entry = upload_health_entry;
    // The intent is looked up when the upload asks, not when the environment is built. The scope
    // travels as its spelling, so the service needs no knowledge of the recorder's enumeration.
    env.share_intent = [](const std::string& recording_id) -> std::optional<service::UploadShareIntent> {
        auto intent = recording::lookup_recording_intent(recording_id);
        if (!intent) return std::nullopt;
        return service::UploadShareIntent{intent->title, intent->description,
                                          std::string(recording::spelling(intent->share_scope)),
                                          intent->share_domains};
    };
    // The environment moves into the upload, so this callback takes a weak handle and does not
    // keep the application alive through it.
    env.share_setting = [weak = app.downgrade()]() -> std::optional<service::UploadShareSetting> {
        auto setting = recording::load_share_domains();
        if (!setting) {
            // Nothing read the settings yet in this run: the saved scope is
            // read now, which also hands it to the process-wide setting.
            if (auto strong = weak.upgrade()) {
                // The returned settings are only tested for success. The value comes from the
                // second load, after the read has filled the process-wide setting. If the read
                // fails, or the application has ended, the answer is nullopt.
                if (shell::get_recording_settings(*strong)) setting = recording::load_share_domains();
            }
        }
        if (!setting) return std::nullopt;
        return service::UploadShareSetting{std::string(recording::spelling(setting->scope)), setting->domains};
    };
    // The fallback is handed to the recorder's classifier, and only the event name and the reason
    // code of its answer go back to the service.
    env.classify_error = [](const core::Error& error, std::string_view fallback) {
        auto cls = recording::classify_recording_error(error, fallback);
        return service::UploadErrorClass{cls.event_name, cls.reason_code};
    };
    return env;
}

// The control object and the three callbacks each hold a share of the same upload, so it lives
// until the last of them is released, in whatever order the recorder drops them.
recording::UploadHandle recorder_upload_handle(std::shared_ptr<service::UploadControl> upload) {
    recording::UploadHandle handle;
    handle.control = std::make_shared<ServiceUploadControl>(upload);
    handle.finish = [upload] { return upload->finish_upload(); };
    handle.abort = [upload] { return upload->abort_upload(); };
    // Takes a fresh sample of the backlog on each call. A failed upload shows up in the sample's
    // flag, not as an error of this callback.
    handle.status = [upload] {
        auto backlog = upload->upload_backlog();
        return recording::UploadStatusSample{backlog.bytes_uploaded, backlog.backpressure, backlog.failed};
    };
    return handle;
}

}  // namespace

// Fields that depend on a registered state are left at their defaults when that state is absent:
// the capture host, the access token and session callbacks, the out-of-date message and the local
// busy test. Code using the table has to allow for them being unset.
recording::RecordingServices recording_services(const fw::AppHandle& app) {
    recording::RecordingServices out;
    out.desktop = &app.desktop();
    // The application owns these for its whole life, so plain pointers do.
    if (auto host = app.try_state<platform::capture::CaptureHost>()) out.capture_host = host.get();
    out.displays = &capture::DisplayRegistry::process_wide();
    out.windows = &capture::WindowRegistry::process_wide();

    // One weak handle is copied into the callbacks below. A strong one would let a stored table
    // keep the application alive.
    const fw::WeakAppHandle weak = app.downgrade();
    out.app_data_dir = [weak]() -> core::Result<std::filesystem::path> {
        auto strong = weak.upgrade();
        if (!strong) return core::fail("the application has ended");
        return strong->path().app_data_dir();
    };
    out.resource_dir = [weak]() -> core::Result<std::filesystem::path> {
        auto strong = weak.upgrade();
        if (!strong) return core::fail("the application has ended");
        return strong->path().resource_dir();
    };
    out.show_notification = [weak](std::string_view title, std::string_view body) {
        auto strong = weak.upgrade();
        if (!strong) return;
        // A notification that cannot be shown changes nothing for the recording.
        if (auto notifications = strong->try_state<fw::Notifications>()) {
            (void)notifications->show(std::string(title), std::string(body));
        }
    };
    // Reading the token needs only the authentication state, so it works without upgrading the
    // application handle. Clearing the session needs both, and fails once the application has
    // ended.
    if (auto auth = app.try_state<service::AuthState>()) {
        out.current_access_token = [auth] { return service::current_access_token(*auth); };
        out.clear_desktop_session = [auth, weak]() -> core::Status {
            auto strong = weak.upgrade();
            if (!strong) return core::fail("the application has ended");
            return service::clear_desktop_session(*auth, *strong);
        };
    }
    if (auto policy = app.try_state<service::UpdatePolicyState>()) {
        out.out_of_date_message = [policy] { return service::out_of_date_message(*policy); };
    }
    out.track_event = service::event_tracker(app);
    out.start_streaming_upload = [weak](const recording::StreamingUploadRequest& request)
        -> core::Result<recording::UploadHandle> {
        auto strong = weak.upgrade();
        if (!strong) return core::fail("the application has ended");
        service::UploadEnv env = upload_env(*strong);
        // The cancel given with the request has to be in the environment before the next statement
        // moves the environment into the upload.
        env.initiate_cancel = request.cancel;
        auto started = service::start_streaming_upload(std::move(env), request.service_origin,
                                                       request.session_token, request.recording_id,
                                                       request.output_path, request.max_height, request.instant);
        if (!started) return core::fail(std::move(started.error()));
        // The started upload is moved into shared ownership because the handle's callbacks and its
        // control must all act on the same one.
        return recorder_upload_handle(std::make_shared<service::UploadControl>(std::move(*started)));
    };
    // Local recordings.
    out.local_recording_dir = [weak](const std::string& recording_id) -> core::Result<std::filesystem::path> {
        auto strong = weak.upgrade();
        if (!strong) return core::fail("the application has ended");
        return local::local_recording_dir(*strong, recording_id);
    };
    out.start_local_processing = [weak](const std::filesystem::path& folder) -> core::Status {
        auto strong = weak.upgrade();
        if (!strong) return core::fail("the application has ended");
        return local::start_local_processing(*strong, folder);
    };
    // Has no way to report failure: with the application gone there is nothing to cancel, and the
    // call simply returns.
    out.cancel_local_processing = [weak] {
        if (auto strong = weak.upgrade()) local::cancel_local_processing(*strong);
    };
    out.discard_local_recording = [weak](const std::filesystem::path& folder) {
        // The job ends at once on its cancel; the bound only guards the start's answer.
        if (auto strong = weak.upgrade()) {
            (void)local::discard_unrecorded_local_recording(*strong, folder, std::chrono::seconds(10));
        }
    };
    out.end_local_processing = [weak](const core::Error& reason) {
        if (auto strong = weak.upgrade()) local::end_local_processing(*strong, reason);
    };
    if (auto local_state = app.try_state<local::LocalState>()) {
        // Reads the atomic flag at each call, so the answer may already be out of date when the
        // caller acts on it.
        out.local_processing_busy = [local_state] { return local_state->busy.load(); };
    }
    out.run_local_op = [weak](const core::json::Value& request) -> core::Result<core::json::Value> {
        auto strong = weak.upgrade();
        if (!strong) return core::fail("the application has ended");
        return local::run_local_op(strong->desktop(), request);
    };
    out.finish_local_capture = [](const std::filesystem::path& folder,
                                  const recording::RecordingMetadata& metadata) -> core::Status {
        // Rebuilds the metadata as the local module's own type of the same name, with the path
        // turned into a string.
        return local::finish_local_capture(folder, local::RecordingMetadata{metadata.recording_id,
                                                                            metadata.file_path.string(),
                                                                            metadata.bytes, metadata.duration_ms});
    };
    out.write_processing_diagnostic = [](const std::filesystem::path& folder, std::string_view code,
                                         const core::Error& error) {
        return local::write_processing_diagnostic(folder, code, error);
    };
    // Editor files.
    out.start_cursor_tracker = [weak](std::shared_ptr<recording::RecordingClock> clock)
        -> core::Result<recording::CursorTracking> {
        auto strong = weak.upgrade();
        if (!strong) return core::fail("the application has ended");
        auto started = projects::start_cursor_tracker(std::move(clock), strong->desktop());
        if (!started) return core::fail(std::move(started.error()));
        // The optional behind a shared pointer keeps the callback copyable and lets its copies
        // share one tracker, so that stopping through one copy counts for the others.
        auto tracker = std::make_shared<std::optional<projects::CursorTracker>>(std::move(*started));
        return recording::CursorTracking{[tracker]() -> std::any {
            if (!*tracker) return {};
            // The optional is emptied before the tracker is stopped. A first call returns the
            // stop's result, and a later call finds no tracker and returns an empty value.
            return projects::stop_cursor_tracker(std::move(*std::exchange(*tracker, std::nullopt)));
        }};
    };
    out.probe_recording_duration = [](const std::filesystem::path& path) {
        return projects::probe_recording_duration(path);
    };
    out.write_recording_sidecars = [](const recording::SidecarRequest& request) {
        // The pointer form of any_cast gives null instead of throwing when the value is empty or
        // of another type. An empty track, such as a second stop returns, therefore means that no
        // sidecars are written at all. The type named here must match exactly what stopping the
        // tracker yields.
        const auto* track = std::any_cast<projects::CursorTrack>(&request.cursor_track);
        if (track == nullptr) return;
        // Stays empty when the request has no screen geometry. Otherwise it pairs the recorded
        // rectangle with the output size, which may differ from it.
        std::optional<projects::CaptureViewport> capture;
        if (request.screen_geometry) {
            const auto& g = *request.screen_geometry;
            capture = projects::CaptureViewport::area(g.recorded.x, g.recorded.y, g.recorded.width, g.recorded.height,
                                                      g.output_width, g.output_height);
        }
        projects::write_recording_sidecars(request.output_path, *track, request.duration_ms, capture,
                                           request.capture_source_metadata, request.audio, request.webcam,
                                           std::nullopt, request.studio);
    };
    out.register_studio_recording = [](const recording::RecordingController& controller,
                                       const recording::StudioRegistration& r) {
        projects::register_studio_recording(controller, r.recording_id, r.output_path, r.bytes, r.duration_ms,
                                            std::nullopt, r.webcam, r.audio);
    };
    out.write_studio_metadata = [](const recording::RecordingController& controller,
                                   recording::StudioRecordingDto linked) {
        // A camera save of the same recording rewrites this file too.
        const auto serialised = projects::lock_studio_companion_writes(linked.local_file_path);
        // The lock is taken from the record's path before the record is moved away, and it is held
        // until the rewrite has returned. Passing it on shows the callee that the writes are
        // serialised.
        return projects::rewrite_studio_metadata(controller, std::move(linked), serialised);
    };
    out.record_feature_tried = [weak](std::string_view feature) {
        // The save runs on without the start waiting for it.
        if (auto strong = weak.upgrade()) (void)shell::record_feature_tried(*strong, feature);
    };
    // The third argument is part of the callback's signature but has no effect here: the webcam is
    // prepared the same way for either value.
    out.prepare_webcam_for_recording = [weak](const recording::WebcamCaptureDto& webcam,
                                              const recording::CaptureRect& rect, bool /*instant*/) -> core::Status {
        auto strong = weak.upgrade();
        if (!strong) return core::fail("the application has ended");
        return shell::prepare_webcam_for_recording(*strong, webcam,
                                                   shell::RectF{rect.x, rect.y, rect.width, rect.height});
    };
    out.start_cursor_trail = [weak](const recording::CaptureRect& rect) -> core::Status {
        auto strong = weak.upgrade();
        if (!strong) return core::fail("the application has ended");
        return shell::start_cursor_trail(*strong, shell::RectF{rect.x, rect.y, rect.width, rect.height});
    };
    out.open_studio_editor = [weak](std::string_view public_id) -> core::Status {
        auto strong = weak.upgrade();
        if (!strong) return core::fail("the application has ended");
        return open_studio_editor(*strong, public_id);
    };
    // Needs no application handle, so unlike its neighbours it still runs after the application
    // has ended.
    out.end_agent_bridge_session = [](std::string_view recording_id) { shell::end_agent_bridge_session(recording_id); };
    return out;
}

}  // namespace zolmi::commands
