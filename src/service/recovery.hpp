#pragma once

// Recordings whose upload never finished (the program ended first): found at
// launch and announced with a notification, listed for the front end, and
// either uploaded again from the start under a new upload id or discarded
// after the user confirms.
//
// The recorder and the recordings folder's purge belong to the recording
// engine, which sits above this library: the shell hands them in as a
// `RecoveryRecorder`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/sync.hpp"
#include "core/task.hpp"
#include "platform/framework/app.hpp"
#include "service/telemetry_event.hpp"
#include "service/upload_records.hpp"

namespace zolmi::service {

// A saved recording that can still be uploaded (snake_case keys).
struct RecoverableRecording {
    std::string recording_id;
    std::uint64_t bytes = 0;
    std::uint64_t updated_at_ms = 0;
    std::uint64_t expires_at_ms = 0;

    bool operator==(const RecoverableRecording&) const = default;
};
core::json::OrderedValue to_json(const RecoverableRecording& row);

// A running re-upload as the recorder holds it.
struct RecoveryUpload {
    // Tells the upload to finish (the file is complete) and waits for it: the
    // share link or the failure ("recovery upload task failed: ..." for a
    // task that ended abnormally).
    std::function<core::Result<ShareLink>()> finish;
};

struct RecoveryRecorder {
    // The recorder's operation permit (its start gate).
    core::Semaphore* start_gate = nullptr;
    std::function<bool()> phase_idle;
    std::function<bool()> holds_active_recording;
    std::function<bool()> has_active_upload;
    // The recording being made, stopped or uploaded, if any.
    std::function<std::optional<std::string>()> active_recording_id;
    // Deletes expired recordings of `folder` and lists the rest, newest first.
    std::function<core::Result<std::vector<RecoverableRecording>>(const std::filesystem::path& folder,
                                                                  core::SystemTime now)>
        purge;
    // Phase uploading with the upload id, the state's byte counter at `bytes`.
    std::function<void(const std::string& upload_id, std::uint64_t bytes)> begin_upload;
    // Starts the streaming upload of the saved file (initiate included) and
    // puts its control into the recorder's upload slot.
    std::function<core::Result<RecoveryUpload>(const std::string& origin, const std::string& token,
                                               const std::string& upload_id, const std::filesystem::path& path)>
        start_upload;
    // Empties the upload slot.
    std::function<void()> clear_upload_slot;
    // Phase idle, no recording id.
    std::function<void()> end_upload;
    // Stores the link as the last one and announces it.
    std::function<void(const ShareLink& link)> share_link_ready;
    // The reason code of a failure for telemetry.
    std::function<std::string(const core::Error& error, std::string_view fallback)> reason_code;
    std::string service_origin;
    // The signed-in user's token; signing out after a refused token.
    std::function<std::optional<std::string>()> current_access_token;
    std::function<core::Status()> clear_desktop_session;
    TrackEvent track_event;
    // Deletes a recording's file and companions.
    std::function<core::Status(const std::filesystem::path& media)> delete_artifacts;
    const core::Clock* clock = &core::Clock::system();
};

// Succeeds for a UUID in any standard text form; else "invalid recording_id".
core::Status validate_recording_id(std::string_view recording_id);

// The recordings folder joined with the id in its lower-case hyphenated form
// and ".mp4", whatever standard form the id was given in.
core::Result<std::filesystem::path> recoverable_recording_path(const platform::framework::AppHandle& app,
                                                               std::string_view recording_id);

// The launch scan: after 4 s, purges and, when something is left, shows one
// notification. Ends early when `stop` fires.
void scan_unfinished_recordings(const platform::framework::AppHandle& app, const RecoveryRecorder& recorder,
                                const core::CancelToken& stop = {});
// Runs the scan on a thread of its own and returns at once.
void spawn_launch_recovery_scan(platform::framework::AppHandle app, RecoveryRecorder recorder);

core::Result<std::vector<RecoverableRecording>> list_recoverable_recordings(
    const platform::framework::AppHandle& app, const RecoveryRecorder& recorder);

// Uploads a saved recording again. Waits for the recorder's permit and for
// the upload: run it on a thread of its own.
core::Status retry_recoverable_recording(const platform::framework::AppHandle& app, const RecoveryRecorder& recorder,
                                         std::string_view recording_id);

// The same in two parts, so many retries can wait on one thread: the checks
// that answer at once (the recording is listed, the user is signed in),
// then the wait for the permit and the upload.
struct RecoveryRetry {
    std::string recording_id;
    std::filesystem::path path;
    std::string token;  // never logged
};
core::Result<RecoveryRetry> prepare_recovery_retry(const platform::framework::AppHandle& app,
                                                   const RecoveryRecorder& recorder, std::string_view recording_id);
core::Status run_recovery_retry(const platform::framework::AppHandle& app, const RecoveryRecorder& recorder,
                                const RecoveryRetry& retry);

// Asks the user, then deletes; calls `done` with true (deleted), false
// (kept) or the failure. Returns at once; `done` runs on another thread.
void discard_recoverable_recording(const platform::framework::AppHandle& app, RecoveryRecorder recorder,
                                   std::string recording_id, std::function<void(core::Result<bool>)> done);

// The saved id whose re-upload is running, if any.
std::optional<std::string> recovering_recording_id(const platform::framework::AppHandle& app);

}  // namespace zolmi::service
