/*
 * Finds recordings that are still saved on disk and lets the user upload or delete them. The
 * launch scan, the list, the retry and the discard all take their rows from the recorder's purge
 * callback; the first two then drop recordings in use. A retry has two steps, the checks that
 * yield path and token, then the upload under the start gate. A discard asks in a dialog before it
 * tries the same gate. The id being uploaded sits in one shared state behind its own mutex.
 */
#include "service/recovery.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/thread.hpp"
#include "core/timer.hpp"
#include "platform/framework/first_use_state.hpp"
#include "platform/framework/plugins/dialog.hpp"
#include "platform/framework/plugins/notification.hpp"
#include "service/api_refusal.hpp"

namespace zolmi::service {
namespace fw = platform::framework;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRecoveryLogTarget = "zolmi_desktop_lib::recording";
constexpr std::string_view kRecoveryCommandsLogTarget = "zolmi_desktop_lib::commands";
constexpr auto kLaunchScanDelay = 4s;
constexpr std::string_view kNoLongerAvailable = "This recording is no longer available for recovery.";

// The saved id whose re-upload is running, so the list leaves it out.
struct RecoveryInProgress {
    std::mutex mutex;
    std::optional<std::string> saved_id;
};

std::shared_ptr<RecoveryInProgress> recovery_in_progress(const fw::AppHandle& app) {
    return fw::state_on_first_use<RecoveryInProgress>(app);
}

// Marks the saved id as being uploaded for the lifetime of the guard.
class RecoveringMark {
public:
    // There is room for one id: a second guard made while the first lives would replace its id,
    // and whichever ended first would clear the slot. Create one only after the gate and the busy
    // checks have passed.
    RecoveringMark(std::shared_ptr<RecoveryInProgress> state, std::string id) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        state_->saved_id = std::move(id);
    }
    ~RecoveringMark() {
        std::lock_guard lock(state_->mutex);
        state_->saved_id.reset();
    }
    // A copy would clear the id when destroyed, while the original still stood for a running
    // upload.
    RecoveringMark(const RecoveringMark&) = delete;
    RecoveringMark& operator=(const RecoveringMark&) = delete;

private:
    std::shared_ptr<RecoveryInProgress> state_;
};

core::Result<std::filesystem::path> recordings_folder(const fw::AppHandle& app) {
    auto data = app.path().app_data_dir();
    if (!data) return core::fail("resolve app data dir: " + data.error().to_string());
    // Only composes the path; nothing here creates the folder or checks that it exists.
    return *data / "recordings";
}

// The recorder names every file by the lower-case hyphenated id; a file in
// any other spelling (braces, "urn:uuid:", upper case, 32 digits) was not
// written by it and would be uploaded under a name the recorder never uses.
bool canonical_recording_id(std::string_view recording_id) {
    // The round trip is the test: an upper-case id may parse, but to_string gives it back in lower
    // case, so the texts differ and the id is refused.
    auto parsed = core::parse_hyphenated_uuid(recording_id);
    return parsed && parsed->to_string() == recording_id;
}

// Steps shared by the retry and the discard: the path, its folder, and the
// id among the recordings the purge keeps.
core::Result<std::filesystem::path> listed_recording_path(const fw::AppHandle& app, const RecoveryRecorder& recorder,
                                                          std::string_view recording_id) {
    // This path is built from the parsed id, so an id in braces also yields the path of a recorder
    // file. The exact text match in the loop below is what turns such an id away.
    auto path = recoverable_recording_path(app, recording_id);
    if (!path) return path;
    const auto folder = path->parent_path();
    if (folder.empty()) return core::fail("recordings directory missing");
    if (!recorder.purge) return core::fail("the recordings folder cannot be read in this build");
    auto rows = recorder.purge(folder, recorder.clock->wall_now());
    if (!rows) return core::fail(rows.error().chain());
    for (const auto& row : *rows) {
        // Exact text: an id in another spelling names no listed recording.
        if (row.recording_id == recording_id && canonical_recording_id(row.recording_id)) return path;
    }
    // An empty listing, an unlisted id and an id in another spelling all end in this one message.
    return core::fail(std::string(kNoLongerAvailable));
}

