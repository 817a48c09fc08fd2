/*
 * Turns each screenshot command into one call on the screenshot module and answers with its
 * outcome. A handler reads its arguments first and rejects at the first that fails, so the module
 * is not reached with a half-read request. Capture and finish pass their call through
 * on_own_thread and may return before it is answered; the rest work and answer where they were
 * called.
 */
#include "commands/screenshot_commands.hpp"

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "core/thread.hpp"
#include "screenshot/capture.hpp"
#include "screenshot/editor.hpp"
#include "screenshot/finish.hpp"

namespace zolmi::commands {

namespace {

// A capture waits for the person dragging an area and the uploads wait for
// the service: they run on a thread of their own, never on a worker of the
// shared pool.
void on_own_thread(fw::Invoke call, void (*body)(fw::Invoke&)) {
    // Shared ownership keeps the call alive for as long as the thread runs and leaves a usable
    // copy of the pointer here. Had the call been moved into the thread's function, nothing would
    // be left to answer with when the thread fails to start.
    auto shared = std::make_shared<fw::Invoke>(std::move(call));
    auto started = core::spawn_thread({.name = "zolmi-screenshot"}, [shared, body] { body(*shared); });
    if (!started) body(*shared);  // no thread to be had: the worker does it
}

void capture_screenshot_body(fw::Invoke& call) {
    auto mode = read_arg(call, "mode", screenshot::screenshot_mode_enumeration().kind());
    if (!mode) return reject(call, mode.error());
    auto upload = read_arg(call, "upload", args::flag());
    if (!upload) return reject(call, upload.error());
    // Only a failed read rejects here. What was read is handed on as it is, so a call without a
    // display is left for capture_screenshot to settle.
    auto display = read_optional_arg(call, "displayId", args::small_count());
    if (!display) return reject(call, display.error());
    answer(call, screenshot::capture_screenshot(injected_app(call), *mode, *upload, *display));
}

// The request body carries raw bytes, so the id and the action travel in headers. The span borrows
// the call's bytes without copying them: the call has to outlive finish_screenshot, which the
// pointer held by on_own_thread ensures. A call without a raw body is not rejected here; it goes
// on with request.body as it was constructed.
void finish_screenshot_body(fw::Invoke& call) {
    screenshot::FinishRequest request;
    if (const fw::RawBody* raw = call.raw_body()) request.body = std::span<const std::uint8_t>(raw->bytes);
    request.id_header = call.header("x-zolmi-screenshot-id");
    request.action_header = call.header("x-zolmi-screenshot-action");
    answer(call, screenshot::finish_screenshot(injected_app(call), std::move(request)));
}

}  // namespace

void capture_screenshot_task(fw::Invoke call) { on_own_thread(std::move(call), capture_screenshot_body); }

void handle_update_screenshot_editor(fw::Invoke& call) {
    auto enabled = read_arg(call, "enabled", args::flag());
    if (!enabled) return reject(call, enabled.error());
    answer(call, screenshot::update_screenshot_editor(injected_app(call), *enabled));
}

void handle_screenshot_editor_pending(fw::Invoke& call) {
    answer_value(call, screenshot::screenshot_editor_pending(injected_app(call)));
}

void screenshot_editor_source_task(fw::Invoke call) {
    auto id = read_arg(call, "id", args::count());
    if (!id) return reject(call, id.error());
    auto bytes = screenshot::screenshot_editor_source(injected_app(call), *id);
    if (!bytes) return reject(call, bytes.error());
    // The bytes go out as a raw answer instead of through answer(), which is why the error case is
    // handled separately above.
    call.resolve_raw(std::move(*bytes));
}

// The scene is passed on as plain text; its content is not examined here.
void handle_stage_screenshot_scene(fw::Invoke& call) {
    auto id = read_arg(call, "id", args::count());
    if (!id) return reject(call, id.error());
    auto scene = read_arg(call, "scene", args::text());
    if (!scene) return reject(call, scene.error());
    answer(call, screenshot::stage_screenshot_scene(injected_app(call), *id, std::move(*scene)));
}

void discard_screenshot_task(fw::Invoke call) {
    auto id = read_arg(call, "id", args::count());
    if (!id) return reject(call, id.error());
    answer(call, screenshot::discard_screenshot(injected_app(call), *id));
}

void close_screenshot_editor_task(fw::Invoke call) {
    screenshot::close_screenshot_editor(injected_app(call));
    // Closing reports no outcome, so the call is always answered with success.
    answer(call, core::Status{});
}

void handle_reveal_screenshot(fw::Invoke& call) {
    auto path = read_arg(call, "path", args::path());
    if (!path) return reject(call, path.error());
    answer(call, screenshot::reveal_screenshot(injected_app(call), *path));
}

void finish_screenshot_task(fw::Invoke call) { on_own_thread(std::move(call), finish_screenshot_body); }

}  // namespace zolmi::commands
