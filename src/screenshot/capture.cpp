/*
 * Takes a screenshot of a display or of an area dragged on it, stores it as a PNG and passes it
 * on. `capture_screenshot` runs the whole path on the calling thread, which sleeps and may wait
 * for the user: it hides the main window, picks the display, gets the rectangle, reads the pixels
 * and writes the file. The result then goes to the editor window through the pending slot, or
 * straight to `deliver_screenshot` when the editor is off or does not open. The main window
 * returns on each path except the one where the editor opened.
 */
#include "screenshot/capture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "capture/capture_target.hpp"
#include "capture/displays.hpp"
#include "core/channel.hpp"
#include "core/image.hpp"
#include "core/log.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/window.hpp"
#include "recording/recording_enums.hpp"
#include "screenshot/files.hpp"
#include "screenshot/upload.hpp"
#include "shell/area_select.hpp"
#include "shell/settings.hpp"
#include "shell/whats_new.hpp"

namespace zolmi::screenshot {
namespace desktop = platform::desktop;

namespace {

constexpr std::string_view kCaptureLogTarget = "zolmi_desktop_lib::screenshot";

void show_main(const fw::AppHandle& app) {
    if (auto main = app.get_window("main")) {
        (void)main->show();
        (void)main->set_focus();
    }
}

// Tries the requested display, then the monitor under the pointer, then the primary one. An id
// that no longer resolves falls through to the next choice instead of failing, so nothing is
// returned only when all three give no display.
std::optional<desktop::Rect> display_rect(const fw::AppHandle& app, std::optional<std::uint32_t> display_id) {
    if (display_id) {
        if (auto bounds = capture::display_bounds(app.desktop(), capture::DisplayRegistry::process_wide(), *display_id)) {
            return desktop::Rect{bounds->x, bounds->y, static_cast<std::int32_t>(bounds->width),
                                 static_cast<std::int32_t>(bounds->height)};
        }
    }
    auto of = [](const fw::Monitor& m) {
        return desktop::Rect{m.position.x, m.position.y, static_cast<std::int32_t>(m.size.width),
                             static_cast<std::int32_t>(m.size.height)};
    };
    if (auto pointer = app.cursor_position()) {
        auto monitor = app.monitor_from_point(pointer->x, pointer->y);
        if (monitor && *monitor) return of(**monitor);
    }
    auto primary = app.primary_monitor();
    if (primary && *primary) return of(**primary);
    return std::nullopt;
}

// A clock set before 1970 answers 0, since a negative count cast to unsigned would become a huge
// number.
std::uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The area the user drags on the display, or the error to answer.
core::Result<desktop::Rect> select_area(const fw::AppHandle& app, const desktop::Rect& display,
                                        const CaptureTimings& timings) {
    auto [sender, receiver] = core::Oneshot<std::optional<recording::SourceHighlightRectDto>>::make();
    // The waiter is installed before the overlay is shown, so even an immediate answer finds a
    // receiver. If showing fails, it is taken out again and no stale sender stays in the
    // process-wide slot.
    shell::AreaSelectWaiter::process_wide().install(std::move(sender));
    const recording::SourceHighlightRectDto shown{static_cast<double>(display.x), static_cast<double>(display.y),
                                                  static_cast<double>(display.width),
                                                  static_cast<double>(display.height)};
    if (auto shown_ok = shell::show_area_select(app, shown, recording::AreaSelectPurposeDto::Screenshot); !shown_ok) {
        (void)shell::AreaSelectWaiter::process_wide().take();
        return core::fail(std::move(shown_ok.error()));
    }
    auto selection = receiver.recv_for(timings.area_limit);
    if (!selection && selection.error() == core::RecvError::timed_out) {
        // Nobody answered: withdraw the overlay so it cannot answer later.
        (void)shell::AreaSelectWaiter::process_wide().take();
        (void)shell::hide_area_select(app);
    }
    // A timeout, a sender dropped without answering and an answer without a rectangle all end as
    // "cancelled".
    if (!selection || !*selection) return core::fail("cancelled");
    // The screen is read only after this pause, so an overlay still closing has that long to leave
    // the picture.
    std::this_thread::sleep_for(timings.after_area);
    // The selection is relative to the display's corner, while the grab needs desktop coordinates:
    // on a display at x 1920, a selection at 100.4 starts at 2020. The sum is made in 64 bits, so
    // a saturated value cannot overflow it.
    const recording::SourceHighlightRectDto& r = **selection;
    return clip_grab_rect(static_cast<std::int64_t>(display.x) + round_saturating(r.x),
                          static_cast<std::int64_t>(display.y) + round_saturating(r.y), round_saturating(r.width),
                          round_saturating(r.height), display);
}

// Opens the editor on a stored screenshot. An empty result means the window could not be built,
// and the caller then has to deliver the file itself.
std::optional<ScreenshotFinished> open_editor(const fw::AppHandle& app, const std::filesystem::path& path, bool upload,
                                              bool main_was_visible) {
    const std::uint64_t id = next_screenshot_id();
    // The entry is put in the slot before the window exists, so the editor's page can find it as
    // soon as it loads; a failed build takes it out again by its id.
    pending_slot(app).put(PendingScreenshot{id, path, std::nullopt, std::nullopt, std::nullopt, upload, false});
    auto window = fw::WindowBuilder(app, std::string(kEditorLabel), "index.html#screenshot-editor")
                      .title("Annotate screenshot")
                      .inner_size(1120, 780)
                      .min_inner_size(720, 520)
                      .center()
                      .build();
    if (window) {
        (void)window->set_focus();
        (void)shell::record_feature_tried(app, "screenshot_markup");
        return ScreenshotFinished{path_text(path), std::nullopt, ClipboardOutcome::none, std::nullopt, false, true};
    }
    (void)pending_slot(app).take(id);
    const std::string text = "open screenshot editor: " + window.error().to_string();
    core::log::warn(kCaptureLogTarget, "screenshot editor did not open, copying directly: " + text);
    // `capture_screenshot` left the main window hidden in expectation of the editor, so it has to
    // come back here.
    if (main_was_visible) show_main(app);
    return std::nullopt;
}

}  // namespace

const core::json::Enumeration<ScreenshotMode>& screenshot_mode_enumeration() {
    static const core::json::Enumeration<ScreenshotMode> modes{{"display", ScreenshotMode::display},
                                                               {"area", ScreenshotMode::area}};
    return modes;
}

// Rounds halves away from zero (2.5 to 3, -2.5 to -3) and clamps to the 32-bit range, because
// casting a double outside that range is undefined. NaN becomes 0, which as a width or height is
// later refused as empty.
std::int32_t round_saturating(double value) {
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(rounded);
}

// Cuts the rectangle to the part on the display. On a 1920x1080 display at 0,0, a 200x200
// rectangle at -50,1000 becomes 150x80 at 0,1000. Edges are computed in 64 bits, and the results
// fit 32 bits again because they lie within the display.
core::Result<desktop::Rect> clip_grab_rect(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
                                           const desktop::Rect& display) {
    if (width <= 0 || height <= 0) return core::fail("the selected area is empty");
    const std::int64_t left = std::max<std::int64_t>(x, display.x);
    const std::int64_t top = std::max<std::int64_t>(y, display.y);
    const std::int64_t right = std::min<std::int64_t>(x + width, static_cast<std::int64_t>(display.x) + display.width);
    const std::int64_t bottom =
        std::min<std::int64_t>(y + height, static_cast<std::int64_t>(display.y) + display.height);
    // A rectangle entirely beside the display, or only touching its edge, leaves nothing to grab.
    if (right <= left || bottom <= top) return core::fail("the selected area is empty");
    return desktop::Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                         static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top)};
}