// Only recordings named in the canonical form are unfinished ones; the
// recording being made or uploaded, and the one being recovered, are not:
// they are neither listed nor counted at launch.
void leave_out_recordings_in_use(const fw::AppHandle& app, const RecoveryRecorder& recorder,
                                 std::vector<RecoverableRecording>& rows) {
    // Both ids are optional, and an empty optional equals no string, so with nothing active or
    // recovering these comparisons remove no row.
    const auto active = recorder.active_recording_id ? recorder.active_recording_id() : std::nullopt;
    const auto recovering = recovering_recording_id(app);
    std::erase_if(rows, [&](const RecoverableRecording& row) {
        return !canonical_recording_id(row.recording_id) || row.recording_id == active ||
               row.recording_id == recovering;
    });
}

// An unset callback counts as not busy. Either sign is enough: a phase other than idle, or a
// recording that is still held although the phase is idle.
bool recorder_busy(const RecoveryRecorder& recorder) {
    return (recorder.phase_idle && !recorder.phase_idle()) ||
           (recorder.holds_active_recording && recorder.holds_active_recording());
}

// A regular file, read without following a link.
core::Result<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
    // Two results are nested here. The outer one fails when the blocking task gave no result, the
    // inner one when the metadata could not be read. An empty file passes with size 0, while a
    // folder or a link is refused by its kind.
    auto meta = core::spawn_blocking([path] { return core::symlink_metadata(path); }).join();
    if (!meta) return core::fail(fmt::format("read recoverable recording {}: {}", path.string(), meta.error().to_string()));
    if (!*meta) return core::fail(std::move(meta->error()).context(fmt::format("read recoverable recording {}", path.string())));
    if ((*meta)->kind != core::FileKind::File) return core::fail("recoverable recording must be a regular file");
    return (*meta)->size;
}

void send_recovery_event(const RecoveryRecorder& recorder, std::string name, const std::string& upload_id,
                         const std::optional<std::string>& saved_id, std::optional<std::string> reason_code) {
    if (!recorder.track_event) return;
    TelemetryEvent event(std::move(name));
    event.with_stage("recovery");
    // The event goes under the new upload's id; "recovered_from" ties it to the id of the saved
    // file.
    event.with_recording_id(upload_id);
    if (reason_code) event.with_reason_code_text(*reason_code);
    event.with_text_property("recovered_from", saved_id);
    recorder.track_event(std::move(event));
}

// Steps 11 to 13 of the retry: the upload from start to share link.
core::Result<ShareLink> run_recovery_upload(const RecoveryRecorder& recorder, const std::string& token,
                                            const std::string& upload_id, const std::filesystem::path& path) {
    // Checked before the upload slot can have been touched, so this return has nothing to clear.
    if (!recorder.start_upload) return core::fail("start recovery upload: uploads are not available in this build");
    auto upload = recorder.start_upload(recorder.service_origin, token, upload_id, path);
    if (!upload) {
        // A failed start clears the slot too, so that each return after the call to start_upload
        // leaves it cleared.
        if (recorder.clear_upload_slot) recorder.clear_upload_slot();
        return core::fail(std::move(upload.error()).context("start recovery upload"));
    }
    // The slot is cleared once finish has returned, with a link or an error, and before the error
    // is passed on.
    auto link = upload->finish ? upload->finish() : core::Result<ShareLink>(core::fail("the upload cannot finish"));
    if (recorder.clear_upload_slot) recorder.clear_upload_slot();
    if (!link) return core::fail(std::move(link.error()).context("finish recovery upload"));
    return link;
}

