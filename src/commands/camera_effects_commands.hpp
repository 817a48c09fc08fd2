#pragma once

// Synchronous handlers of the camera effects: the bodies are the capture
// subsystem's (capture/camera_effects.hpp).

#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

// No arguments; answers the CameraEffects or the slot's failure text.
void handle_get_camera_effects(platform::framework::Invoke& call);
// `app` injected, `effects` CameraEffects; answers null or the failure text.
void handle_set_camera_effects(platform::framework::Invoke& call);
// `app` injected; answers the stored background's bytes as a raw body.
void handle_read_camera_background(platform::framework::Invoke& call);
// `app` injected, `bytes` the image file; answers null or the failure text.
void handle_import_camera_background(platform::framework::Invoke& call);

}  // namespace zolmi::commands
