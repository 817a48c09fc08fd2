/*
 * Pins each web view it is given to its window's scale factor. The plug-in does this when a web
 * view is ready and other callers can ask for it again; both paths read the scale first and then
 * post the change to the web view.
 */
#include "shell/webview_scale.hpp"

#include "core/log.hpp"

namespace zolmi::shell {

namespace framework = platform::framework;

namespace {

constexpr std::string_view kWebviewScaleLogTarget = "zolmi_desktop_lib::webview_scale";

class WebviewScalePlugin : public framework::Plugin {
public:
    std::string_view name() const override { return "webview-scale"; }
    void on_webview_ready(framework::Window& window) override { apply_webview_scale(window); }
};

}  // namespace

std::shared_ptr<framework::Plugin> webview_scale_plugin() { return std::make_shared<WebviewScalePlugin>(); }

void apply_webview_scale(const framework::Window& window) {
    auto factor = window.scale_factor();
    double scale = factor ? *factor : 1.0;
    // The scale is captured by value, so the callback does not depend on this call's locals if it
    // runs later. An error here means the callback could not be posted.
    auto posted = window.with_webview([scale](framework::Webview& webview) {
        pin_webview_rasterization_scale(webview, scale);
    });
    if (!posted) {
        core::log::warn(kWebviewScaleLogTarget, "webview scale setup failed: " + posted.error().to_string());
    }
}

void pin_webview_rasterization_scale(framework::Webview& webview, double scale) {
    // A runtime without scale control keeps its defaults.
    if (!webview.supports_scale_control()) return;
    // Detection goes off first, so the runtime cannot replace the pinned scale.
    webview.set_should_detect_monitor_scale_changes(false);
    webview.set_rasterization_scale(scale);
}

}  // namespace zolmi::shell
