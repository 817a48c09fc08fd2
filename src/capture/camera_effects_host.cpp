/*
 * Binds the store's two callbacks to the application; each lambda holds its own copy of the
 * handle, so neither depends on the reference passed in.
 */
#include "capture/camera_effects.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::capture {

CameraEffectsHost camera_effects_host(const platform::framework::AppHandle& app) {
    return CameraEffectsHost{
        [app] { return app.path().app_data_dir(); },
        [app](const core::json::OrderedValue& payload) {
            return app.emit("camera-effects-changed", payload);
        },
    };
}

}  // namespace zolmi::capture
