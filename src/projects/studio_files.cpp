#include "projects/studio_files.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/confined_dir.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace zolmi::projects {

namespace {

std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
    if (path.empty() || !path.is_absolute()) return std::nullopt;
    std::error_code error;
    auto out = std::filesystem::weakly_canonical(path, error);
    if (error) return std::nullopt;
    return out;
}

}  // namespace

bool resolves_inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
    const auto root = resolved(folder);
    const auto target = resolved(path);
    if (!root || !target) return false;
    auto r = root->begin();
    auto t = target->begin();
    for (; r != root->end(); ++r, ++t) {
        // weakly_canonical keeps a trailing empty element for "dir/".
        if (r->empty()) continue;
        if (t == target->end() || *r != *t) return false;
    }
    // Strictly beneath: the folder itself is no file of it.
    return t != target->end();
}

bool path_exists(const std::filesystem::path& path) { return static_cast<bool>(core::metadata(path)); }

bool plain_file_stem(std::string_view stem) {
    if (stem.empty() || stem == "." || stem == "..") return false;
    if (stem.find_first_of("/\\:") != std::string_view::npos) return false;
    if (stem.find("..") != std::string_view::npos) return false;
    if (stem.find('\0') != std::string_view::npos) return false;
    return core::is_valid_utf8(stem);
}

bool studio_record_confined(const recording::StudioRecordingDto& record, const std::filesystem::path& folder) {
    const auto inside = [&](const std::optional<std::filesystem::path>& path) {
        return !path || resolves_inside(folder, *path);
    };
    return resolves_inside(folder, record.local_file_path) && inside(record.cursor_path) &&
           inside(record.zoom_path) && inside(record.camera_path) && inside(record.project_path) &&
           inside(record.oblaro_path);
}

core::Result<std::string> read_studio_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    if (!path.has_filename()) {
        return core::fail(core::io_error(core::IoErrorKind::InvalidFilename, path.string() + " names no file"));
    }
    auto folder = core::ConfinedDir::open(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
    if (!folder) return core::fail(std::move(folder.error()));
    return folder->read_file(path.filename(), max_bytes);
}

std::optional<core::json::Value> read_studio_json(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto text = read_studio_file(path, max_bytes);
    if (!text) return std::nullopt;
    auto value = core::json::parse(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace zolmi::projects
