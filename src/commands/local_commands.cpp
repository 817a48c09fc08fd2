/*
 * Reads whatever arguments a local-recording command takes, runs the matching body of the local
 * store and answers with what it returns. Functions that take the call by value own it; those that
 * take a reference borrow it and have answered by the time they return. An argument that cannot be
 * read ends the command with that error before the store is called.
 */
#include "commands/local_commands.hpp"

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "local/local_commands.hpp"
#include "local/local_store.hpp"
#include "recording/recording_controller.hpp"

namespace zolmi::commands {

void list_local_recordings_task(fw::Invoke call) {
    // Each Status is written with its own key order.
    answer(call, local::list_local_recordings(injected_app(call)));
}

void local_setup_task(fw::AppHandle app, fw::Responder slot) { answer(slot, local::local_setup(app)); }

void delete_local_recording_task(fw::Invoke call) {
    auto id = read_arg(call, "id", args::text());
    if (!id) return reject(call, id.error());
    answer(call, local::delete_local_recording(injected_app(call), *id));
}

void retry_local_recording_task(fw::Invoke call) {
    auto rec = injected_state<recording::RecordingController>(call, "rec");
    if (!rec) return reject(call, rec.error());
    auto id = read_arg(call, "id", args::text());
    if (!id) return reject(call, id.error());
    // The phase is sampled once: a recording that starts after this line does not change the idle
    // flag the retry receives.
    const bool idle = (*rec)->snapshot_recording_state().phase == recording::RecordingPhase::Idle;
    auto retried = local::retry_local_recording(injected_app(call), idle, *id);
    // Only a failed retry whose error carries AnswerWithChain goes this way; success and plain
    // errors fall through to the ordinary answer.
    if (!retried && retried.error().find<local::AnswerWithChain>()) return answer_chain(call, retried);
    answer(call, retried);
}

void handle_open_local_recording(fw::Invoke& call) {
    auto id = read_arg(call, "id", args::text());
    if (!id) return reject(call, id.error());
    answer(call, local::open_local_recording(injected_app(call), *id));
}

void handle_set_local_recording_kept(fw::Invoke& call) {
    auto id = read_arg(call, "id", args::text());
    if (!id) return reject(call, id.error());
    // With both arguments bad, the caller hears about id alone.
    auto kept = read_arg(call, "kept", args::flag());
    if (!kept) return reject(call, kept.error());
    answer(call, local::set_local_recording_kept(injected_app(call), *id, *kept));
}

}  // namespace zolmi::commands
