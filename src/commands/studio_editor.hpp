#pragma once

// The editor window of one recording in the studio.

#include <string_view>

#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::commands {

// Opens the "editor" window on the recording's studio page. An editor
// already showing that recording is brought forward; one showing another
// recording is never closed unasked (it may hold unsaved edits): it gets
// "editor-open-requested" with {"publicId"} and saves, then moves on itself.
// The id must be letters, digits, "-" or "_" (it goes into the page address
// as given), otherwise "invalid public_id" and nothing happens.
core::Status open_studio_editor(const platform::framework::AppHandle& app, std::string_view public_id);

}  // namespace zolmi::commands