// A refused token signs the user out: decided by the refusal's status, never
// by the text (ids in the text may well contain "401").
bool refused_as_unauthorized(const core::Error& error) {
    // Relies on errors being passed up with context added. An error rebuilt from its text holds no
    // ApiRefusal, and the user would stay signed in after a 401.
    const auto* refusal = error.find<ApiRefusal>();
    return refusal != nullptr && refusal->status == 401;
}

}  // namespace

core::json::OrderedValue to_json(const RecoverableRecording& row) {
    core::json::OrderedValue out = core::json::OrderedValue::object();
    out["recording_id"] = row.recording_id;
    out["bytes"] = row.bytes;
    out["updated_at_ms"] = row.updated_at_ms;
    out["expires_at_ms"] = row.expires_at_ms;
    return out;
}

// Accepts whatever spelling parse_uuid takes, which is wider than the canonical form a retry or
// discard demands, so passing here does not mean the id will be found.
core::Status validate_recording_id(std::string_view recording_id) {
    if (!core::parse_uuid(recording_id)) return core::fail("invalid recording_id");
    return {};
}

core::Result<std::filesystem::path> recoverable_recording_path(const fw::AppHandle& app,
                                                               std::string_view recording_id) {
    // Only the text of the parsed id reaches the file name, so separators or ".." in the argument
    // cannot lead out of the recordings folder.
    auto id = core::parse_uuid(recording_id);
    if (!id) return core::fail("invalid recording_id");
    auto folder = recordings_folder(app);
    if (!folder) return folder;
    // One spelling for every path: ":" and braces have no place in a file
    // name, and the recorder writes the lower-case hyphenated form.
    return *folder / (id->to_string() + ".mp4");
}

void scan_unfinished_recordings(const fw::AppHandle& app, const RecoveryRecorder& recorder,
                                const core::CancelToken& stop) {
    // The clock is dereferenced unchecked, here and at each purge, so the caller must set it even
    // though the callbacks may stay unset. A stop during the delay ends the scan before the folder
    // is read.
    if (!core::sleep_for(kLaunchScanDelay, stop, *recorder.clock)) return;
    auto folder = recordings_folder(app);
    // An unresolved folder or an unset purge ends the scan silently; only a purge that ran and
    // failed is logged.
    if (!folder || !recorder.purge) return;
    auto rows = recorder.purge(*folder, recorder.clock->wall_now());
    if (!rows) {
        core::log::warn(kRecoveryLogTarget, "launch recovery scan skipped: " + rows.error().chain());
        return;
    }
    leave_out_recordings_in_use(app, recorder, *rows);
    const std::size_t count = rows->size();
    if (count == 0) return;
    const std::string body =
        count == 1 ? std::string("An unfinished recording is still saved on this computer. Open Zolmi to upload or "
                                 "discard it.")
                   : fmt::format("{} unfinished recordings are still saved on this computer. Open Zolmi to upload "
                                 "or discard them.",
                                 count);
    core::log::info(kRecoveryLogTarget, "unfinished recordings found at launch", {{"count", count}});
    auto notifications = app.try_state<fw::Notifications>();
    // A plug-in that is not loaded becomes a failed status, so the one warning below covers both
    // that and a failed show.
    core::Status shown = notifications ? notifications->show("Zolmi", body)
                                       : core::Status(core::fail("the notification plug-in is not loaded"));
    if (!shown) core::log::warn(kRecoveryLogTarget, "recovery notification failed: " + shown.error().chain());
}

void spawn_launch_recovery_scan(fw::AppHandle app, RecoveryRecorder recorder) {
    // The scan sleeps first: a thread of its own, so no pool worker waits.
    auto started = core::spawn_thread({.name = "zolmi-recovery-scan"}, [app, recorder = std::move(recorder)] {
        try {
            // Anything derived from std::exception ends as a warning here instead of leaving the
            // thread function.
            scan_unfinished_recordings(app, recorder);
        } catch (const std::exception& e) {
            core::log::warn(kRecoveryLogTarget, fmt::format("launch recovery scan skipped: {}", e.what()));
        }
    });
    if (!started) core::log::warn(kRecoveryLogTarget, "launch recovery scan skipped: " + started.error().chain());
}

