/*
 * Connects the camera effects commands to the capture subsystem's store, which holds both the
 * effects and the background image. A handler that takes an argument decodes it completely before
 * it touches the store, so a malformed payload is rejected with nothing changed. Failures of the
 * store itself are passed on as the rejection of the call.
 */
#include "commands/camera_effects_commands.hpp"

#include "capture/camera_effects.hpp"
#include "commands/answers.hpp"
#include "commands/arguments.hpp"

namespace zolmi::commands {
namespace {

// Joins the capture subsystem's decoder and encoder for CameraEffects into one argument kind, so
// that read_arg can treat the type like the built-in kinds and wrap a decoding error in its usual
// text.
core::json::Kind<capture::CameraEffects> camera_effects_kind() {
    return {[](const core::json::Value& value) { return capture::decode_camera_effects(value); },
            [](const capture::CameraEffects& effects) { return capture::camera_effects_json(effects); }};
}

}  // namespace

void handle_get_camera_effects(fw::Invoke& call) {
    auto effects = capture::camera_effects_store().get();
    if (!effects) return reject(call, effects.error());
    answer_value(call, capture::camera_effects_json(*effects));
}

void handle_set_camera_effects(fw::Invoke& call) {
    fw::AppHandle app = injected_app(call);
    auto effects = read_arg(call, "effects", camera_effects_kind());
    if (!effects) return reject(call, effects.error());
    answer(call, capture::camera_effects_store().set(capture::camera_effects_host(app), *effects));
}

void handle_read_camera_background(fw::Invoke& call) {
    fw::AppHandle app = injected_app(call);
    auto bytes = capture::camera_effects_store().read_background(capture::camera_effects_host(app));
    if (!bytes) return reject(call, bytes.error());
    // Sent as a raw body and not as JSON; the buffer is moved because it is not needed again here.
    answer_raw(call.responder(), std::move(*bytes));
}

void handle_import_camera_background(fw::Invoke& call) {
    fw::AppHandle app = injected_app(call);
    // The image arrives as a JSON array with one integer per byte and is decoded whole into memory
    // before the import. A raw byte body is refused by read_arg, although the read command answers
    // with one.
    auto bytes = read_arg(call, "bytes", args::bytes());
    if (!bytes) return reject(call, bytes.error());
    answer(call, capture::camera_effects_store().import_background(capture::camera_effects_host(app), *bytes));
}

}  // namespace zolmi::commands
