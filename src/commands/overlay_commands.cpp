/*
 * Connects the overlay commands to the shell: arguments are read one after another, the first
 * failure rejects the call, and the shell's result becomes the answer. Getters write their value
 * as JSON and have no failure path of their own. The tasks that show, hide or toggle the webcam
 * bubble run the shell's work on the blocking pool and wait for it, so their answer reports how
 * that work ended.
 */
#include "commands/overlay_commands.hpp"

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "commands/object_readers.hpp"
#include "core/runtime.hpp"
#include "recording/recording_controller.hpp"
#include "shell/cursor_trail.hpp"
#include "shell/webcam_bubble.hpp"

namespace zolmi::commands {

void handle_set_cursor_trail_enabled(fw::Invoke& call) {
    auto enabled = read_arg(call, "enabled", args::flag());
    if (!enabled) return reject(call, enabled.error());
    answer(call, shell::set_cursor_trail_enabled(injected_app(call), *enabled));
}

// The value reported is the shell's annotation-mode state, asked for afresh on each call.
void handle_get_cursor_trail_enabled(fw::Invoke& call) {
    answer_json(call.responder(), shell::annotation_mode_active(injected_app(call)));
}

void handle_get_cursor_trail_available(fw::Invoke& call) {
    answer_json(call.responder(), shell::cursor_trail_available());
}

void handle_clear_annotations(fw::Invoke& call) { answer(call, shell::clear_annotations(injected_app(call))); }

void handle_get_annotation_color(fw::Invoke& call) {
    answer_json(call.responder(), shell::get_annotation_color(injected_app(call)));
}

void handle_set_annotation_color(fw::Invoke& call) {
    auto color = read_arg(call, "color", args::text());
    if (!color) return reject(call, color.error());
    answer(call, shell::set_annotation_color(injected_app(call), *color));
}

void handle_get_annotation_width(fw::Invoke& call) {
    answer_json(call.responder(), shell::get_annotation_width(injected_app(call)));
}

void handle_set_annotation_width(fw::Invoke& call) {
    // The width goes to the shell as it was read; no range is imposed here.
    auto width = read_arg(call, "width", args::number());
    if (!width) return reject(call, width.error());
    answer(call, shell::set_annotation_width(injected_app(call), *width));
}

// All four arguments are read before anything is applied, so a bad rect leaves the layout, shape
// and size unapplied too.
void handle_set_webcam_layout(fw::Invoke& call) {
    auto layout = read_webcam_layout_arg(call, "layout");
    if (!layout) return reject(call, layout.error());
    auto shape = read_webcam_shape_arg(call, "shape");
    if (!shape) return reject(call, shape.error());
    auto size = read_webcam_size_arg(call, "size");
    if (!size) return reject(call, size.error());
    auto rect = read_optional_rect_arg(call, "rect");
    if (!rect) return reject(call, rect.error());
    std::optional<shell::RectF> display;
    if (*rect) display = shell::RectF{(*rect)->x, (*rect)->y, (*rect)->width, (*rect)->height};
    // display is empty when rect was absent or null; otherwise it holds the rectangle's four
    // numbers, which the reader has already bounded to -32767..32767.
    answer(call, shell::apply_webcam_layout_on_main_thread(injected_app(call), "set webcam layout", *layout, *shape,
                                                           *size, display));
}

void handle_get_webcam_bubble_state(fw::Invoke& call) {
    answer_json(call.responder(), shell::to_json(shell::get_webcam_bubble_state(injected_app(call))));
}

void handle_get_recording_webcam_visible(fw::Invoke& call) {
    answer_json(call.responder(), shell::get_recording_webcam_visible(injected_app(call)));
}

void handle_update_persist_webcam_position(fw::Invoke& call) {
    auto enabled = read_arg(call, "enabled", args::flag());
    if (!enabled) return reject(call, enabled.error());
    answer(call, shell::update_persist_webcam_position(injected_app(call), *enabled));
}

void handle_update_webcam_appearance(fw::Invoke& call) {
    auto shape = read_webcam_shape_arg(call, "shape");
    if (!shape) return reject(call, shape.error());
    auto size = read_webcam_size_arg(call, "size");
    if (!size) return reject(call, size.error());
    auto mirrored = read_arg(call, "mirrored", args::flag());
    if (!mirrored) return reject(call, mirrored.error());
    answer(call, shell::update_webcam_appearance(injected_app(call), *shape, *size, *mirrored));
}

// A preview is refused with the same text in two cases: the recorder is in a phase other than
// idle, or the main window is missing or not visible. Both are tested before the blocking job
// starts. When no recording controller is registered, the first test is skipped and the window
// alone decides.
void show_webcam_bubble_task(fw::Invoke call) {
    auto device = read_optional_arg(call, "deviceId", args::text());
    if (!device) return reject(call, device.error());
    auto app = injected_app(call);
    // The preview belongs to the panel that asked for it, before a recording.
    if (auto controller = app.try_state<recording::RecordingController>();
        controller && controller->snapshot_recording_state().phase != recording::RecordingPhase::Idle) {
        return reject_text(call.responder(), "Camera preview dismissed");
    }
    auto main = app.get_window("main");
    // A visibility query that fails counts as hidden.
    if (!main || !main->is_visible().value_or(false)) return reject_text(call.responder(), "Camera preview dismissed");
    // The job holds its own application handle and takes the device name by move. Waiting for it
    // gives two layers of result: the outer one says whether the job itself completed, the inner
    // one what the shell returned.
    auto shown = core::spawn_blocking([app, device = std::move(*device)] {
                     return shell::present_webcam_bubble(app, device, true);
                 }).join();
    if (!shown) return reject_text(call.responder(), "webcam bubble task failed: " + shown.error().to_string());
    answer(call, *shown);
}

void hide_webcam_bubble_task(fw::Invoke call) {
    auto app = injected_app(call);
    // Runs before the hide job is started, so the preview has been cleared by the time the job
    // hides the bubble.
    shell::clear_webcam_preview();
    auto hidden = core::spawn_blocking([app] { return shell::hide_webcam_bubble(app); }).join();
    if (!hidden) return reject_text(call.responder(), "webcam bubble task failed: " + hidden.error().to_string());
    answer(call, *hidden);
}

void toggle_recording_webcam_task(fw::Invoke call) {
    auto app = injected_app(call);
    // As in the show and hide tasks, a job that broke is told apart from a toggle that failed: the
    // first is answered with the prefixed text, the second with the shell's own error.
    auto toggled = core::spawn_blocking([app] { return shell::toggle_webcam_bubble_during_recording(app); }).join();
    if (!toggled) return reject_text(call.responder(), "webcam toggle task failed: " + toggled.error().to_string());
    answer(call, *toggled);
}

}  // namespace zolmi::commands
