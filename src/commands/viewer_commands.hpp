#pragma once

// Commands that open the studio editor and serve the recordings kept on this
// PC: the viewer window, its payload, and the file shown in Explorer.

#include <filesystem>

#include "core/error.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

// The file as Explorer may be given it: an existing regular file inside the
// local-recordings folder, reached without a link on the way, else
// "Recording file not found".
core::Result<std::filesystem::path> local_recording_file(const platform::framework::AppHandle& app,
                                                         const std::filesystem::path& path);

// Shows the file selected in Explorer; the file must pass
// `local_recording_file`.
core::Status reveal_local_recording_file(const platform::framework::AppHandle& app, const std::filesystem::path& path);

void open_editor_task(platform::framework::Invoke call);                  // `publicId` text
void handle_show_local_viewer(platform::framework::Invoke& call);         // `id` text
// Asynchronous, unlike the other viewer commands: it reads and parses up to
// five documents of the folder (the cursor track alone may be tens of MB),
// which must not hold the thread that delivers every other command.
void read_local_recording_task(platform::framework::Invoke call);         // `id` text
void handle_reveal_local_recording_file(platform::framework::Invoke& call);  // `path` path

}  // namespace zolmi::commands
