#include "shell/session_host.hpp"

#include "core/log.hpp"
#include "local/viewer.hpp"
#include "recording/recording_controller.hpp"
#include "shell/main_panel.hpp"
#include "shell/run_events.hpp"

namespace zolmi::shell {

bool AppSessionHost::show_onboarding_if_open() const {
    auto app = app_.upgrade();
    return app && shell::show_onboarding_if_open(*app);
}

void AppSessionHost::show_main() const {
    if (auto app = app_.upgrade()) shell::show_main(*app);
}

core::Status AppSessionHost::open_local_viewer_window(std::string_view recording_id, bool auto_opened) const {
    auto app = app_.upgrade();
    if (!app) return core::fail("the application has ended");
    return local::open_local_viewer_window(*app, recording_id, auto_opened);
}

}  // namespace zolmi::shell
