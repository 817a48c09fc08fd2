#pragma once

// The set-up panel's device commands: the microphones and cameras of the PC,
// a short level check of the chosen microphone, and the privacy pages of the
// system settings. All five run as tasks; device work runs on the blocking
// pool.

#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/camera/media_foundation.hpp"
#include "platform/framework/invoke.hpp"
#include "recording/capture_source.hpp"

namespace zolmi::commands {

void list_audio_input_devices_task(platform::framework::AppHandle app, platform::framework::Responder answer);
// `app` injected, `deviceId` optional text.
void check_microphone_input_task(platform::framework::Invoke call);
void list_webcam_devices_task(platform::framework::AppHandle app, platform::framework::Responder answer);
void request_camera_permission_task(platform::framework::AppHandle app, platform::framework::Responder answer);
// `pane` optional text.
void open_privacy_settings_task(platform::framework::Invoke call);

// The cameras in the camera system's order: friendly name and symbolic link.
core::Result<std::vector<recording::WebcamDeviceDto>> enumerate_webcam_devices(platform::camera::MediaFoundation& media);

// The settings page for a "pane": "ms-settings:privacy-webcam",
// "ms-settings:privacy-microphone" or "ms-settings:privacy".
std::string privacy_settings_uri(const std::optional<std::string>& pane);

}  // namespace zolmi::commands
