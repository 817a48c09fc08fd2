#include "projects/studio_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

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

std::filesystem::path unique_temp_name(const std::filesystem::path& target) {
    return "." + target.filename().string() + "." + core::new_uuid_v4_text() + ".tmp";
}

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
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return core::fail(core::io_error(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return core::fail(core::io_error(errno));
    if (!S_ISREG(info.st_mode)) return core::fail(core::io_error(core::IoErrorKind::InvalidInput, "not a regular file"));
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        return core::fail(core::io_error(core::IoErrorKind::FileTooLarge,
                                         fmt::format("file is larger than {} bytes", max_bytes)));
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            return core::fail(core::io_error(errno));
        }
        // The file may grow while it is read: the cap holds all the same.
        if (out.size() + static_cast<std::size_t>(count) > max_bytes) {
            return core::fail(core::io_error(core::IoErrorKind::FileTooLarge,
                                             fmt::format("file is larger than {} bytes", max_bytes)));
        }
        out.append(buffer, static_cast<std::size_t>(count));
    }
    return out;
}

std::optional<core::json::Value> read_studio_json(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto text = read_studio_file(path, max_bytes);
    if (!text) return std::nullopt;
    auto value = core::json::parse(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace zolmi::projects
