#pragma once

// What a tray menu pick or an icon click does. The handlers run on the main
// thread; long work runs as tasks nobody waits for.

#include <memory>
#include <string>

#include "platform/framework/app.hpp"
#include "shell/tray.hpp"

namespace zolmi::shell {

void handle_tray_menu_event(const platform::framework::AppHandle& app, const std::string& item_id);
void handle_tray_icon_event(const std::shared_ptr<LastTrayState>& last, const platform::framework::AppHandle& app,
                            const platform::framework::TrayIconEvent& event);

// Shows the panel and asks the front end for the source picker twice, 300 ms
// apart (the recording itself is started by the front end). Blocks for the
// pause: run it as a task.
void start_recording_from_tray(const platform::framework::AppHandle& app);

// Stops the running recording the way the front end's stop does; a stop
// that finds nothing to stop is logged at information level.
void tray_stop_task(const platform::framework::AppHandle& app);
void tray_cancel_task(const platform::framework::AppHandle& app);

}  // namespace zolmi::shell
