#include "commands/local_commands.hpp"

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "local/local_commands.hpp"
#include "local/local_store.hpp"
#include "recording/recording_controller.hpp"

namespace zolmi::commands {

namespace {

// The Status list with each record's own key order.
core::json::Value statuses_json(const std::vector<local::Status>& list) {
    core::json::OrderedValue out = core::json::OrderedValue::array();
    for (const auto& status : list) out.push_back(local::to_json(status));
    return core::json::Value::parse(out.dump());
}

}  // namespace

void list_local_recordings_task(fw::Invoke call) {
    auto listed = local::list_local_recordings(injected_app(call));
    if (!listed) return reject(call, listed.error());
    answer_json(call.responder(), statuses_json(*listed));
}

void local_setup_task(fw::Invoke call) { answer(call, local::local_setup(injected_app(call))); }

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
    const bool idle = (*rec)->snapshot_recording_state().phase == recording::RecordingPhase::Idle;
    auto retried = local::retry_local_recording(injected_app(call), idle, *id);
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
    auto kept = read_arg(call, "kept", args::flag());
    if (!kept) return reject(call, kept.error());
    answer(call, local::set_local_recording_kept(injected_app(call), *id, *kept));
}

}  // namespace zolmi::commands
