#include "commands/recording_wiring.hpp"

#include <memory>
#include <string>

#include "capture/displays.hpp"
#include "capture/windows.hpp"
#include "platform/capture/screen_capture.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/plugins/notification.hpp"
#include "service/auth_state.hpp"
#include "shell/agent_bridge.hpp"

namespace zolmi::commands {

namespace fw = platform::framework;

recording::RecordingServices recording_services(const fw::AppHandle& app) {
    recording::RecordingServices out;
    out.desktop = &app.desktop();
    // The application owns these for its whole life, so plain pointers do.
    if (auto host = app.try_state<platform::capture::CaptureHost>()) out.capture_host = host.get();
    out.displays = &capture::DisplayRegistry::process_wide();
    out.windows = &capture::WindowRegistry::process_wide();

    const fw::WeakAppHandle weak = app.downgrade();
    out.app_data_dir = [weak]() -> core::Result<std::filesystem::path> {
        auto strong = weak.upgrade();
        if (!strong) return core::fail("the application has ended");
        return strong->path().app_data_dir();
    };
    out.show_notification = [weak](std::string_view title, std::string_view body) {
        auto strong = weak.upgrade();
        if (!strong) return;
        // A notification that cannot be shown changes nothing for the recording.
        if (auto notifications = strong->try_state<fw::Notifications>()) {
            (void)notifications->show(std::string(title), std::string(body));
        }
    };
    if (auto auth = app.try_state<service::AuthState>()) {
        out.current_access_token = [auth] { return service::current_access_token(*auth); };
        out.clear_desktop_session = [auth, weak]() -> core::Status {
            auto strong = weak.upgrade();
            if (!strong) return core::fail("the application has ended");
            return service::clear_desktop_session(*auth, *strong);
        };
    }
    out.end_agent_bridge_session = [](std::string_view recording_id) { shell::end_agent_bridge_session(recording_id); };
    return out;
}

}  // namespace zolmi::commands
