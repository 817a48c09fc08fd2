#include "clipboard/clip_files.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace zolmi::clipboard::files {

namespace {

core::Status require_regular(const fs::path& path) {
    auto meta = core::symlink_metadata(path);
    if (!meta) return core::fail(std::move(meta.error()));
    if (meta->kind != core::FileKind::File) return core::fail(core::io_error(EINVAL, "not a regular file"));
    return {};
}

}  // namespace

core::Result<std::string> read_regular(const fs::path& path, std::uint64_t max_bytes) {
    if (auto regular = require_regular(path); !regular) return core::fail(std::move(regular.error()));
    return core::read_file(path, max_bytes);
}

core::Status write_atomic(const fs::path& target, std::string_view bytes, const fs::path& temp_name, bool owner_only) {
    // The history holds what the user copied: 0600, also while it is written
    // (its temporary file is the name with ".tmp" appended).
    if (owner_only) return core::write_private_file_atomic(target, bytes);
    return core::write_file_atomic(target, bytes, temp_name);
}

core::Status remove_if_present(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return core::fail(core::io_error(ec.value()));
    return {};
}

core::Status create_private_dir(const fs::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    if (ec) return core::fail(core::io_error(ec.value()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(core::io_error(errno));
    auto meta = core::symlink_metadata(folder);
    if (!meta) return core::fail(std::move(meta.error()));
    if (meta->kind != core::FileKind::Dir) return core::fail(core::io_error(ENOTDIR));
    return {};
}

core::Result<std::uint64_t> regular_file_size(const fs::path& path) {
    auto meta = core::symlink_metadata(path);
    if (!meta) return core::fail(std::move(meta.error()));
    if (meta->kind != core::FileKind::File) return core::fail(core::io_error(EINVAL, "not a regular file"));
    return meta->size;
}

bool regular_file_exists(const fs::path& path) {
    auto meta = core::symlink_metadata(path);
    return meta && meta->kind == core::FileKind::File;
}

core::Result<std::vector<std::string>> list_names(const fs::path& folder) {
    auto entries = core::list_dir(folder);
    if (!entries) return core::fail(std::move(entries.error()));
    std::vector<std::string> names;
    for (const auto& entry : *entries) names.push_back(core::utf8_lossy(entry.name));
    return names;
}

core::Status remove_empty_dir(const fs::path& folder) {
    std::error_code ec;
    fs::remove(folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return core::fail(core::io_error(ec.value()));
    return {};
}

core::Status rename(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return core::fail(core::io_error(ec.value()));
    return {};
}

}  // namespace zolmi::clipboard::files
