#pragma once

// The release policy (is this version still allowed to record?), the
// background updater that finds, downloads and stages a newer release, and
// the install of the staged package with the report the next start sends.
//
// Lock order: `UpdateReadyState::update_check_lock`, then the recorder's
// start gate. Everything here that can wait long (the update lock during a
// download of up to 30 minutes, the start gate, the network) runs on a
// thread of its caller's own, never on a worker of the shared pool.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/sync.hpp"
#include "platform/framework/app.hpp"
#include "service/update_state.hpp"

namespace zolmi::service {

inline constexpr std::string_view kUpdaterLogTarget = "zolmi_desktop_lib::updater";
inline constexpr std::string_view kUpdateInstallReportKey = "update_install_report";

// ---- release policy --------------------------------------------------------

// The service's answer about the latest release; every field may be absent.
struct LatestReleaseResponse {
    std::optional<std::string> version;
    std::optional<std::string> min_supported_version;
    std::optional<std::string> update_message;
};

// Reads the answer strictly: a JSON object, a repeated key fails, each known
// key text or null, other keys ignored.
core::Result<LatestReleaseResponse> parse_latest_release(std::string_view body);

// "{origin}/api/releases/latest?channel=stable&platform=windows-x86_64".
std::string release_policy_url(std::string_view origin);

// One check against the service at `origin`: sets or clears the requirement
// of the registered UpdatePolicyState; a failure is logged and keeps it.
void check_release_policy(const platform::framework::AppHandle& app, std::string_view origin,
                          const core::CancelToken& cancel = {});

// The release-policy loop for the life of the process (run it on a thread of
// its own): a check whenever the recorder is idle, then 4 hours; a busy
// recorder postpones it in steps of 10 minutes. Ends when `stop` fires.
void poll_release_policy(platform::framework::AppHandle app, std::string origin, std::function<bool()> recorder_idle,
                         const core::CancelToken& stop = {}, const core::Clock& clock = core::Clock::system());

// ---- background updater ----------------------------------------------------

// The answer of "check_for_updates".
struct UpdateCheckResult {
    bool available = false;
    std::string current_version;
    std::optional<std::string> latest_version;
    std::optional<std::string> notes;
};
core::json::OrderedValue to_json(const UpdateCheckResult& result);

// True when `version` may name a file: [0-9A-Za-z.+-]+.
bool is_safe_version_text(std::string_view version);

// Checks, downloads (signature verified) and stages the offered release:
// true when a package for it is staged (now or earlier), false when nothing
// is offered; otherwise the error, already logged and reported.
core::Result<bool> check_and_stage_update(const platform::framework::AppHandle& app);

// The background updater loop for the life of the process (a thread of its
// own): check and stage while the recorder is idle, then 30 minutes.
void run_background_updater(platform::framework::AppHandle app, std::function<bool()> recorder_idle,
                            const core::CancelToken& stop = {}, const core::Clock& clock = core::Clock::system());

// Sends "desktop_update_failed" for a failed stage ("check", "download",
// "stage", "install").
void report_update_failure(const platform::framework::AppHandle& app, std::string_view stage,
                           const std::optional<std::string>& to_version, std::string_view error);

// The name of the updater error's kind ("Network", "Signature", ...), or
// "unknown".
std::string update_error_kind(const core::Error& error);

// The body of "check_for_updates": asks without downloading.
core::Result<UpdateCheckResult> check_for_updates(const platform::framework::AppHandle& app);

// The body of "stage_update_in_background": nothing while recording;
// otherwise a check and stage whose failure is only logged.
void stage_update_in_background(const platform::framework::AppHandle& app, bool recorder_idle);

// ---- install ----------------------------------------------------------------

// What the install asks of the recorder. The shell fills it from the
// recording controller.
struct RecorderGate {
    // The recorder's start gate: held from the busy test to the restart, so
    // no recording starts in between.
    core::Semaphore* start_gate = nullptr;
    // The phase is idle (a snapshot).
    std::function<bool()> idle;
    // An upload is still finishing.
    std::function<bool()> has_active_upload;
};

// Installs the staged update and asks the framework to restart. Refuses
// while recording or uploading and when nothing is staged.
core::Status install_staged_update(const platform::framework::AppHandle& app, const RecorderGate& recorder);

// Reads the staged package, checks it is the verified download, and hands it
// to the updater plug-in; deletes the file once installed. Blocking.
core::Status install_staged_package(const platform::framework::AppHandle& app, const StagedUpdate& staged);

// Leaves the install report (event id, time, versions) in the settings store.
void save_update_install_report(const platform::framework::AppHandle& app, std::string_view to_version);

// Takes a stored install report out of the settings store and sends it as
// "desktop_update_install_started".
void report_update_install(const platform::framework::AppHandle& app);

// The body of "install_update_and_relaunch".
core::Status install_update_and_relaunch(const platform::framework::AppHandle& app, const RecorderGate& recorder);

}  // namespace zolmi::service
