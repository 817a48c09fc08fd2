#include "commands/project_commands.hpp"

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "projects/cursor_tracker.hpp"
#include "projects/studio_records.hpp"
#include "recording/recording_controller.hpp"

namespace zolmi::commands {

void handle_cursor_position(fw::Invoke& call) {
    answer_json(call.responder(), projects::cursor_position(call.app().desktop()));
}

void get_studio_recording_task(fw::Invoke call) {
    auto public_id = read_optional_arg(call, "publicId", args::text());
    if (!public_id) return reject(call, public_id.error());
    auto controller = injected_state<recording::RecordingController>(call, "rec");
    if (!controller) return reject(call, controller.error());
    std::optional<std::filesystem::path> data_folder;
    if (auto folder = call.app().path().app_data_dir()) data_folder = std::move(*folder);
    answer_value(call, projects::get_studio_recording(**controller, *public_id, data_folder));
}

}  // namespace zolmi::commands
