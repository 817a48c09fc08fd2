#include "commands/viewer_commands.hpp"

#include <algorithm>
#include <system_error>

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "commands/studio_editor.hpp"
#include "local/local_store.hpp"
#include "local/viewer.hpp"
#include "platform/desktop/desktop.hpp"

namespace zolmi::commands {
namespace fs = std::filesystem;

core::Result<fs::path> local_recording_file(const fw::AppHandle& app, const fs::path& path) {
    constexpr std::string_view kNotFound = "Recording file not found";
    auto root = local::local_recordings_root(app);
    if (!root) return core::fail(std::move(root.error()));
    std::error_code ec;
    const fs::path real_root = fs::canonical(*root, ec);
    if (ec) return core::fail(std::string(kNotFound));
    // The named file itself must be a plain file, not a link to one.
    const fs::file_status own = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(own)) return core::fail(std::string(kNotFound));
    const fs::path real = fs::canonical(path, ec);
    if (ec) return core::fail(std::string(kNotFound));
    // Inside the folder: every component of the root starts the real path,
    // and something follows it.
    auto [root_end, path_at] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    if (root_end != real_root.end() || path_at == real.end()) return core::fail(std::string(kNotFound));
    return real;
}

core::Status reveal_local_recording_file(const fw::AppHandle& app, const fs::path& path) {
    auto file = local_recording_file(app, path);
    if (!file) return core::fail(std::move(file.error()));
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

void handle_read_local_recording(fw::Invoke& call) {
    fw::AppHandle app = injected_app(call);
    auto id = read_arg(call, "id", args::text());
    if (!id) return reject(call, id.error());
    answer_chain(call, local::load_local_recording(app, *id));
}

void handle_reveal_local_recording_file(fw::Invoke& call) {
    auto path = read_arg(call, "path", args::path());
    if (!path) return reject(call, path.error());
    answer(call, reveal_local_recording_file(injected_app(call), *path));
}

}  // namespace zolmi::commands
