/*
 * Reports camera and microphone consent, opens settings pages through Explorer, and starts and
 * stops the microphone level monitor. Consent checks build a registry reader over the
 * application's desktop, ask for the state of a capability and answer with JSON or a yes or no.
 * Starting a monitor answers with a generation number, which the caller hands back to stop it.
 */
#include "commands/desktop_commands.hpp"

#include <memory>

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "platform/desktop/desktop.hpp"
#include "recording/mic_monitor.hpp"
#include "recording/recorder_host.hpp"

namespace zolmi::commands {
namespace {

// The consent store of the application's desktop, read while the call runs.
recording::RegistryStringReader consent_reader(const fw::AppHandle& app) {
    // The empty owner makes this a shared_ptr that points at the desktop without owning it:
    // nothing is counted or deleted. The reader must therefore not outlive the application's
    // desktop; both users below drop it before they return.
    return recording::desktop_registry_reader(
        std::shared_ptr<const platform::desktop::Desktop>(std::shared_ptr<void>(), &app.desktop()));
}

}  // namespace

// Case counts: "Camera" gives Other, as does an empty text. The callers choose what Other means:
// an immediate yes for a permission request, the general page for the privacy settings.
PermissionKind parse_permission_kind(std::string_view name) {
    if (name == "camera") return PermissionKind::Camera;
    if (name == "microphone") return PermissionKind::Microphone;
    return PermissionKind::Other;
}

core::Status open_settings_page(const fw::AppHandle& app, std::string_view uri) {
    // Success says only that Explorer was started, not that the page appeared.
    if (auto started = app.desktop().start_program({"explorer.exe", std::string(uri)}); !started) {
        return core::fail("open settings failed: " + started.error().to_string());
    }
    return {};
}

core::json::OrderedValue to_json(const DesktopPermissionsDto& permissions) {
    core::json::OrderedValue out = core::json::OrderedValue::object();
    // The front end reads these camelCase keys, so renaming a field of the struct must leave the
    // key as it is.
    out["screenRecording"] = std::string(recording::permission_state_name(permissions.screen_recording));
    out["accessibility"] = std::string(recording::permission_state_name(permissions.accessibility));
    out["microphone"] = std::string(recording::permission_state_name(permissions.microphone));
    out["camera"] = std::string(recording::permission_state_name(permissions.camera));
    out["ready"] = permissions.ready;
    return out;
}

DesktopPermissionsDto check_desktop_permissions(const fw::AppHandle& app) {
    const auto reader = consent_reader(app);
    DesktopPermissionsDto out;
    // Only these two fields are filled in; the others keep the struct's defaults, so `ready` is
    // true whatever the two states are.
    out.microphone = recording::privacy_consent_state(recording::ConsentCapability::Microphone, reader);
    out.camera = recording::privacy_consent_state(recording::ConsentCapability::Camera, reader);
    return out;
}

bool request_desktop_permission(const fw::AppHandle& app, std::string_view permission) {
    const PermissionKind kind = parse_permission_kind(permission);
    // Returns before a reader is built: "accessibility", for example, is answered without a
    // registry lookup.
    if (kind == PermissionKind::Other) return true;
    const auto capability =
        kind == PermissionKind::Camera ? recording::ConsentCapability::Camera : recording::ConsentCapability::Microphone;
    // The test is for a denial, not for a grant, so NotNeeded also gives true.
    return recording::privacy_consent_state(capability, consent_reader(app)) != recording::PermissionState::Denied;
}

void handle_check_desktop_permissions(fw::Invoke& call) {
    answer_value(call, check_desktop_permissions(injected_app(call)));
}

void handle_request_desktop_permission(fw::Invoke& call) {
    auto permission = read_arg(call, "permission", args::text());
    if (!permission) return reject(call, permission.error());
    answer_value(call, request_desktop_permission(injected_app(call), *permission));
}

void handle_start_mic_monitor(fw::Invoke& call) {
    auto host = injected_state<recording::RecorderHost>(call, "app");
    if (!host) return reject(call, host.error());
    auto device = read_optional_arg(call, "deviceId", args::text());
    // This catches a device id that could not be read. An absent one is no error: it passes on as
    // an empty optional.
    if (!device) return reject(call, device.error());
    answer_value(call, recording::start_mic_monitor(*host, std::move(*device)));
}

// Takes the number that handle_start_mic_monitor answered. Unlike starting, stopping needs no
// recorder host.
void handle_stop_mic_monitor(fw::Invoke& call) {
    auto generation = read_arg(call, "generation", args::count());
    if (!generation) return reject(call, generation.error());
    recording::stop_mic_monitor(*generation);
    answer_null(call.responder());
}

}  // namespace zolmi::commands
