#pragma once

// Updater plug-in ("updater"): finds an offered release at the configured
// endpoint, downloads its package and checks the package's minisign
// signature against the configured public key, and installs it.
//
// Configuration (the context's `updater` value):
//
//     {"endpoints": ["https://zolmi.com/api/releases/latest?channel=stable"
//                    "&platform={{target}}-{{arch}}&format=zolmi-updater-v1"],   (one text)
//      "pubkey": "<Base64 of the two-line minisign public key text>"}
//
// "{{target}}" and "{{arch}}" become "windows" and "x86_64" (the system the
// program is built for). Endpoints are asked in order: one that fails (no
// answer, not 2xx, no valid manifest) passes the turn to the next, and the
// last failure is the check's error.
//
// An endpoint answers 204 when nothing is offered, or 200 with the manifest:
//
//     {"version": "1.2.0", "notes": "...", "pub_date": "2025-03-01T09:05:07Z",
//      "url": "https://.../zolmi-1.2.0.update", "signature": "<minisign signature>"}
//
// "version" (semantic version), "url" (http or https) and "signature" (the
// four-line minisign text, or its Base64) are required; "notes" and
// "pub_date" (RFC 3339) may be missing or null. A release is offered when its
// version is newer than the running one.
//
// Errors are core::Error values with an UpdaterError cause. Their display
// text is `to_string()`; `updater_error_debug(error)` gives the debug text,
// which starts with the kind's name: `Signature("signature verification failed")`.
//
// Front-end command (granted to the application windows by the capability
// table): "plugin:updater|check" takes no arguments (extra ones are ignored),
// runs the check on the blocking pool and answers null when nothing newer is
// offered, otherwise the update as an object with its keys in this order:
//
//     {"version": "1.2.0", "currentVersion": "1.1.82",
//      "date": "2025-03-01T09:05:07Z" or null, "body": "<release notes>" or null}
//
// A failure (configuration, network, status, manifest) is refused with the
// error's display text. Downloading and installing are the back end's work
// (staging and restart-to-update), so the plug-in offers the front end no
// command for them.
//
//     auto updater = framework::build_updater(app);
//     if (!updater) ...;
//     auto update = updater->check(cancel);        // none, an Update, or an error
//     auto bytes = updater->download(**update, cancel);
//     auto installed = updater->install(**update, *bytes);

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::platform::framework {

// What the placeholders of an endpoint stand for.
inline constexpr std::string_view kUpdaterTarget = "windows";
inline constexpr std::string_view kUpdaterArch = "x86_64";

enum class UpdaterErrorKind {
    Config,      // the configuration, the running version or the plug-in's registration
    Network,     // no answer, or the connection broke while the body was read
    HttpStatus,  // an answer outside 2xx
    Manifest,    // an answer that is not a valid manifest
    Signature,   // a signature that cannot be read or does not verify
    Io,          // the package could not be written for installation
    Cancelled,   // the CancelToken fired
};

// The typed cause every updater error carries.
struct UpdaterError {
    UpdaterErrorKind kind = UpdaterErrorKind::Config;
};

std::string_view updater_error_kind_name(UpdaterErrorKind kind);
std::optional<UpdaterErrorKind> updater_error_kind(const core::Error& error);
// The kind's name followed by the error with its causes, quoted:
// `HttpStatus("Download request failed with status: 404 Not Found")`.
std::string updater_error_debug(const core::Error& error);

// A release offered by the endpoint.
struct Update {
    std::string version;          // the offered version
    std::string current_version;  // the running version when the check ran
    std::optional<std::string> notes;
    std::optional<std::string> date;  // RFC 3339, as published
    std::string download_url;
    std::string signature;  // as the manifest gave it
};

// One install the stand-in carried out.
struct InstallRequest {
    std::string version;
    std::filesystem::path package_path;
    std::size_t bytes = 0;
};

// The plug-in's state: where installs go and what was installed.
class UpdaterState {
public:
    explicit UpdaterState(WeakAppHandle app) : app_(std::move(app)) {}

    // The folder the stand-in installs packages into (app cache
    // "updater-install"); resolved on each install.
    core::Result<std::filesystem::path> install_dir() const;
    std::vector<InstallRequest> installs() const;
    // Tests: every install fails with this error until cleared.
    void fail_installs(std::optional<core::Error> error);
    // An install ends the process (exit code 0) once the package is in
    // place, the way an installer replaces a running program; by default it
    // returns.
    void set_install_ends_process(bool ends);

    // A download is bounded in size and in time: a package larger than
    // `max_bytes` or one still arriving after `time_limit` fails (kind
    // Network). Defaults: 512 MiB, 30 minutes.
    struct DownloadLimits {
        std::size_t max_bytes = 512 * 1024 * 1024;
        std::chrono::milliseconds time_limit = std::chrono::minutes(30);
    };
    DownloadLimits download_limits() const;
    // Tests: smaller bounds than the defaults.
    void set_download_limits(DownloadLimits limits);

private:
    friend class Updater;
    friend class UpdaterPlugin;

    WeakAppHandle app_;
    mutable std::mutex mutex_;
    std::vector<InstallRequest> installs_;
    std::optional<core::Error> injected_failure_;
    bool install_ends_process_ = false;
    DownloadLimits download_limits_;
    // Fired when the application exits: a front-end check still waiting on
    // the network ends then instead of holding the application's state.
    core::CancelToken exiting_;
};

class Updater {
public:
    // Asks the endpoints in order; none when nothing newer is offered.
    core::Result<std::optional<Update>> check(const core::CancelToken& cancel) const;
    // The package's bytes once its signature verified.
    core::Result<std::vector<std::uint8_t>> download(const Update& update, const core::CancelToken& cancel) const;
    // Verifies the bytes again and hands them to the installer (stand-in:
    // written into the install folder and recorded).
    core::Status install(const Update& update, std::span<const std::uint8_t> bytes) const;

    const std::vector<std::string>& endpoints() const { return endpoints_; }
    const std::string& current_version() const { return current_version_; }

private:
    friend core::Result<Updater> build_updater(const AppHandle& app);
    friend class UpdaterPlugin;
    Updater(core::http::Client client, std::vector<std::string> endpoints, core::minisign::PublicKey key,
            std::string current_version, std::shared_ptr<UpdaterState> state);
    core::Status verify(const Update& update, std::span<const std::uint8_t> bytes) const;

    core::http::Client client_;
    std::vector<std::string> endpoints_;  // placeholders filled in
    core::minisign::PublicKey key_;
    std::string current_version_;
    std::shared_ptr<UpdaterState> state_;
};

// Builds an updater from the context's configuration and the running
// version; fails (kind Config) on a missing or broken configuration or when
// the plug-in is not registered.
core::Result<Updater> build_updater(const AppHandle& app);

// Reads an endpoint's manifest (the fields above); `current_version` is left
// empty.
core::Result<Update> parse_update_manifest(std::string_view text);

// Semantic-version precedence: true when `a` is newer than `b`. Fails when
// either is not a semantic version.
core::Result<bool> semver_newer(std::string_view a, std::string_view b);

class UpdaterPlugin : public Plugin {
public:
    std::string_view name() const override { return "updater"; }
    core::Status setup(AppHandle& app) override;
    bool invoke(std::string_view command, Invoke& call) override;
    void on_run_event(AppHandle& app, RunEvent& event) override;
};

// The front end's form of a check's outcome: null, or the object described
// above.
core::json::OrderedValue update_check_answer(const std::optional<Update>& update);

}  // namespace zolmi::platform::framework
