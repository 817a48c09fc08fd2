#pragma once

// The webcam bubble's controls window ("webcam-controls") and the hover
// watcher that shows it when the pointer comes onto or near the bubble and
// hides it 0.9 s after the pointer went away, or at once while the bubble is
// being dragged. The controls sit over the middle of the bubble and follow it.

#include <chrono>
#include <optional>

#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::shell {

// What the watcher carries from one tick to the next.
struct HoverState {
    std::optional<std::chrono::steady_clock::time_point> last_near;  // pointer last on or near, bubble visible
    bool held = false;  // the primary button went down on the bubble and is still down
    bool fast = false;  // the bubble was visible: poll every 50 ms, else 400 ms
    bool operator==(const HoverState&) const = default;
};

// Setup: starts the thread "webcam-controls-hover" once per process.
void start_webcam_controls_hover(const platform::framework::AppHandle& app);

// One tick, on the main thread: reveals, keeps or hides the controls.
HoverState webcam_controls_hover_tick(const platform::framework::AppHandle& app, const HoverState& previous,
                                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Places (132 x 52 over the bubble's centre, inside the work area) and shows
// the controls, which never appear in a recording.
core::Status reveal_webcam_controls(const platform::framework::AppHandle& app);
core::Status place_webcam_controls(const platform::framework::AppHandle& app);

// The bubble moved or was resized: visible controls follow it, unless the
// pointer is on them.
core::Status follow_webcam_with_controls(const platform::framework::AppHandle& app);

}  // namespace zolmi::shell
