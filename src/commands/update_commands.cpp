#include "commands/update_commands.hpp"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "commands/recording_wiring.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_services.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "service/recovery.hpp"
#include "service/update_state.hpp"
#include "service/updates.hpp"
#include "shell/recorder_gates.hpp"

namespace zolmi::commands {
namespace {

constexpr std::string_view kUpdateCommandsLogTarget = "zolmi_desktop_lib::commands";

// Runs `body` with the call on a thread of its own; a thread that cannot be
// started answers its error.
template <class Body>
void on_own_thread(const char* name, fw::Invoke call, Body body) {
    auto shared = std::make_shared<fw::Invoke>(std::move(call));
    auto started = core::spawn_thread({.name = name}, [shared, body = std::move(body)]() mutable {
        try {
            body(*shared);
        } catch (const std::exception& e) {
            reject_text(shared->responder(), std::string("command failed: ") + e.what());
        } catch (...) {
            reject_text(shared->responder(), "command failed");
        }
    });
    if (!started) {
        core::log::warn(kUpdateCommandsLogTarget, std::string("could not start ") + name + ": " + started.error().chain());
        reject(*shared, started.error());
    }
}

// One run of a kind at a time. The update commands wait for the update lock,
// perhaps for a whole download: a call that comes while a run of its kind is
// waiting or working joins it and gets its answer, rather than a thread of
// its own, so a flood of calls costs one thread per kind.
struct UpdateRuns {
    struct Kind {
        std::mutex mutex;
        std::vector<std::shared_ptr<fw::Invoke>> callers;  // answered by the run in progress
    };
    Kind check;
    Kind stage;
    Kind install;
    Kind restart;
};

UpdateRuns& update_runs(const fw::AppHandle& app) {
    if (auto runs = app.try_state<UpdateRuns>()) return *runs;
    (void)app.manage(std::make_shared<UpdateRuns>());  // the first one registered wins
    return app.state<UpdateRuns>();
}

template <class T>
void answer_all(std::vector<std::shared_ptr<fw::Invoke>>& callers, const core::Result<T>& result) {
    for (auto& caller : callers) answer(*caller, result);
}

// Runs `body` (app -> core::Result<T>) for the call and every call of the
// same kind that comes before it ends, on one thread of its own.
template <class Body>
void run_shared(const char* name, UpdateRuns::Kind& kind, fw::Invoke call, Body body) {
    const fw::AppHandle app = injected_app(call);
    {
        std::lock_guard lock(kind.mutex);
        kind.callers.push_back(std::make_shared<fw::Invoke>(std::move(call)));
        if (kind.callers.size() > 1) return;  // the run in progress answers it too
    }
    auto take_callers = [&kind] {
        std::lock_guard lock(kind.mutex);
        return std::exchange(kind.callers, {});
    };
    auto started = core::spawn_thread({.name = name}, [app, &kind, take_callers, body = std::move(body)]() mutable {
        using Answer = decltype(body(app));
        Answer result = core::fail("command failed");
        try {
            result = body(app);
        } catch (const std::exception& e) {
            result = core::fail(std::string("command failed: ") + e.what());
        } catch (...) {
        }
        auto callers = take_callers();
        answer_all(callers, result);
    });
    if (!started) {
        core::log::warn(kUpdateCommandsLogTarget, std::string("could not start ") + name + ": " + started.error().chain());
        auto callers = take_callers();
        answer_all(callers, core::Status(core::fail(started.error())));
    }
}

// The recorder as recovery sees it, with the re-upload started through the
// recorder's own streaming-upload wiring; its control goes into the
// recorder's upload slot so a cancel can abort it.
service::RecoveryRecorder full_recovery_recorder(const fw::AppHandle& app) {
    service::RecoveryRecorder out = shell::recovery_recorder(app);
    auto services = recording_services(app);
    out.current_access_token = services.current_access_token;
    out.clear_desktop_session = services.clear_desktop_session;
    auto controller = app.try_state<recording::RecordingController>();
    if (!controller) return out;
    out.start_upload = [controller, weak = app.downgrade()](
                           const std::string& origin, const std::string& token, const std::string& upload_id,
                           const std::filesystem::path& path) -> core::Result<service::RecoveryUpload> {
        auto strong = weak.upgrade();
        if (!strong) return core::fail("the application has ended");
        auto services = recording_services(*strong);
        if (!services.start_streaming_upload) return core::fail("uploads are not available in this build");
        recording::StreamingUploadRequest request;
        request.service_origin = origin;
        request.session_token = token;
        request.recording_id = upload_id;
        request.output_path = path;
        request.instant = true;  // the local files go once the upload is complete
        auto started = services.start_streaming_upload(request);
        if (!started) return core::fail(std::move(started.error()));
        controller->upload_control_slot().replace(started->control);
        service::RecoveryUpload upload;
        upload.finish = [finish = started->finish]() -> core::Result<service::ShareLink> {
            auto finished = finish().join();
            if (!finished) return core::fail("recovery upload task failed: " + finished.error().to_string());
            return std::move(*finished);
        };
        return upload;
    };
    return out;
}

}  // namespace

void check_for_updates_task(fw::Invoke call) {
    auto& kind = update_runs(injected_app(call)).check;
    run_shared("zolmi-update-check", kind, std::move(call),
               [](const fw::AppHandle& app) { return service::check_for_updates(app); });
}

void stage_update_in_background_task(fw::Invoke call) {
    const fw::AppHandle app = injected_app(call);
    if (!shell::recorder_idle(app)) return answer_null(call.responder());  // nothing starts while recording
    run_shared("zolmi-update-stage", update_runs(app).stage, std::move(call), [](const fw::AppHandle& app) {
        service::stage_update_in_background(app, shell::recorder_idle(app));
        return core::Status{};
    });
}

void handle_get_ready_update(fw::Invoke& call) {
    auto ready = injected_state<service::UpdateReadyState>(call, "state");
    if (!ready) return reject(call, ready.error());
    answer_value(call, service::staged_update_version(**ready));
}

void install_update_and_relaunch_task(fw::Invoke call) {
    auto& kind = update_runs(injected_app(call)).install;
    run_shared("zolmi-update-install", kind, std::move(call), [](const fw::AppHandle& app) {
        return service::install_update_and_relaunch(app, shell::update_recorder_gate(app));
    });
}

void restart_to_apply_update_task(fw::Invoke call) {
    auto& kind = update_runs(injected_app(call)).restart;
    run_shared("zolmi-update-install", kind, std::move(call),
               [](const fw::AppHandle& app) { return shell::restart_to_apply_update(app); });
}

void list_recoverable_recordings_task(fw::Invoke call) {
    const fw::AppHandle app = injected_app(call);
    answer(call, service::list_recoverable_recordings(app, full_recovery_recorder(app)));
}

void retry_recoverable_recording_task(fw::Invoke call) {
    auto id = read_arg(call, "recordingId", args::text());
    if (!id) return reject(call, id.error());
    on_own_thread("zolmi-recovery", std::move(call), [id = *id](fw::Invoke& call) {
        const fw::AppHandle app = injected_app(call);
        answer(call, service::retry_recoverable_recording(app, full_recovery_recorder(app), id));
    });
}

void discard_recoverable_recording_task(fw::Invoke call) {
    auto id = read_arg(call, "recordingId", args::text());
    if (!id) return reject(call, id.error());
    const fw::AppHandle app = injected_app(call);
    auto shared = std::make_shared<fw::Invoke>(std::move(call));
    service::discard_recoverable_recording(app, full_recovery_recorder(app), std::move(*id),
                                           [shared](core::Result<bool> deleted) { answer(*shared, deleted); });
}

}  // namespace zolmi::commands
