#include "shell/setup.hpp"

#include "capture/camera_effects.hpp"
#include "core/log.hpp"
#include "platform/framework/plugins/deep_link.hpp"
#include "shell/agent_bridge.hpp"

namespace zolmi::shell {
namespace framework = platform::framework;
namespace {

constexpr std::string_view kTarget = "zolmi_desktop_lib";

// The person-segmentation model lives in "segmentation" among the resources;
// the web views may load it, but nothing below it.
void allow_segmentation_assets(framework::AppHandle& app) {
    auto resources = app.path().resource_dir();
    if (!resources) {
        core::log::warn(kTarget, "camera segmentation assets unavailable: " + resources.error().chain());
        return;
    }
    auto allowed = app.asset_protocol_scope().allow_directory(*resources / "segmentation", false);
    if (!allowed) core::log::warn(kTarget, "camera segmentation assets unavailable: " + allowed.error().chain());
}

void register_deep_link_scheme(framework::AppHandle& app) {
    auto deep_link = app.try_state<framework::DeepLink>();
    if (!deep_link) {
        core::log::warn(kTarget, "deep link registration failed (non-fatal): the deep-link plug-in is not loaded");
        return;
    }
    if (auto registered = deep_link->register_scheme("zolmi"); !registered) {
        core::log::warn(kTarget, "deep link registration failed (non-fatal): " + registered.error().chain());
    }
}

}  // namespace

core::Status setup_app(framework::AppHandle& app) {
    allow_segmentation_assets(app);
    if (auto loaded = capture::load_camera_effects(capture::camera_effects_host(app)); !loaded) {
        core::log::warn(kTarget, "Camera settings unavailable: " + loaded.error().to_string());
    }
    start_agent_bridge(app);
    register_deep_link_scheme(app);
    return {};
}

}  // namespace zolmi::shell
