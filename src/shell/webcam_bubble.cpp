/*
 * Shows, places and hides the camera bubble window and remembers where the user left it. Callers
 * on other threads hand the window work to the main thread and, where the result matters, wait for
 * its reply; the page in the window is told by events which camera to open or to stop. The look,
 * the held camera and the positions live in process-wide guarded items that those threads share.
 * Laying out the bubble writes the look, and later position reports are filed under the layout it
 * left there. Moves are gathered for a short while and then saved by a thread of their own, and
 * loading them again marks them so that their first use takes them as stored.
 */
#include "shell/webcam_bubble.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "capture/webcam_capture.hpp"
#include "core/thread.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_ids.hpp"
#include "shell/settings.hpp"
#include "shell/window_helpers.hpp"

namespace zolmi::shell {
namespace fw = platform::framework;
using recording::WebcamLayoutDto;
using recording::WebcamShapeDto;
using recording::WebcamSizeDto;
namespace {

constexpr std::string_view kWebcamLabel = "webcam";
constexpr std::string_view kWebcamControlsLabel = "webcam-controls";
constexpr std::string_view kWebcamLayoutLabel = "set webcam layout";
// Used when a caller gives no display. It is then stored as the last display like a real one, so a
// later change of shape or size is laid out against the same area.
constexpr RectF kFallbackDisplay{80, 80, 1280, 720};
// Quiet time after the latest move before the positions are written, so a drag ends in one write
// instead of one per step.
constexpr auto kFramesSaveDelay = std::chrono::milliseconds(400);
constexpr std::string_view kWindowOnlyRefusal =
    "Camera isn't recorded when Zolmi records only the window. To include it, choose \"Window and screen area\" "
    "under Settings \u2192 Video & audio \u2192 Window recording.";

// A value together with the lock that protects it. The mutex makes it neither copyable nor
// movable, so the accessors below hand out references to function-local statics, which are built
// on first use even when several threads arrive at once.
template <class T>
struct Guarded {
    std::mutex mutex;
    T value{};
};

// Process-wide state; each item has its own lock and no path holds two,
// except the bubble-state read, which takes layout, shape, size in that order.
Guarded<WebcamLayoutDto>& layout_state() {
    static Guarded<WebcamLayoutDto> item;
    return item;
}
Guarded<WebcamShapeDto>& shape_state() {
    static Guarded<WebcamShapeDto> item;
    return item;
}
Guarded<WebcamSizeDto>& size_state() {
    // Given explicitly because the default member initialiser would yield the enumerator whose
    // value is zero.
    static Guarded<WebcamSizeDto> item{.mutex = {}, .value = WebcamSizeDto::Medium};
    return item;
}
Guarded<std::optional<RectF>>& last_display_rect() {
    static Guarded<std::optional<RectF>> item;
    return item;
}
// Top-left corner of the bubble per layout, in logical units. The size is not part of it; it is
// worked out anew from shape and size at each layout.
Guarded<WebcamWindowFrames>& webcam_frames() {
    static Guarded<WebcamWindowFrames> item;
    return item;
}
// Layouts whose position came from the settings file and has not been applied yet. The first
// layout pass for such an entry removes it.
Guarded<std::set<WebcamLayoutDto>>& restored_layouts() {
    static Guarded<std::set<WebcamLayoutDto>> item;
    return item;
}
// The moment the waiting saver may write. A further move replaces it with a later one; it is empty
// until the first move is remembered.
Guarded<std::optional<std::chrono::steady_clock::time_point>>& frames_save_deadline() {
    static Guarded<std::optional<std::chrono::steady_clock::time_point>> item;
    return item;
}
// True while a saver thread is waiting, so that a burst of moves starts one thread and not one per
// move.
std::atomic<bool>& frames_save_pending() {
    static std::atomic<bool> pending{false};
    return pending;
}
// None: no bubble; a value: the bubble's camera (its id, or the default camera).
Guarded<std::optional<std::optional<std::string>>>& bubble_camera() {
    static Guarded<std::optional<std::optional<std::string>>> item;
    return item;
}

// Returns a copy, so the lock is released before the caller goes on to window calls or to another
// guarded item.
template <class T>
T read_guarded(Guarded<T>& item) {
    std::lock_guard lock(item.mutex);
    return item.value;
}
template <class T>
void write_guarded(Guarded<T>& item, T value) {
    std::lock_guard lock(item.mutex);
    item.value = std::move(value);
}

// A missing window and a failed query both count as not visible.
bool window_visible(const fw::AppHandle& app, std::string_view label) {
    auto window = app.get_window(label);
    return window && window->is_visible().value_or(false);
}

// None when no controller is registered; the preview check below treats that like an idle
// recorder.
std::optional<recording::RecordingPhase> recording_phase(const fw::AppHandle& app) {
    auto controller = app.try_state<recording::RecordingController>();
    if (!controller) return std::nullopt;
    return controller->snapshot_recording_state().phase;
}

// Main thread. The camera stops whenever the bubble goes away, so no page
// keeps it open once nobody sees it.
void stop_webcam_windows(const fw::AppHandle& app) {
    if (auto webcam = app.get_window(kWebcamLabel)) {
        (void)app.emit_to(kWebcamLabel, "webcam-stop", nullptr);
        (void)webcam->hide();
    }
    if (auto controls = app.get_window(kWebcamControlsLabel)) (void)controls->hide();
}

// Main thread: as above, but a failed hide of the bubble is the reply.
core::Status hide_webcam_windows(const fw::AppHandle& app) {
    if (auto webcam = app.get_window(kWebcamLabel)) {
        (void)app.emit_to(kWebcamLabel, "webcam-stop", nullptr);
        if (auto hidden = webcam->hide(); !hidden) {
            return core::fail(fmt::format("hide: {}", hidden.error().to_string()));
        }
    }
    if (auto controls = app.get_window(kWebcamControlsLabel)) (void)controls->hide();
    return {};
}

core::Status hide_webcam_bubble_on_main_thread(const fw::AppHandle& app, std::string_view label) {
    return run_on_main_thread_with_reply(app, label, hide_webcam_windows);
}

// After a failed show: nothing held, nothing on screen.
void drop_failed_bubble(const fw::AppHandle& app) {
    clear_webcam_preview();
    (void)queue_on_main_thread(app, stop_webcam_windows);
}

// Main thread. Computes the size from layout, shape and size, picks the position from the
// remembered one if there is one, moves the window and then tells the pages. The window has to
// exist already; it is neither created nor shown here.
core::Status apply_webcam_layout(const fw::AppHandle& app, WebcamLayoutDto layout, WebcamShapeDto shape,
                                 WebcamSizeDto size, const std::optional<RectF>& given) {
    auto window = app.get_window(kWebcamLabel);
    if (!window) return core::fail("webcam window missing");
    const RectF display = given.value_or(kFallbackDisplay);
    // Read before the layout state is overwritten below. The present size is of use only if the
    // layout stays the same, since the remembered corner then belongs to a window of that size.
    std::optional<std::pair<double, double>> current_size;
    if (read_guarded(layout_state()) == layout) current_size = logical_outer_size(*window);
    // Stored before the window moves: remember_webcam_position files a position under the layout
    // found here, so a move reported after this belongs to the new layout.
    write_guarded(layout_state(), layout);
    write_guarded(shape_state(), shape);
    write_guarded(size_state(), size);
    write_guarded(last_display_rect(), std::optional<RectF>(display));

    // The area's monitor is the target: the window is sized and moved in its
    // physical pixels, so no conversion depends on where the window sits now.
    const double scale = scale_at_rect(*window, display);
    const RectF area = rect_to_logical(*window, display);
    const RectF frame = webcam_frame_for_layout(layout, shape, size, area);
    double x = frame.x;
    double y = frame.y;
    bool was_restored = false;
    {
        auto& restored = restored_layouts();
        std::lock_guard lock(restored.mutex);
        // Erasing both asks and answers: the mark counts for one pass, and from the next one on
        // the position is treated as the user's own.
        was_restored = restored.value.erase(layout) > 0;
    }
    std::optional<WebcamWindowFrame> remembered;
    {
        auto& frames = webcam_frames();
        std::lock_guard lock(frames.mutex);
        if (auto it = frames.value.find(layout); it != frames.value.end()) remembered = it->second;
    }
    if (remembered) {
        // With the corner at (100, 400), a present size of 200 x 200 and a new one of 300 x 300, x
        // becomes 100 + (200 - 300) / 2 = 50 and y becomes 400 + 200 - 300 = 300. The middle of
        // the bottom edge is at (200, 600) before and after.
        if (!was_restored && current_size) {
            // The middle of the bottom edge stays where the user left it.
            x = remembered->x + (current_size->first - frame.width) / 2;
            y = remembered->y + current_size->second - frame.height;
        } else {
            // Taken as stored: for a position from the file, or after a change of layout, the
            // window's present size says nothing about the size that corner was saved with.
            x = remembered->x;
            y = remembered->y;
        }
        const PointF inside = keep_inside_area(area, RectF{x, y, frame.width, frame.height});
        x = inside.x;
        y = inside.y;
    }
    // Logical units of monitors of different scales overlap; the display's
    // own monitor is the one whose work area counts.
    const RectF placed{x, y, frame.width, frame.height};
    const auto target = monitor_at_rect(app, display);
    // When no monitor is found for the display, the window's own monitor serves as the limit.
    const PointF at = target ? clamp_into_work_area(*target, placed, 12) : clamp_rect_to_monitor(*window, placed);
    if (auto sized = window->set_size(
            fw::to_physical(fw::LogicalSize{std::round(frame.width), std::round(frame.height)}, scale));
        !sized) {
        return core::fail(fmt::format("webcam layout size: {}", sized.error().to_string()));
    }
    if (auto moved = window->set_position(fw::to_physical(fw::LogicalPosition{std::round(at.x), std::round(at.y)}, scale));
        !moved) {
        return core::fail(fmt::format("webcam layout position: {}", moved.error().to_string()));
    }
    if (auto top = window->set_always_on_top(true); !top) {
        return core::fail(fmt::format("webcam layout always-on-top: {}", top.error().to_string()));
    }
    // Sent last, so pages hear of the new look only after the window has taken its size and place.
    // The mirrored flag is read from the settings here, so a caller that changes it must write it
    // before the layout.
    core::json::OrderedValue payload;
    payload["layout"] = std::string(recording::spelling(layout));
    payload["shape"] = std::string(recording::spelling(shape));
    payload["size"] = std::string(recording::spelling(size));
    payload["mirrored"] = read_webcam_mirrored(app);
    if (auto sent = app.emit("webcam-layout-changed", payload); !sent) {
        return core::fail(fmt::format("webcam layout event: {}", sent.error().to_string()));
    }
    return {};
}

// Main thread. The panel check is made here, right before the show, and not when the request was
// made: the panel may have closed or a recording begun while the request waited for the main
// thread.
core::Status show_webcam_window(const fw::AppHandle& app, bool only_while_panel_open) {
    if (only_while_panel_open) {
        const auto phase = recording_phase(app);
        const bool idle = !phase || *phase == recording::RecordingPhase::Idle;
        if (!idle || !window_visible(app, "main")) return core::fail("Camera preview dismissed");
    }
    auto webcam = app.get_window(kWebcamLabel);
    if (!webcam) return core::fail("webcam window missing");
    auto main = app.get_window("main");
    // Asked before the show, because afterwards the bubble may already have taken the focus.
    const bool main_focused = main && main->is_focused().value_or(false);
    if (auto shown = webcam->show(); !shown) return core::fail(fmt::format("show: {}", shown.error().to_string()));
    if (auto input = webcam->set_ignore_cursor_events(false); !input) {
        return core::fail(fmt::format("webcam cursor events: {}", input.error().to_string()));
    }
    // Showing the bubble must not take the focus from the panel.
    if (main_focused) (void)main->set_focus();
    return {};
}

// Body of the saver thread. With moves at 0 ms and 300 ms the deadline goes from 400 to 700 ms:
// the thread wakes at 400, finds the later deadline, sleeps again and writes at 700.
void save_webcam_window_frames(const fw::AppHandle& app) {
    for (;;) {
        const auto deadline = read_guarded(frames_save_deadline());
        if (!deadline || *deadline <= std::chrono::steady_clock::now()) break;
        std::this_thread::sleep_until(*deadline);
    }
    // Cleared before the positions are read. A move that still saw the flag set had stored its
    // position already, so the read below includes it; a later move starts a new saver. Clearing
    // it after the write could lose a move made in between.
    frames_save_pending().store(false);
    // Remembering turned off meanwhile: the frames were deleted and stay so.
    if (!read_persist_webcam_position(app)) return;
    const WebcamWindowFrames frames = read_guarded(webcam_frames());
    // Dropped on failure: the positions in memory keep working for this run.
    (void)write_settings(app, {{std::string(settings_key::webcam_window_frames), webcam_window_frames_to_json(frames)}});
}

}  // namespace

core::json::OrderedValue to_json(const WebcamBubbleStateDto& state) {
    core::json::OrderedValue out;
    out["active"] = state.active;
    // Written as null when there is no id, so the key is present either way.
    out["deviceId"] = state.device_id ? core::json::OrderedValue(*state.device_id) : core::json::OrderedValue(nullptr);
    out["native"] = state.native;
    out["cameraOnly"] = state.camera_only;
    out["recordable"] = state.recordable;
    out["layout"] = std::string(recording::spelling(state.layout));
    out["shape"] = std::string(recording::spelling(state.shape));
    out["size"] = std::string(recording::spelling(state.size));
    out["mirrored"] = state.mirrored;
    return out;
}

bool read_webcam_mirrored(const fw::AppHandle& app) { return read_true_unless_false(app, settings_key::webcam_mirrored); }

bool read_persist_webcam_position(const fw::AppHandle& app) {
    return read_true_unless_false(app, settings_key::persist_webcam_position);
}

// The values are captured by copy, so the task does not depend on the caller's variables.
core::Status apply_webcam_layout_on_main_thread(const fw::AppHandle& app, std::string_view label,
                                                WebcamLayoutDto layout, WebcamShapeDto shape, WebcamSizeDto size,
                                                const std::optional<RectF>& display) {
    return run_on_main_thread_with_reply(app, label, [layout, shape, size, display](const fw::AppHandle& on_main) {
        return apply_webcam_layout(on_main, layout, shape, size, display);
    });
}

// Empties the outer optional, which means no bubble. This differs from an outer value holding an
// empty inner one, which means the default camera.
void clear_webcam_preview() { write_guarded(bubble_camera(), std::optional<std::optional<std::string>>()); }

// Holds the camera, shows the window on the main thread, then tells the page to start. Any failure
// on the way, including the refusal because the panel has closed, drops the held camera and queues
// the hiding of the windows.
core::Status present_webcam_bubble(const fw::AppHandle& app, const std::optional<std::string>& device_id,
                                   bool only_while_panel_open) {
    // Always fills the outer optional, even if the id is empty. It is set before the show so that
    // a state read made once the window is visible already finds the bubble active.
    write_guarded(bubble_camera(), std::optional<std::optional<std::string>>(device_id));
    auto shown = run_on_main_thread_with_reply(app, "show webcam bubble",
                                               [only_while_panel_open](const fw::AppHandle& on_main) {
                                                   return show_webcam_window(on_main, only_while_panel_open);
                                               });
    if (!shown) {
        drop_failed_bubble(app);
        return shown;
    }
    // Another request may have hidden the window since the show. Starting the camera then would
    // keep it open behind a hidden window, so the page is told to stop instead, and the call still
    // counts as a success.
    if (window_visible(app, kWebcamLabel)) {
        const core::json::OrderedValue device = device_id ? core::json::OrderedValue(*device_id) : nullptr;
        if (auto sent = app.emit_to(kWebcamLabel, "webcam-start", device); !sent) {
            drop_failed_bubble(app);
            return core::fail(fmt::format("webcam start event: {}", sent.error().to_string()));
        }
        return {};
    }
    clear_webcam_preview();
    (void)app.emit_to(kWebcamLabel, "webcam-stop", nullptr);
    return {};
}

// For callers that need no result: the windows are hidden later on the main thread, while
// hide_webcam_bubble waits and reports a failed hide.
void dismiss_webcam_bubble(const fw::AppHandle& app) {
    clear_webcam_preview();
    // Not waited for; dropped when the loop has gone.
    (void)queue_on_main_thread(app, stop_webcam_windows);
}

core::Status hide_webcam_bubble(const fw::AppHandle& app) {
    clear_webcam_preview();
    return hide_webcam_bubble_on_main_thread(app, "hide webcam bubble");
}

core::Status prepare_webcam_for_recording(const fw::AppHandle& app, const recording::WebcamCaptureDto& webcam,
                                          const std::optional<RectF>& display_rect) {
    // A recording without a camera succeeds at once and leaves a bubble that is already showing as
    // it is.
    if (!webcam.enabled) return {};
    // Laid out before it is shown, so the bubble appears in its final place instead of jumping
    // there.
    if (auto laid_out = apply_webcam_layout_on_main_thread(app, kWebcamLayoutLabel, webcam.layout, webcam.shape,
                                                           webcam.size, display_rect);
        !laid_out) {
        return laid_out;
    }
    // Shown without the panel check, which would refuse the bubble whenever the recorder is no
    // longer idle or the panel is hidden.
    return present_webcam_bubble(app, webcam.device_id, false);
}

// Returns true when the bubble is now shown and false when it is now hidden. Refusals come as
// errors with a text meant for the user, and they are checked before any window is touched.
core::Result<bool> toggle_webcam_bubble_during_recording(const fw::AppHandle& app) {
    auto controller = app.try_state<recording::RecordingController>();
    if (!controller) return core::fail("no recording in progress");
    const auto phase = controller->snapshot_recording_state().phase;
    if (phase != recording::RecordingPhase::Recording && phase != recording::RecordingPhase::Paused) {
        return core::fail("no recording in progress");
    }
    if (controller->active_recording_webcam_flag()) return core::fail(std::string(kWindowOnlyRefusal));
    if (capture::native_camera_preview_active().load()) {
        return core::fail("the camera is the recording in camera-only mode");
    }
    // Asked separately from the phase above, so the recording may have ended in between; that
    // gives the same answer as no recording at all.
    auto active = controller->active_recording_webcam_state();
    if (!active) return core::fail("no recording in progress");
    if (window_visible(app, kWebcamLabel)) {
        clear_webcam_preview();
        if (auto hidden = hide_webcam_bubble_on_main_thread(app, "hide webcam bubble"); !hidden) {
            return core::fail(std::move(hidden.error()));
        }
        return false;
    }
    // A recording that began without a camera has no options: the bubble then takes the default
    // look and the default camera.
    const recording::WebcamCaptureDto options = active->webcam.value_or(recording::WebcamCaptureDto{});
    const std::optional<std::string> device = active->webcam ? active->webcam->device_id : std::nullopt;
    if (auto shown = present_webcam_bubble(app, device, false); !shown) return core::fail(std::move(shown.error()));
    std::optional<RectF> display;
    if (active->recorded_rect) {
        const auto& r = *active->recorded_rect;
        display = RectF{r.x, r.y, r.width, r.height};
    }
    // Without a recorded rectangle the display stays empty, and the layout uses the fallback area.
    if (auto laid_out = apply_webcam_layout_on_main_thread(app, kWebcamLayoutLabel, options.layout, options.shape,
                                                           options.size, display);
        !laid_out) {
        return core::fail(std::move(laid_out.error()));
    }
    return true;
}

// Changes the look in three places in turn: the settings, the window and the running recording. A
// failed step returns at once, so if the settings cannot be written, the bubble on screen stays as
// it was.
core::Status update_webcam_appearance(const fw::AppHandle& app, WebcamShapeDto shape, WebcamSizeDto size,
                                      bool mirrored) {
    // Layout and display come from the last layout pass. With the layout unchanged, the bubble
    // grows or shrinks around the middle of its bottom edge if it has a remembered position.
    const WebcamLayoutDto layout = read_guarded(layout_state());
    const std::optional<RectF> display = read_guarded(last_display_rect());
    auto settings = get_recording_settings(app);
    if (!settings) return core::fail(std::move(settings.error()));
    settings->webcam.shape = shape;
    settings->webcam.size = size;
    const auto stored = recording::to_json(sanitize_recording_settings(std::move(*settings)));
    // Must come before the layout, which reads the mirrored setting back for the event it sends.
    if (auto written = write_settings(app, {{std::string(settings_key::recording_settings), stored},
                                            {std::string(settings_key::webcam_mirrored), mirrored}});
        !written) {
        return written;
    }
    if (auto laid_out = apply_webcam_layout_on_main_thread(app, kWebcamLayoutLabel, layout, shape, size, display);
        !laid_out) {
        return laid_out;
    }
    if (auto controller = app.try_state<recording::RecordingController>()) {
        recording::store_webcam_appearance(*controller, shape, size);
    }
    return {};
}

// Turning it on stores just the flag, and positions are gathered from the next move. Turning it
// off also drops the stored positions in the same write; a saver still waiting finds the setting
// off when it wakes and writes nothing.
core::Status update_persist_webcam_position(const fw::AppHandle& app, bool enabled) {
    if (enabled) return write_settings(app, {{std::string(settings_key::persist_webcam_position), true}});
    auto written = write_settings(app, {{std::string(settings_key::persist_webcam_position), false},
                                        {std::string(settings_key::webcam_window_frames), std::nullopt}});
    // Forgotten in memory only once the file agrees.
    if (written) {
        write_guarded(webcam_frames(), WebcamWindowFrames{});
        write_guarded(restored_layouts(), std::set<WebcamLayoutDto>{});
    }
    return written;
}

WebcamBubbleStateDto get_webcam_bubble_state(const fw::AppHandle& app) {
    WebcamBubbleStateDto out;
    const auto camera = read_guarded(bubble_camera());
    // An empty id can mean the default camera or no bubble; the active field tells which.
    out.device_id = camera ? *camera : std::nullopt;
    // Needs both a held camera and a visible window, because a camera is held from just before the
    // window is shown.
    out.active = camera.has_value() && window_visible(app, kWebcamLabel);
    if (auto controller = app.try_state<recording::RecordingController>()) {
        out.recordable = !controller->active_recording_webcam_flag();
    }
    out.camera_only = capture::native_camera_preview_active().load();
    std::scoped_lock lock(layout_state().mutex, shape_state().mutex, size_state().mutex);
    out.layout = layout_state().value;
    out.shape = shape_state().value;
    out.size = size_state().value;
    out.mirrored = read_webcam_mirrored(app);
    return out;
}

// Looks at the window alone, so it is also true while the bubble shows the native preview without
// a held camera.
bool get_recording_webcam_visible(const fw::AppHandle& app) { return window_visible(app, kWebcamLabel); }

// Shows the same window but has the page take the native preview instead of opening a camera
// itself, so no camera is recorded as held here.
void begin_native_camera_preview(const fw::AppHandle& app) {
    if (auto webcam = app.get_window(kWebcamLabel)) {
        (void)webcam->show();
        (void)webcam->set_ignore_cursor_events(false);
    }
    (void)app.emit_to(kWebcamLabel, "native-webcam-start", nullptr);
}

// Hides the windows directly rather than through the queue, so it has to be called on the main
// thread.
void end_native_camera_preview(const fw::AppHandle& app) {
    (void)app.emit_to(kWebcamLabel, "native-webcam-stop", nullptr);
    clear_webcam_preview();
    stop_webcam_windows(app);
}

// May be called for any window; those other than the bubble are ignored, as are moves while
// remembering is turned off.
void remember_webcam_position(const fw::Window& window) {
    if (window.label() != kWebcamLabel) return;
    auto app = window.app_handle();
    if (!read_persist_webcam_position(app)) return;
    auto position = window.outer_position();
    if (!position) return;
    const double s = window.scale_factor().value_or(1.0);
    // A scale of zero or below would make the division below meaningless.
    if (s <= 0) return;
    const WebcamLayoutDto layout = read_guarded(layout_state());
    {
        auto& frames = webcam_frames();
        std::lock_guard lock(frames.mutex);
        // Kept in logical units: a physical x of 3000 at scale 1.5 is stored as 2000, which is the
        // unit the layout works in.
        frames.value[layout] = WebcamWindowFrame{position->x / s, position->y / s};
    }
    write_guarded(frames_save_deadline(),
          std::optional<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now() + kFramesSaveDelay));
    if (frames_save_pending().exchange(true)) return;  // the running saver takes the new deadline
    auto saver = core::spawn_thread({.name = "zolmi-webcam-frames"}, [app] { save_webcam_window_frames(app); });
    // Without a thread the flag must be cleared, or later moves would wait for a saver that does
    // not exist. The position stays in memory and the next move tries again.
    if (!saver) frames_save_pending().store(false);
}

// Fills the positions in memory from the settings file. Meant to run before the first layout: a
// position already in memory for the same layout is replaced. A missing store or entry leaves the
// memory as it is.
void load_webcam_window_frames(const fw::AppHandle& app) {
    if (!read_persist_webcam_position(app)) return;
    auto store = open_settings_store(app);
    if (!store) return;
    auto stored = (*store)->get(settings_key::webcam_window_frames);
    if (!stored) return;
    auto decoded = read_webcam_window_frames(core::json::Value(*stored));
    if (!decoded) return;  // ignored whole; the next save overwrites it
    {
        // The marks are set in a block of their own so that this lock is released before the one
        // for the positions is taken.
        auto& restored = restored_layouts();
        std::lock_guard lock(restored.mutex);
        for (const auto& [layout, frame] : *decoded) restored.value.insert(layout);
    }
    auto& frames = webcam_frames();
    std::lock_guard lock(frames.mutex);
    for (const auto& [layout, frame] : *decoded) frames.value[layout] = frame;
}

}  // namespace zolmi::shell
