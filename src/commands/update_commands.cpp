#include "commands/update_commands.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "commands/recording_wiring.hpp"
#include "platform/framework/first_use_state.hpp"
#include "recording/recorder_host.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_services.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "service/recovery.hpp"
#include "service/upload_cancelled.hpp"
#include "service/update_state.hpp"
#include "service/updates.hpp"
#include "shell/recorder_gates.hpp"

namespace zolmi::commands {
namespace {

constexpr std::string_view kUpdateCommandsLogTarget = "zolmi_desktop_lib::commands";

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

std::shared_ptr<UpdateRuns> update_runs(const fw::AppHandle& app) { return fw::state_on_first_use<UpdateRuns>(app); }

template <class T>
void answer_all(std::vector<std::shared_ptr<fw::Invoke>>& callers, const core::Result<T>& result) {
    for (auto& caller : callers) answer(*caller, result);
}

// Runs `body` (app -> core::Result<T>) for the call and every call of the
// same kind that comes before it ends, on one thread of its own. The thread
// holds the runs it belongs to: a quit may let the application's states go
// while it still waits.
template <class Body>
void run_shared(const char* name, std::shared_ptr<UpdateRuns> runs, UpdateRuns::Kind UpdateRuns::*which, fw::Invoke call,
                Body body) {
    const fw::AppHandle app = injected_app(call);
    UpdateRuns::Kind& kind = (*runs).*which;
    {
        std::lock_guard lock(kind.mutex);
        kind.callers.push_back(std::make_shared<fw::Invoke>(std::move(call)));
        if (kind.callers.size() > 1) return;  // the run in progress answers it too
    }
    auto take_callers = [runs, which] {
        UpdateRuns::Kind& kind = (*runs).*which;
        std::lock_guard lock(kind.mutex);
        return std::exchange(kind.callers, {});
    };
    auto started = core::spawn_thread({.name = name}, [app, take_callers, body = std::move(body)]() mutable {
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

service::RecoveryRecorder full_recovery_recorder(const fw::AppHandle& app);

// Recovery retries wait for the recorder's permit, perhaps for a whole
// upload, one after the other: they queue here as they arrive and one thread
// serves them in arrival order, so a flood of retries costs one thread (and
// no command-pool thread each) rather than one each.
struct RecoveryRetries {
    struct Waiting {
        std::shared_ptr<fw::Invoke> call;
        std::string recording_id;
    };
    std::mutex mutex;
    std::deque<Waiting> queue;
    bool serving = false;
};

void answer_retry(fw::Invoke& call, const core::Status& result) {
    try {
        answer(call, result);
    } catch (...) {
        // Nothing left to answer with; the dropped call rejects itself.
    }
}

void serve_recovery_retries(const fw::AppHandle& app, const std::shared_ptr<RecoveryRetries>& retries) {
    for (;;) {
        RecoveryRetries::Waiting next;
        {
            std::lock_guard lock(retries->mutex);
            if (retries->queue.empty()) {
                retries->serving = false;
                return;
            }
            next = std::move(retries->queue.front());
            retries->queue.pop_front();
        }
        core::Status result = core::fail("command failed");
        try {
            result = service::retry_recoverable_recording(app, full_recovery_recorder(app), next.recording_id);
        } catch (const std::exception& e) {
            result = core::fail(std::string("command failed: ") + e.what());
        } catch (...) {
        }
        answer_retry(*next.call, result);
    }
}

void queue_recovery_retry(const fw::AppHandle& app, std::shared_ptr<fw::Invoke> call, std::string recording_id) {
    auto retries = fw::state_on_first_use<RecoveryRetries>(app);
    {
        std::lock_guard lock(retries->mutex);
        retries->queue.push_back({std::move(call), std::move(recording_id)});
        if (retries->serving) return;  // the serving thread reaches it
        retries->serving = true;
    }
    auto started = core::spawn_thread({.name = "zolmi-recovery"},
                                      [app, retries] { serve_recovery_retries(app, retries); });
    if (started) return;
    core::log::warn(kUpdateCommandsLogTarget, "could not start zolmi-recovery: " + started.error().chain());
    std::deque<RecoveryRetries::Waiting> refused;
    {
        std::lock_guard lock(retries->mutex);
        refused.swap(retries->queue);
        retries->serving = false;
    }
    for (auto& waiting : refused) answer_retry(*waiting.call, core::Status(core::fail(started.error())));
}

// A re-upload's place in the recorder's upload slot from the moment its
// phase shows "uploading": until the upload is open, a placeholder whose
// abort (a cancel's) ends the initiation; then the upload's own control.
class RecoveryUploadHold final : public recording::UploadControl {
public:
    void abort() override { opening.cancel(); }
    core::CancelToken opening;
    std::optional<std::string> upload_id;
    std::shared_ptr<recording::UploadControl> opened;  // once the upload is open
};

// The recorder as recovery sees it, with the re-upload started through the
// recorder's own streaming-upload wiring; its control is in the recorder's
// upload slot for the whole upload, so a cancel can abort it.
service::RecoveryRecorder full_recovery_recorder(const fw::AppHandle& app) {
    service::RecoveryRecorder out = shell::recovery_recorder(app);
    auto services = recording_services(app);
    out.current_access_token = services.current_access_token;
    out.clear_desktop_session = services.clear_desktop_session;
    auto controller = app.try_state<recording::RecordingController>();
    auto host = app.try_state<recording::RecorderHost>();
    if (!controller || !host) return out;
    auto hold = std::make_shared<RecoveryUploadHold>();
    out.begin_upload = [controller, hold, begin = std::move(out.begin_upload)](const std::string& upload_id,
                                                                               std::uint64_t bytes) {
        hold->upload_id = upload_id;
        controller->upload_control_slot().replace(hold);
        if (begin) begin(upload_id, bytes);
    };
    // Only the re-upload's own state goes idle: after a cancel, a start may
    // already be counting down.
    out.end_upload = [controller, host, hold] {
        if (hold->upload_id) controller->set_recording_phase_if_owned(*host, recording::RecordingPhase::Idle, hold->upload_id);
    };
    // Only the re-upload's own control leaves the slot.
    out.clear_upload_slot = [controller, hold] {
        controller->upload_control_slot().with([&](std::shared_ptr<recording::UploadControl>& slot) {
            if (slot == hold || (slot && slot == hold->opened)) slot = nullptr;
        });
    };
    out.start_upload = [controller, hold, weak = app.downgrade()](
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
        request.cancel = hold->opening;
        auto started = services.start_streaming_upload(request);
        if (!started) return core::fail(std::move(started.error()));
        // The upload's control takes the placeholder's place, unless a cancel
        // took the placeholder first: then the upload it opened is aborted.
        const bool held = controller->upload_control_slot().with([&](std::shared_ptr<recording::UploadControl>& slot) {
            if (slot != hold || hold->opening.is_cancelled()) return false;
            slot = started->control;
            hold->opened = started->control;
            return true;
        });
        if (!held) {
            if (started->control) started->control->abort();
            if (started->abort) {
                auto aborting = started->abort();
                if (aborting.valid()) (void)aborting.join();
            }
            return core::fail(service::upload_cancelled_error());
        }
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
    auto runs = update_runs(injected_app(call));
    run_shared("zolmi-update-check", std::move(runs), &UpdateRuns::check, std::move(call),
               [](const fw::AppHandle& app) { return service::check_for_updates(app); });
}

void stage_update_in_background_task(fw::Invoke call) {
    const fw::AppHandle app = injected_app(call);
    if (!shell::recorder_idle(app)) return answer_null(call.responder());  // nothing starts while recording
    run_shared("zolmi-update-stage", update_runs(app), &UpdateRuns::stage, std::move(call), [](const fw::AppHandle& app) {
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
    auto runs = update_runs(injected_app(call));
    run_shared("zolmi-update-install", std::move(runs), &UpdateRuns::install, std::move(call), [](const fw::AppHandle& app) {
        return service::install_update_and_relaunch(app, shell::update_recorder_gate(app));
    });
}

void restart_to_apply_update_task(fw::Invoke call) {
    auto runs = update_runs(injected_app(call));
    run_shared("zolmi-update-install", std::move(runs), &UpdateRuns::restart, std::move(call),
               [](const fw::AppHandle& app) { return shell::restart_to_apply_update(app); });
}

void list_recoverable_recordings_task(fw::Invoke call) {
    const fw::AppHandle app = injected_app(call);
    answer(call, service::list_recoverable_recordings(app, full_recovery_recorder(app)));
}

void retry_recoverable_recording_task(fw::Invoke call) {
    auto id = read_arg(call, "recordingId", args::text());
    if (!id) return reject(call, id.error());
    const fw::AppHandle app = injected_app(call);
    queue_recovery_retry(app, std::make_shared<fw::Invoke>(std::move(call)), std::move(*id));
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