core::Result<std::filesystem::path> grab_screen_rect(desktop::Desktop& screen, const desktop::Rect& rect,
                                                     const std::filesystem::path& folder, std::uint64_t seconds) {
    if (rect.width <= 0 || rect.height <= 0) return core::fail("the selected area is empty");
    auto bitmap = screen.read_screen(rect);
    if (!bitmap) return core::fail("could not read the screen");
    const auto width = static_cast<std::uint32_t>(rect.width);
    const auto height = static_cast<std::uint32_t>(rect.height);
    // The encoder is told a row is width * 4 bytes, so the buffer must match exactly: 100x50
    // pixels need 20000 bytes. The multiplication is done in `size_t`, so large screens do not
    // wrap at 32 bits.
    if (bitmap->width != width || bitmap->height != height ||
        bitmap->bgra.size() != static_cast<std::size_t>(width) * height * 4) {
        return core::fail("screenshot buffer did not match the screen");
    }
    auto png = core::encode_png_bgra(bitmap->bgra, width, height, static_cast<std::size_t>(width) * 4,
                                     core::BgraAlpha::Opaque);
    if (!png) return core::fail("write screenshot: " + png.error().to_string());
    bitmap->bgra = {};  // the pixels are in the PNG now; hold one copy only
    auto written = write_new_screenshot(
        folder, seconds, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    if (!written) return core::fail("write screenshot: " + written.error().chain());
    return written;
}

bool read_screenshot_editor_enabled(const fw::AppHandle& app) {
    return shell::read_true_unless_false(app, shell::settings_key::screenshot_editor);
}

core::Status update_screenshot_editor(const fw::AppHandle& app, bool enabled) {
    return shell::write_settings(app, {{std::string(shell::settings_key::screenshot_editor),
                                        core::json::OrderedValue(enabled)}});
}

core::Result<ScreenshotFinished> capture_screenshot(const fw::AppHandle& app, ScreenshotMode mode, bool upload,
                                                    std::optional<std::uint32_t> display_id,
                                                    const CaptureTimings& timings) {
    // An open editor is brought forward and the capture refused, before any window is hidden or
    // file written.
    if (auto editor = app.get_window(kEditorLabel)) {
        (void)editor->show();
        (void)editor->unminimize();
        (void)editor->set_focus();
        return core::fail("screenshot-editor-open");
    }
    // Resolved while the main window is still untouched, so this failure can return without
    // restoring anything.
    auto folder = screenshots_folder(app);
    if (!folder) return core::fail(std::move(folder.error()));
    // Taken before the user selects an area, so the time passed on for the file is that of the
    // request, not the end of the drag.
    const std::uint64_t seconds = unix_seconds_now();

    bool main_was_visible = false;
    if (auto main = app.get_window("main")) {
        auto visible = main->is_visible();
        // A failed visibility query counts as hidden, and a window that was hidden before is not
        // shown afterwards.
        main_was_visible = visible && *visible;
        (void)main->hide();
    }
    std::this_thread::sleep_for(timings.before_display);

    // Every failure from here to the written file is collected in one result, so the main window
    // is restored in one place before the error is returned.
    auto grabbed = [&]() -> core::Result<std::filesystem::path> {
        auto display = display_rect(app, display_id);
        if (!display) return core::fail("no display to capture");
        // A whole display also passes through the clipping, which leaves it unchanged but refuses
        // one with no width or height.
        auto rect = mode == ScreenshotMode::area
                        ? select_area(app, *display, timings)
                        : clip_grab_rect(display->x, display->y, display->width, display->height, *display);
        if (!rect) return core::fail(std::move(rect.error()));
        return grab_screen_rect(app.desktop(), *rect, *folder, seconds);
    }();

    // False after a failed grab as well, so the next line brings the main window back for errors
    // and direct delivery alike.
    const bool editor = grabbed && read_screenshot_editor_enabled(app);
    if (!editor && main_was_visible) show_main(app);
    if (!grabbed) return core::fail(std::move(grabbed.error()));
    if (editor) {
        if (auto opened = open_editor(app, *grabbed, upload, main_was_visible)) return *opened;
    }
    return deliver_screenshot(app, *grabbed, upload);
}

}  // namespace zolmi::screenshot