// Unlike the launch scan, this hands each failure to the caller. A successful result may be an
// empty list.
core::Result<std::vector<RecoverableRecording>> list_recoverable_recordings(const fw::AppHandle& app,
                                                                            const RecoveryRecorder& recorder) {
    auto folder = recordings_folder(app);
    if (!folder) return core::fail(std::move(folder.error()));
    if (!recorder.purge) return core::fail("the recordings folder cannot be read in this build");
    auto rows = recorder.purge(*folder, recorder.clock->wall_now());
    if (!rows) return core::fail(rows.error().chain());
    leave_out_recordings_in_use(app, recorder, *rows);
    return rows;
}

core::Status retry_recoverable_recording(const fw::AppHandle& app, const RecoveryRecorder& recorder,
                                         std::string_view recording_id) {
    auto retry = prepare_recovery_retry(app, recorder, recording_id);
    if (!retry) return core::fail(std::move(retry.error()));
    // Reached only with a listed recording and a token, so a refused preparation takes no gate and
    // sends no event.
    return run_recovery_retry(app, recorder, *retry);
}

core::Result<RecoveryRetry> prepare_recovery_retry(const fw::AppHandle& app, const RecoveryRecorder& recorder,
                                                   std::string_view recording_id) {
    auto path = listed_recording_path(app, recorder, recording_id);
    if (!path) return core::fail(std::move(path.error()));
    // An unset callback reads as signed out. The token is fetched once and travels in the retry,
    // so a sign-in that changes later does not alter the upload.
    auto token = recorder.current_access_token ? recorder.current_access_token() : std::nullopt;
    if (!token) return core::fail("Sign in before recovering this recording.");
    return RecoveryRetry{std::string(recording_id), std::move(*path), std::move(*token)};
}

core::Status run_recovery_retry(const fw::AppHandle& app, const RecoveryRecorder& recorder, const RecoveryRetry& retry) {
    const std::string_view recording_id = retry.recording_id;
    const std::filesystem::path& path = retry.path;
    const std::string& token = retry.token;
    // Each attempt uploads under a new id, so a second try never reuses the id of a failed one.
    // The saved id goes on naming the file and the in-progress mark.
    const std::string upload_id = core::new_uuid_v4_text();
    std::optional<std::string> saved_id;
    if (auto parsed = core::parse_hyphenated_uuid(recording_id)) saved_id = std::string(recording_id);

    auto attempt = [&]() -> core::Status {
        std::optional<core::Semaphore::Permit> permit;
        // Waits for the gate and holds it for the whole upload. The busy checks come after it,
        // since what they report may change during the wait. Declared first, the permit is
        // released last, after the mark is gone.
        if (recorder.start_gate) permit = recorder.start_gate->acquire();
        if (recorder_busy(recorder)) return core::fail("finish the current recording before recovering another one");
        if (recorder.has_active_upload && recorder.has_active_upload()) {
            return core::fail("another upload is already in progress");
        }
        // Comes before begin_upload, so a file that is missing or not regular needs no end_upload
        // and sends no event.
        auto bytes = regular_file_size(path);
        if (!bytes) return core::fail(std::move(bytes.error()));
        RecoveringMark mark(recovery_in_progress(app), std::string(recording_id));
        // From here both outcomes must reach end_upload below. An early return in between would
        // leave the upload begun and never ended.
        if (recorder.begin_upload) recorder.begin_upload(upload_id, *bytes);
        auto link = run_recovery_upload(recorder, token, upload_id, path);
        if (link) {
            if (recorder.share_link_ready) recorder.share_link_ready(*link);
            send_recovery_event(recorder, "recording_recovered", upload_id, saved_id, std::nullopt);
        } else {
            // The reason is read from the error while it is still whole; it is moved out only at
            // the end of the attempt. Without the callback the fixed code is sent.
            const std::string reason = recorder.reason_code ? recorder.reason_code(link.error(), "recovery_upload_failed")
                                                            : std::string("recovery_upload_failed");
            send_recovery_event(recorder, "recording_recovery_failed", upload_id, saved_id, reason);
        }
        if (recorder.end_upload) recorder.end_upload();
        if (!link) return core::fail(std::move(link.error()));
        return {};
    };
    auto done = attempt();
    if (done) return done;
    // The caller gets only this text, so the 401 test has to look at the error itself. By now the
    // attempt has returned and given up its permit and mark, so the sign-out runs outside the
    // gate.
    const std::string text = done.error().chain();
    if (refused_as_unauthorized(done.error()) && recorder.clear_desktop_session) {
        if (auto cleared = recorder.clear_desktop_session(); !cleared) {
            // A failed sign-out is only logged; the caller still receives the upload's own error.
            core::log::error(kRecoveryCommandsLogTarget, "auto sign-out after recovery 401 failed: " + cleared.error().chain());
        }
    }
    return core::fail(text);
}

