#pragma once

// Small commands about the desktop: permission states, Windows settings
// pages and the microphone level monitor of the recorder panel.

#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/invoke.hpp"
#include "recording/start_failure.hpp"

namespace zolmi::commands {

enum class PermissionKind { Camera, Microphone, Other };

// Exactly "camera" or "microphone"; every other text is other.
PermissionKind parse_permission_kind(std::string_view name);

// Starts "explorer.exe" with the settings URI and does not wait for it;
// fails with "open settings failed: {}".
core::Status open_settings_page(const platform::framework::AppHandle& app, std::string_view uri);

// The answer of `check_desktop_permissions`.
struct DesktopPermissionsDto {
    recording::PermissionState screen_recording = recording::PermissionState::NotNeeded;
    recording::PermissionState accessibility = recording::PermissionState::NotNeeded;
    recording::PermissionState microphone = recording::PermissionState::NotNeeded;
    recording::PermissionState camera = recording::PermissionState::NotNeeded;
    bool ready = true;
};
// {"screenRecording","accessibility","microphone","camera","ready"}
core::json::OrderedValue to_json(const DesktopPermissionsDto& permissions);

// The microphone's and the camera's consent from the system's privacy
// store; screen recording and accessibility need nothing here.
DesktopPermissionsDto check_desktop_permissions(const platform::framework::AppHandle& app);

// True unless the system's privacy store denies the camera or microphone;
// any other permission name is true at once. Nothing is asked of the user.
bool request_desktop_permission(const platform::framework::AppHandle& app, std::string_view permission);

void handle_check_desktop_permissions(platform::framework::Invoke& call);
void handle_request_desktop_permission(platform::framework::Invoke& call);  // `permission` text
// `deviceId` optional text; answers the new monitor's generation.
void handle_start_mic_monitor(platform::framework::Invoke& call);
// `generation` count; null.
void handle_stop_mic_monitor(platform::framework::Invoke& call);

}  // namespace zolmi::commands
