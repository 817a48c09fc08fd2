// The background updater: check, download and stage; the install of the
// staged package and its report.

#include "service/updates.hpp"

#include <chrono>
#include <expected>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "core/confined_dir.hpp"
#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "core/timer.hpp"
#include "platform/framework/plugins/store.hpp"
#include "platform/framework/plugins/updater.hpp"
#include "service/telemetry.hpp"
#include "service/telemetry_code.hpp"

namespace zolmi::service {
namespace fw = platform::framework;

namespace {

constexpr auto kUpdaterInterval = std::chrono::seconds(1800);
// A busy recorder is asked again after 600 s instead of the full 1800 s between checks, so a long
// recording delays an update less.
constexpr auto kBusyRecorderWait = std::chrono::seconds(600);
constexpr std::string_view kStagingFolder = "pending-updates";
constexpr std::size_t kMaxErrorKindLength = 60;

// ---- files of the staging folder (kept together: one place to confine) ----

// A failure of staging with the name telemetry reports it under.
struct StageFailure {
    // Goes back to the caller as the error text; the name below goes to telemetry and stays one of
    // a few fixed words.
    std::string text;
    std::string name;
};

// The version becomes part of a file name, so it must have passed is_safe_version_text first.
// "1.4.0" gives "zolmi-1.4.0.update".
std::string staged_file_name(std::string_view version) { return fmt::format("zolmi-{}.update", version); }

// Writes the new package (atomically) before the older ones go, so a failure
// leaves the earlier package and its staged entry intact.
std::expected<std::filesystem::path, StageFailure> write_staged_package(const fw::AppHandle& app,
                                                                       std::string_view version,
                                                                       std::span<const std::uint8_t> bytes) {
    auto cache = app.path().app_cache_dir();
    if (!cache) return std::unexpected(StageFailure{"resolve cache dir: " + cache.error().to_string(), "cache_dir"});
    // Run on the spot so that opening the cache folder, creating the staging folder and entering
    // it share one error path, reported as "create_dir".
    auto staging = [&]() -> core::Result<core::ConfinedDir> {
        auto root = core::ConfinedDir::open_or_create(*cache);
        if (!root) return root;
        if (auto created = root->create_dirs(kStagingFolder); !created) return core::fail(std::move(created.error()));
        return root->subdir(kStagingFolder);
    }();
    if (!staging) return std::unexpected(StageFailure{"create staging dir: " + staging.error().to_string(), "create_dir"});
    // The version comes from the offered release, not from this program, so it is tested before it
    // gets into a file name. A text such as "../x" is refused for its slash.
    if (!is_safe_version_text(version)) {
        return std::unexpected(
            StageFailure{fmt::format("write staged update: the version \"{}\" cannot name a file", version), "write"});
    }
    const std::string name = staged_file_name(version);
    if (auto written = staging->write_file_atomic(
            name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        !written) {
        return std::unexpected(StageFailure{"write staged update: " + written.error().to_string(), "write"});
    }
    // Only one package is kept; what cannot be removed now goes next time.
    if (auto entries = staging->list_dir()) {
        // Everything under another name is removed, so nothing else may be kept in this folder. A
        // listing that fails does not undo the staging, since the new package is already written.
        for (const auto& entry : *entries) {
            if (entry.name != name) (void)staging->remove_all(entry.name);
        }
    }
    return staging->full_path(name);
}

// The staged file's bytes, with a cap: never more than a download may bring.
core::Result<std::string> read_staged_package(const std::filesystem::path& path, std::size_t max_bytes) {
    // The folder is opened first and the file read by its bare name within it, the same
    // confinement the write used.
    auto folder = core::ConfinedDir::open(path.parent_path());
    if (!folder) return core::fail(std::move(folder.error()));
    return folder->read_file(path.filename(), max_bytes);
}

void remove_staged_package(const std::filesystem::path& path) {
    // A leftover goes with the next stage.
    if (auto folder = core::ConfinedDir::open(path.parent_path())) (void)folder->remove_file(path.filename());
}

// ---- helpers ---------------------------------------------------------------

std::string running_version(const fw::AppHandle& app) { return app.package_info().version; }

std::string update_channel(const fw::AppHandle& app) {
    // Just the end of the identifier counts: ".beta" gives "beta", while ".beta2" gives "stable".
    return app.config().identifier.ends_with(".beta") ? "beta" : "stable";
}

// Waits until no other check, download or install runs. The caller must hold the returned permit
// in a variable for as long as its work lasts.
core::Semaphore::Permit take_update_lock(UpdateReadyState& ready) { return ready.update_check_lock.acquire(); }

void emit_update_ready(const fw::AppHandle& app, const std::string& version) {
    core::json::OrderedValue payload = core::json::OrderedValue::object();
    payload["version"] = version;
    (void)app.emit("update-ready", payload);  // a window that misses it asks get_ready_update
}

}  // namespace

core::json::OrderedValue to_json(const UpdateCheckResult& result) {
    // A missing text becomes null rather than a missing key, so the reader can count on all four
    // keys.
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? core::json::OrderedValue(*text) : core::json::OrderedValue();
    };
    core::json::OrderedValue out = core::json::OrderedValue::object();
    out["available"] = result.available;
    out["currentVersion"] = result.current_version;
    out["latestVersion"] = text_or_null(result.latest_version);
    out["notes"] = text_or_null(result.notes);
    return out;
}

// "1.4.0-rc.1+7" passes; an empty text, a space, a slash, a colon or an underscore does not. ".."
// passes as well, so the text may be used within a longer file name, as staged_file_name does, but
// not as a path of its own.
bool is_safe_version_text(std::string_view version) {
    if (version.empty()) return false;
    for (char c : version) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                        c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Keeps the leading identifier of the error's debug text and drops the rest, which can hold
// details that do not belong in telemetry: "Io(Os { code: 5 })" gives "Io". The loop stops at the
// first other character instead of skipping it, and at 60 characters. A text that starts with
// another character gives "unknown".
std::string update_error_kind(const core::Error& error) {
    const std::string debug = fw::updater_error_debug(error);
    std::string kind;
    for (char c : debug) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        if (!ok || kind.size() == kMaxErrorKindLength) break;
        kind.push_back(c);
    }
    return kind.empty() ? "unknown" : kind;
}

void report_update_failure(const fw::AppHandle& app, std::string_view stage,
                           const std::optional<std::string>& to_version, std::string_view error) {
    TelemetryEvent event("desktop_update_failed");
    // The stage forms the code: "download" gives "update_download_failed". The fields are assigned
    // directly here, so each text goes through telemetry_code first.
    event.reason_code = telemetry_code(fmt::format("update_{}_failed", stage));
    event.error_name = telemetry_code(error);
    event.with_text_property("update_platform", fmt::format("{}-{}", "windows", "x86_64"));
    event.with_text_property("update_channel", update_channel(app));
    // A failed check knows no version yet, so the field stays unset then.
    if (to_version) event.to_version = telemetry_code(*to_version);
    track_event(app, std::move(event));
}

// Gives true when the offered version is staged, now or from an earlier call, false when nothing
// newer is offered, and otherwise an error. It takes the update lock itself, and that lock has a
// single permit: a caller already holding it would wait forever.
core::Result<bool> check_and_stage_update(const fw::AppHandle& app) {
    auto ready = app.try_state<UpdateReadyState>();
    if (!ready) return core::fail("the update state is not registered");
    auto lock = take_update_lock(*ready);
    auto updater = fw::build_updater(app);
    if (!updater) {
        core::log::warn(kUpdaterLogTarget, "updater unavailable: " + updater.error().chain());
        return core::fail(updater.error().to_string());
    }
    // Never cancelled, so stopping the background loop does not break off a check or download that
    // is already running.
    core::CancelToken never;
    auto offered = updater->check(never);
    if (!offered) {
        core::log::warn(kUpdaterLogTarget, "updater check failed (non-fatal): " + offered.error().chain());
        // exchange returns the earlier value, so just the first failure sends an event. Without
        // it, a machine that stays offline would report on each round of the loop.
        if (!ready->check_failure_reported.exchange(true)) {
            report_update_failure(app, "check", std::nullopt, update_error_kind(offered.error()));
        }
        return core::fail("update check failed: " + offered.error().to_string());
    }
    if (!*offered) {
        core::log::info(kUpdaterLogTarget, "updater: already on latest version");
        return false;
    }
    // The outer level is the result of the check, the inner one the optional release. This is a
    // reference into `offered`, which has to live until the end of the function.
    const fw::Update& update = **offered;
    // Compared for equality, not for order. With 1.4.0 staged, an offer of 1.4.0 ends here without
    // a download, while any other version is fetched and takes its place; with nothing staged the
    // test is false.
    if (staged_update_version(*ready) == update.version) return true;

    core::log::info(kUpdaterLogTarget,
                    fmt::format("updater: downloading {} -> {} in the background", running_version(app), update.version));
    auto bytes = updater->download(update, never);
    if (!bytes) {
        core::log::warn(kUpdaterLogTarget, "updater background download failed: " + bytes.error().chain());
        // Unlike a failed check, each failed download is reported.
        report_update_failure(app, "download", update.version, update_error_kind(bytes.error()));
        return core::fail("update download failed: " + bytes.error().to_string());
    }
    auto path = write_staged_package(app, update.version, *bytes);
    if (!path) {
        report_update_failure(app, "stage", update.version, path.error().name);
        return core::fail(path.error().text);
    }
    {
        std::lock_guard staged_lock(ready->staged_mutex);
        // The digest is taken from the downloaded bytes in memory, not from the file just written,
        // so a file that differs from them is noticed at install. The previous entry stays in
        // place until here, because each failure above returns earlier.
        ready->staged = StagedUpdate{update, *path, core::sha256(std::span<const std::uint8_t>(*bytes))};
    }
    // Announced after `staged` is set, so a window that reacts by asking for the ready update
    // finds it.
    emit_update_ready(app, update.version);
    core::log::info(kUpdaterLogTarget, fmt::format("updater: {} staged; a restart applies it", update.version));
    TelemetryEvent staged("desktop_update_staged");
    staged.with_to_version(update.version);
    track_event(app, std::move(staged));
    return true;
}

// The first check runs at once, not after the first interval. An empty recorder_idle counts as
// idle.
void run_background_updater(fw::AppHandle app, std::function<bool()> recorder_idle, const core::CancelToken& stop,
                            const core::Clock& clock) {
    while (!stop.is_cancelled()) {
        if (recorder_idle && !recorder_idle()) {
            // A false result means the stop came during the wait, so the loop ends without another
            // check.
            if (!core::sleep_for(kBusyRecorderWait, stop, clock)) return;
            continue;
        }
        (void)check_and_stage_update(app);  // logs and reports by itself
        // The wait is the same after success and failure, so a failed check is tried again after
        // 1800 s.
        if (!core::sleep_for(kUpdaterInterval, stop, clock)) return;
    }
}

// Just asks: nothing is downloaded or staged, and a failure goes back to the caller without a
// telemetry event. It shares the update lock, so it can wait for as long as a running download
// takes.
core::Result<UpdateCheckResult> check_for_updates(const fw::AppHandle& app) {
    auto ready = app.try_state<UpdateReadyState>();
    if (!ready) return core::fail("the update state is not registered");
    auto lock = take_update_lock(*ready);
    UpdateCheckResult result;
    result.current_version = running_version(app);
    auto updater = fw::build_updater(app);
    if (!updater) return core::fail(updater.error().to_string());
    core::CancelToken never;
    auto offered = updater->check(never);
    if (!offered) return core::fail("update check failed: " + offered.error().to_string());
    // With no release offered, `available` keeps its default and the version and notes stay empty.
    if (*offered) {
        result.available = true;
        result.latest_version = (*offered)->version;
        result.notes = (*offered)->notes;
    }
    return result;
}

// The check and the download run on the calling thread, so the caller must already be off any
// thread that may not block. recorder_idle is a value from the moment of the call and is not asked
// again during the download.
void stage_update_in_background(const fw::AppHandle& app, bool recorder_idle) {
    if (!recorder_idle) return;
    if (auto staged = check_and_stage_update(app); !staged) {
        core::log::debug(kUpdaterLogTarget, "background update stage skipped: " + staged.error().to_string());
    }
}

// ---- install -----------------------------------------------------------------

core::Status install_staged_package(const fw::AppHandle& app, const StagedUpdate& staged) {
    auto updater_state = app.try_state<fw::UpdaterState>();
    // The same cap as for a download, so a file grown since then is not read whole into memory.
    // Without a registered updater state the default limits apply.
    const std::size_t max_bytes =
        updater_state ? updater_state->download_limits().max_bytes : fw::UpdaterState::DownloadLimits{}.max_bytes;
    auto bytes = read_staged_package(staged.path, max_bytes);
    // install_staged_update looks for the words "read staged update" at the start of the text to
    // tell a read failure from an install failure, so this message and the digest one below must
    // keep them.
    if (!bytes) return core::fail("read staged update: " + bytes.error().to_string());
    // The file may have been changed since the download verified it.
    if (core::sha256(std::string_view(*bytes)) != staged.sha256) {
        return core::fail("read staged update: the file is not the package that was verified");
    }
    if (!is_safe_version_text(staged.update.version)) {
        return core::fail(fmt::format("install failed: the version \"{}\" is not a plain version", staged.update.version));
    }
    auto updater = fw::build_updater(app);
    if (!updater) return core::fail("install failed: " + updater.error().to_string());
    // The updater gets the bytes that were just compared, not the path, so a change to the file
    // from here on has no effect on what is installed.
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    // The plug-in verifies the signature once more before it installs.
    if (auto installed = updater->install(staged.update, std::span(data, bytes->size())); !installed) {
        return core::fail("install failed: " + installed.error().to_string());
    }
    // Removed after success alone. After a failure the file stays until a later stage replaces or
    // removes it.
    remove_staged_package(staged.path);
    return {};
}

// Installs the staged package and restarts the application. An error returned before the entry is
// taken out leaves the package staged, so the user can stop the recording or wait for the upload
// and try again.
core::Status install_staged_update(const fw::AppHandle& app, const RecorderGate& recorder) {
    auto ready = app.try_state<UpdateReadyState>();
    if (!ready) return core::fail("No update is staged.");
    // The update lock first, then the start gate; the busy tests come after
    // both, so a recording started during either wait is seen.
    auto lock = take_update_lock(*ready);
    std::optional<core::Semaphore::Permit> gate;
    // While this permit is held no recording can start, so the idle answer below stays true
    // through the install. The gate and both tests are optional; one that is not given does not
    // hold up the install.
    if (recorder.start_gate) gate = recorder.start_gate->acquire();
    if (recorder.idle && !recorder.idle()) return core::fail("A recording is in progress — stop it before restarting.");
    if (recorder.has_active_upload && recorder.has_active_upload()) {
        return core::fail("An upload is still finishing — try again in a moment.");
    }
    std::optional<StagedUpdate> staged;
    {
        std::lock_guard staged_lock(ready->staged_mutex);
        // Taken out before the install and not put back on failure: the next check then finds
        // nothing staged and downloads the version again.
        staged = std::exchange(ready->staged, std::nullopt);
    }
    if (!staged) return core::fail("No update is staged.");
    // Saved before the install, so the record is already in the store when the process ends in a
    // restart.
    save_update_install_report(app, staged->update.version);

    // The task gets its own copies of the handle and the entry. It is joined at once, so the lock
    // and the gate stay held during the whole install.
    auto task = core::spawn_blocking([app, staged = *staged] { return install_staged_package(app, staged); });
    auto installed = task.join();
    // The outer error means the task itself failed; the install's own result is the inner one,
    // tested next.
    if (!installed) return core::fail("install task failed: " + installed.error().to_string());
    if (!*installed) {
        const std::string text = installed->error().to_string();
        report_update_failure(app, "install", staged->update.version,
                              text.starts_with("read staged update") ? "read" : "install");
        // No restart follows a failure, so the report saved above is sent now instead of staying
        // in the store.
        report_update_install(app);
        return core::fail(text);
    }
    core::log::info(kUpdaterLogTarget, fmt::format("updater: {} installed; restarting", staged->update.version));
    // Nothing may start between the install and the restart: the gate and
    // the lock stay taken until the process ends.
    if (gate) gate->forget();
    lock.forget();
    app.restart();
    return {};
}

void save_update_install_report(const fw::AppHandle& app, std::string_view to_version) {
    auto store = fw::open_store(app, kSettingsStoreName);
    if (!store) return;
    core::json::OrderedValue report = core::json::OrderedValue::object();
    // The id and the time are fixed now, so the event, whenever it is sent, carries the moment the
    // install began and not the moment of sending.
    report["event_id"] = core::new_uuid_v4_text();
    report["timestamp"] = core::format_utc_seconds(core::Timestamp::now());
    // Has to be read before the install: after the restart the running version would be the new
    // one.
    report["from_version"] = running_version(app);
    report["to_version"] = std::string(to_version);
    (*store)->set(std::string(kUpdateInstallReportKey), std::move(report));
    // A failed save is just logged, because a missing report must not hold up the install.
    if (auto saved = (*store)->save(); !saved) {
        core::log::debug(kUpdaterLogTarget, "updater: install report not saved: " + saved.error().to_string());
    }
}

// Sends the saved report, if there is one, and otherwise does nothing. The value is taken as a
// local copy before the key is removed.
void report_update_install(const fw::AppHandle& app) {
    auto store = fw::open_store(app, kSettingsStoreName);
    if (!store) return;
    auto stored = (*store)->get(kUpdateInstallReportKey);
    if (!stored) return;
    // Removed before it is read: a report is sent at most once.
    (*store)->remove(kUpdateInstallReportKey);
    (void)(*store)->save();
    // The store is a file that can hold anything under this key, so a wrong type is treated like a
    // missing entry instead of throwing.
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!stored->is_object()) return std::nullopt;
        auto found = stored->find(key);
        if (found == stored->end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    auto event_id = text("event_id");
    auto timestamp = text("timestamp");
    auto from_version = text("from_version");
    auto to_version = text("to_version");
    // An incomplete report is dropped for good, since its key is already removed.
    if (!event_id || !timestamp || !from_version || !to_version) return;
    TelemetryEvent event("desktop_update_install_started");
    event.with_event_id_and_timestamp(*event_id, *timestamp);
    event.with_to_version(*to_version);
    event.with_text_property("from_version", *from_version);
    track_event(app, std::move(event));
}

// The two steps take the update lock separately, because the second would wait forever if this
// function held it. Between them another caller may install the package, and then this one gets
// "No update is staged."
core::Status install_update_and_relaunch(const fw::AppHandle& app, const RecorderGate& recorder) {
    auto staged = check_and_stage_update(app);
    if (!staged) return core::fail(std::move(staged.error()));
    // False means the running version is the latest. A version staged earlier gives true and is
    // installed without a new download.
    if (!*staged) return core::fail("no update available");
    return install_staged_update(app, recorder);
}

}  // namespace zolmi::service