void discard_recoverable_recording(const fw::AppHandle& app, RecoveryRecorder recorder, std::string recording_id,
                                   std::function<void(core::Result<bool>)> done) {
    // The listing is checked before the dialog opens, so the user is not asked about a recording
    // that cannot be discarded. The recorder is taken by value because the answer arrives after
    // this function may have returned.
    auto path = listed_recording_path(app, recorder, recording_id);
    if (!path) return done(core::fail(std::move(path.error())));
    auto dialogs = app.try_state<fw::Dialogs>();
    if (!dialogs) return done(core::fail("the dialog plug-in is not loaded"));
    fw::MessageDialog dialog;
    dialog.kind = fw::MessageKind::Warning;
    dialog.title = "Zolmi";
    dialog.text = "Delete this unsaved recording? It will be removed permanently.";
    dialog.ok_label = "Delete";
    dialog.cancel_label = "Keep local copy";
    // The answer arrives on the main thread; the deletion runs on the
    // blocking pool so the loop never waits on the disk.
    dialogs->message(std::move(dialog), [recorder = std::move(recorder), path = *path,
                                         done = std::move(done)](bool confirmed) mutable {
        // Keeping the copy is a success with the value false. True is reported only after the
        // deletion, and a refusal or failure arrives as an error.
        if (!confirmed) return done(false);
        (void)core::spawn_blocking([recorder = std::move(recorder), path = std::move(path),
                                    done = std::move(done)]() -> void {
            std::optional<core::Semaphore::Permit> permit;
            if (recorder.start_gate) {
                // Tries once instead of waiting: a retry holds the gate for its entire upload, and
                // waiting would tie up a pool worker for that long.
                permit = recorder.start_gate->try_acquire();
                if (!permit) return done(core::fail("wait for the current recording or upload to finish"));
            }
            // Asked only now, because a recording or an upload may have begun while the dialog was
            // open.
            if (recorder_busy(recorder) || (recorder.has_active_upload && recorder.has_active_upload())) {
                return done(core::fail("wait for the current recording or upload to finish"));
            }
            if (!recorder.delete_artifacts) return done(core::fail("recordings cannot be deleted in this build"));
            auto deleted = recorder.delete_artifacts(path);
            // The gate is given back before `done` runs with the outcome of the deletion, so the
            // callback can start work that needs it.
            permit.reset();
            if (!deleted) return done(core::fail(deleted.error().chain()));
            done(true);
        });
    });
}

std::optional<std::string> recovering_recording_id(const fw::AppHandle& app) {
    // Only looks the state up and does not create it: before the first retry has set its mark
    // there is none, and the answer is no id.
    auto state = app.try_state<RecoveryInProgress>();
    if (!state) return std::nullopt;
    std::lock_guard lock(state->mutex);
    // The id is copied out while the lock is held, so the caller gets a snapshot that a finishing
    // upload cannot change.
    return state->saved_id;
}

}  // namespace zolmi::service
