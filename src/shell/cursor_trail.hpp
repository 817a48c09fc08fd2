#pragma once

// The cursor-trail overlay of a recording: a click-through window over the
// recorded area and the thread that follows the pointer while Control is held.

#include "core/error.hpp"
#include "platform/framework/app.hpp"
#include "shell/placement.hpp"

namespace zolmi::shell {

// Ends a running overlay first, then places and shows "cursor-trail" over the
// area (physical) and starts the trail thread. An area narrower or lower
// than 2 pixels succeeds without an overlay. On an error no thread runs.
core::Status start_cursor_trail(const platform::framework::AppHandle& app, const RectF& area);

// Stops the trail thread, if one runs, and waits for it; switches annotation
// mode off. `stop_cursor_trail` (overlays.hpp) calls it before hiding.
void end_cursor_trail_session(const platform::framework::AppHandle& app);

}  // namespace zolmi::shell
