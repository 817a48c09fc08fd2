#pragma once

// Every web view renders at exactly its window's scale factor: automatic
// monitor-scale detection is switched off and the rasterization scale pinned,
// once when the web view is created (the "webview-scale" plug-in) and again
// on each scale change of its window (the window-event handler).

#include <memory>

#include "platform/framework/app.hpp"
#include "platform/framework/window.hpp"

namespace zolmi::shell {

// A plug-in with no commands, settings or state; its only content is the
// hook run for every new web view.
std::shared_ptr<platform::framework::Plugin> webview_scale_plugin();

// The hook: pins the web view of `window` to the window's scale factor (1.0
// when it cannot be read), on the UI thread. When that cannot be arranged it
// logs one warning; web-view creation goes on either way.
void apply_webview_scale(const platform::framework::Window& window);

// On the UI thread that owns the web view: detection off, then the scale.
// A web view without scale control is left alone, silently.
void pin_webview_rasterization_scale(platform::framework::Webview& webview, double scale);

}  // namespace zolmi::shell
