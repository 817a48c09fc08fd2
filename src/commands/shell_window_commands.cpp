/*
 * Passes the window commands on to the shell and answers with what it returns. Calls that yield a
 * status use answer(), bare values are sent as JSON, and shell calls without a result are followed
 * by an explicit null, so the caller gets a reply in each case.
 */
#include "commands/shell_window_commands.hpp"

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "commands/desktop_commands.hpp"
#include "shell/main_panel.hpp"
#include "shell/notes_window.hpp"
#include "shell/onboarding.hpp"

namespace zolmi::commands {

void handle_set_popover_height(fw::Invoke& call) {
    auto height = read_arg(call, "height", args::number());
    if (!height) return reject(call, height.error());
    auto applied = shell::set_popover_height(injected_app(call), *height);
    if (!applied) return reject(call, applied.error());
    // The reply is the height the shell returned, which need not equal the requested one; the page
    // should go by this value.
    answer_json(call.responder(), *applied);
}

void toggle_notes_window_task(fw::Invoke call) { answer(call, shell::toggle_notes_window(injected_app(call))); }

void show_notes_window_task(fw::Invoke call) {
    auto focus = read_optional_arg(call, "focus", args::flag());
    if (!focus) return reject(call, focus.error());
    // The optional is passed on undecided, so the default for a missing focus is applied in
    // open_notes_window.
    answer(call, shell::open_notes_window(injected_app(call), *focus));
}

void handle_hide_notes_window(fw::Invoke& call) { answer(call, shell::hide_notes_window(injected_app(call))); }

void handle_notes_window_visible(fw::Invoke& call) {
    answer_json(call.responder(), shell::notes_window_visible(injected_app(call)));
}

void handle_show_recorder_from_whats_new(fw::Invoke& call) {
    shell::show_main(injected_app(call));
    answer_null(call.responder());
}

// Does the same as the recorder command above: no screenshot view is selected here, only the main
// panel is shown.
void handle_show_screenshot_panel(fw::Invoke& call) {
    shell::show_main(injected_app(call));
    answer_null(call.responder());
}

void handle_relaunch_app(fw::Invoke& call) {
    // A restart in the middle of a recording or an upload would lose it.
    answer(call, shell::restart_when_recorder_idle(injected_app(call)));
}

void handle_open_tray_settings(fw::Invoke& call) {
    // The address is the Windows Settings link for the taskbar page.
    answer(call, open_settings_page(injected_app(call), "ms-settings:taskbar"));
}

void handle_camera_preview_url(fw::Invoke& call) { answer_null(call.responder()); }

}  // namespace zolmi::commands
