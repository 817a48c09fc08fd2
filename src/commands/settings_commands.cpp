#include "commands/settings_commands.hpp"

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "commands/object_readers.hpp"
#include "shell/settings.hpp"

namespace zolmi::commands {

void handle_get_recording_settings(fw::Invoke& call) {
    fw::AppHandle app = injected_app(call);
    answer(call, shell::get_recording_settings(app));
}

void handle_update_recording_settings(fw::Invoke& call) {
    fw::AppHandle app = injected_app(call);
    auto settings = read_recording_settings_arg(call, "settings");
    if (!settings) return reject(call, settings.error());
    answer(call, shell::update_recording_settings(app, std::move(*settings)));
}

}  // namespace zolmi::commands
