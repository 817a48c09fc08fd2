#include "commands/catalogue.hpp"

#include <array>
#include <string>
#include <unordered_map>

#include "commands/answers.hpp"
#include "commands/auth_commands.hpp"
#include "commands/camera_effects_commands.hpp"
#include "commands/device_commands.hpp"
#include "commands/project_commands.hpp"
#include "commands/settings_commands.hpp"

namespace zolmi::commands {

void ping(fw::Invoke& call) { answer_json(call.responder(), "pong"); }

namespace {

// Kept in the order of the front end's catalogue groups, names sorted within
// each group. Rows arrive with the bodies they serve.
constexpr auto kCatalogue = std::to_array<CommandEntry>({
    // Application shell
    synchronous("get_recording_settings", handle_get_recording_settings),
    synchronous("update_recording_settings", handle_update_recording_settings),
    // Capture sources
    synchronous("get_camera_effects", handle_get_camera_effects),
    synchronous("import_camera_background", handle_import_camera_background),
    synchronous("read_camera_background", handle_read_camera_background),
    synchronous("set_camera_effects", handle_set_camera_effects),
    // Command layer
    asynchronous("check_microphone_input", check_microphone_input_task),
    asynchronous_without_arguments("list_audio_input_devices", list_audio_input_devices_task),
    asynchronous_without_arguments("list_webcam_devices", list_webcam_devices_task),
    asynchronous("open_privacy_settings", open_privacy_settings_task),
    inline_steps("ping", ping),
    asynchronous_without_arguments("request_camera_permission", request_camera_permission_task),
    // Service client: sign-in
    asynchronous("begin_sign_in", begin_sign_in_task),
    synchronous("get_auth_state", handle_get_auth_state),
    synchronous("sign_out", handle_sign_out),
    // Editor projects
    synchronous("cursor_position", handle_cursor_position),
    asynchronous("get_studio_recording", get_studio_recording_task),
});

}  // namespace

std::span<const CommandEntry> command_catalogue() { return kCatalogue; }

const CommandEntry* find_command(std::string_view name) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandEntry*> out;
        for (const CommandEntry& entry : kCatalogue) out.emplace(entry.name, &entry);
        return out;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace zolmi::commands
