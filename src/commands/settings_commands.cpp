/*
 * Connects the settings, what's-new and setup commands to the shell functions that do the work.
 * Handlers with parameters read them first and reject on a failed read, so no setting changes on a
 * malformed call. Results that can fail go through answer(), which takes the error along, while
 * plain values go through answer_value(). The launch-at-login pair is the exception: it is
 * answered here with fixed replies and never reaches the shell.
 */
#include "commands/settings_commands.hpp"

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "commands/object_readers.hpp"
#include "shell/onboarding.hpp"
#include "shell/settings.hpp"
#include "shell/whats_new.hpp"

namespace zolmi::commands {
namespace {

// The writers that store one boolean under `enabled`.
void update_flag(fw::Invoke& call, core::Status (*writer)(const fw::AppHandle&, bool)) {
    fw::AppHandle app = injected_app(call);
    auto enabled = read_arg(call, "enabled", args::flag());
    if (!enabled) return reject(call, enabled.error());
    // The three flag commands differ only in the writer they pass. Its status becomes the answer,
    // so a failed store reaches the page as an error.
    answer(call, writer(app, *enabled));
}

}  // namespace

void handle_get_recording_settings(fw::Invoke& call) {
    fw::AppHandle app = injected_app(call);
    answer(call, shell::get_recording_settings(app));
}

void handle_update_recording_settings(fw::Invoke& call) {
    fw::AppHandle app = injected_app(call);
    // The settings arrive as one object and are handed over whole: if reading it fails, none of
    // them is stored.
    auto settings = read_recording_settings_arg(call, "settings");
    if (!settings) return reject(call, settings.error());
    answer(call, shell::update_recording_settings(app, std::move(*settings)));
}

void handle_get_app_settings(fw::Invoke& call) { answer_value(call, shell::get_app_settings(injected_app(call))); }

void handle_update_camera_look(fw::Invoke& call) {
    fw::AppHandle app = injected_app(call);
    // The record's kind tells read_arg what shape to expect, so the look arrives here already
    // typed.
    auto look = read_arg(call, "look", shell::camera_look_record().kind());
    if (!look) return reject(call, look.error());
    answer(call, shell::update_camera_look(app, *look));
}

void handle_update_show_in_dock(fw::Invoke& call) { update_flag(call, shell::update_show_in_dock); }
void handle_update_open_local_arec(fw::Invoke& call) { update_flag(call, shell::update_open_local_arec); }
void handle_update_show_recording_controls(fw::Invoke& call) {
    update_flag(call, shell::update_show_recording_controls);
}

void handle_get_login_item_status(fw::Invoke& call) { answer_value(call, "unavailable"); }

void handle_set_launch_at_login(fw::Invoke& call) {
    // The flag is read although its value is not used: a malformed call gets the argument's error,
    // and a well-formed one gets the fixed text below, whether it asks for on or off.
    auto enabled = read_arg(call, "enabled", args::flag());
    if (!enabled) return reject(call, enabled.error());
    reject_text(call.responder(), "Move Zolmi to Applications to change launch at login.");
}

void show_whats_new_window_task(fw::Invoke call) {
    auto feature = read_optional_arg(call, "feature", args::text());
    if (!feature) return reject(call, feature.error());
    // An absent feature is no error at this point; open_whats_new receives the optional as it was
    // read.
    answer(call, shell::open_whats_new(injected_app(call), std::move(*feature)));
}

void handle_get_whats_new_state(fw::Invoke& call) { answer_value(call, shell::whats_new_state(injected_app(call))); }

void handle_acknowledge_whats_new(fw::Invoke& call) { answer(call, shell::acknowledge_whats_new(injected_app(call))); }

void handle_snooze_whats_new(fw::Invoke& call) {
    // Snoozing returns no status, so null is answered whatever it did.
    shell::snooze_whats_new(injected_app(call));
    answer_null(call.responder());
}

void handle_mark_feature_tried(fw::Invoke& call) {
    fw::AppHandle app = injected_app(call);
    auto feature = read_arg(call, "feature", args::text());
    // Only the reading of the text is checked here. Whether it names a known feature is left to
    // mark_feature_tried, whose status is the answer.
    if (!feature) return reject(call, feature.error());
    answer(call, shell::mark_feature_tried(app, *feature));
}

void show_onboarding_window_task(fw::Invoke call) {
    answer(call, shell::open_onboarding_window(injected_app(call)));
}

void offer_onboarding_window_task(fw::Invoke call) {
    answer(call, shell::offer_onboarding_window(injected_app(call)));
}

void finish_onboarding_task(fw::Invoke call) { answer(call, shell::finish_onboarding(injected_app(call))); }

// The answer is sent only after relaunch_into_setup returns, so its failure can still be reported
// to the page.
void relaunch_into_setup_task(fw::Invoke call) { answer(call, shell::relaunch_into_setup(injected_app(call))); }

}  // namespace zolmi::commands
