/*
 * Checks paths and ids sent by the front end before acting on them, then answers the call.
 * Revealing a file goes through two steps: the path is first resolved to a file inside the
 * local-recordings folder, and only that resolved path reaches Explorer. The other commands read
 * one text argument and hand it to the editor, the viewer window or the recording loader. A bad
 * argument rejects the call before any of that work starts.
 */
#include "commands/viewer_commands.hpp"

#include <system_error>

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "commands/studio_editor.hpp"
#include "core/confined_dir.hpp"
#include "local/local_store.hpp"
#include "local/viewer.hpp"
#include "platform/desktop/desktop.hpp"

namespace zolmi::commands {
namespace fs = std::filesystem;

core::Result<fs::path> local_recording_file(const fw::AppHandle& app, const fs::path& path) {
    constexpr std::string_view kNotFound = "Recording file not found";
    auto root = local::local_recordings_root(app);
    // A failure to find the root keeps its own error; each later failure gives the same text, so a
    // caller can't tell an outside path from a missing file.
    if (!root) return core::fail(std::move(root.error()));
    auto folder = core::ConfinedDir::open(*root);
    if (!folder) return core::fail(std::string(kNotFound));
    auto relative = folder->relative_inside(path);
    if (!relative) return core::fail(std::string(kNotFound));
    // Opened beneath the folder as a regular file, no link on the way.
    if (auto file = folder->open_read(*relative); !file) return core::fail(std::string(kNotFound));
    // Built from the opened folder and the checked relative part, not from the spelling the caller
    // sent.
    return folder->full_path(*relative);
}

core::Status reveal_local_recording_file(const fw::AppHandle& app, const fs::path& path) {
    auto file = local_recording_file(app, path);
    if (!file) return core::fail(std::move(file.error()));
    // The switch and the path form one argument, which makes Explorer open the parent folder with
    // the file selected.
    return app.desktop().start_program({"explorer.exe", "/select," + file->string()});
}

void open_editor_task(fw::Invoke call) {
    auto public_id = read_arg(call, "publicId", args::text());
    if (!public_id) return reject(call, public_id.error());
    answer(call, open_studio_editor(injected_app(call), *public_id));
}

void handle_show_local_viewer(fw::Invoke& call) {
    fw::AppHandle app = injected_app(call);
    auto id = read_arg(call, "id", args::text());
    if (!id) return reject(call, id.error());
    answer_chain(call, local::open_local_viewer_window(app, *id, false));
}

void read_local_recording_task(fw::Invoke call) {
    fw::AppHandle app = injected_app(call);
    auto id = read_arg(call, "id", args::text());
    if (!id) return reject(call, id.error());
    // Taken only once the id has been read, and held by scope until the load and its answer are
    // done.
    const local::ViewerReadTurn turn;
    answer_chain(call, local::load_local_recording(app, *id));
}

void handle_reveal_local_recording_file(fw::Invoke& call) {
    auto path = read_arg(call, "path", args::path());
    if (!path) return reject(call, path.error());
    answer(call, reveal_local_recording_file(injected_app(call), *path));
}

}  // namespace zolmi::commands
