#pragma once

// What the stand-in web views' pages draw in their windows, as the desktop's
// screen reads see it. A page with a body fills its window in the
// application's colour. The annotation page ("#cursor-trail") draws only the
// trail at the points the program sends it, so the screen beneath shows
// through. The webcam page ("#webcam") draws the camera's current frame from
// "webcam-start" until "webcam-stop", scaled to cover the window, mirrored
// as told and cut to the bubble's shape (square, pill or circle, from
// "webcam-layout-changed").

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/desktop/desktop.hpp"
#include "platform/framework/context.hpp"

namespace zolmi::platform::framework {

// The fill of a page with a body.
inline constexpr std::uint32_t kAppWindowColour = 0xFF6A4CFF;
// The trail's dots.
inline constexpr std::uint32_t kTrailColour = 0xFFFFC400;
// Trail points kept: the newest ones, older ones fade out of the trail.
inline constexpr std::size_t kTrailPoints = 24;
// Radius of a trail dot in logical pixels.
inline constexpr double kTrailDotRadius = 6.0;

class PageView {
public:
    virtual ~PageView() = default;
    // An event that reached the window's web view, its payload as JSON text.
    // Never throws.
    virtual void receive(std::string_view event, std::string_view payload) noexcept;
    // What the page shows now in a window at `window_rect` (physical pixels);
    // null when it draws nothing.
    virtual std::shared_ptr<const desktop::WindowPicture> picture(const desktop::Rect& window_rect) = 0;
};

// The page of a window, chosen by its url's fragment. Null for an opaque
// window whose page only fills its body: its fill is the desktop's.
std::shared_ptr<PageView> make_page_view(const WindowConfig& config, std::weak_ptr<desktop::Desktop> desktop);

}  // namespace zolmi::platform::framework
