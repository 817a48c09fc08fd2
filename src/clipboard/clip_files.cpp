/*
 * Wraps core::ConfinedDir so that callers can pass full paths. A typical call turns its path into
 * one relative to the root, by text alone, then opens the root and acts through that handle; the
 * first step that fails ends the call and hands its error back. No handle or other state is kept
 * between calls. Only ensure_root and create_private_dir make a missing root, so one of them has
 * to come before a first write.
 */
#include "clipboard/clip_files.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "core/confined_dir.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace zolmi::clipboard::files {

namespace {

core::Result<fs::path> relative_to(const fs::path& root, const fs::path& path) {
    fs::path relative = path.lexically_relative(root);
    if (relative.empty() || *relative.begin() == ".." || relative.is_absolute()) {
        return core::fail(core::io_error(core::IoErrorKind::InvalidFilename,
                                         path.string() + " is not a path inside the folder"));
    }
    return relative;
}

// The root and the path beneath it, or the first failure.
template <class F>
auto in_root(const fs::path& root, const fs::path& path, F&& action) -> decltype(action(
    std::declval<const core::ConfinedDir&>(), std::declval<const fs::path&>())) {
    // The path is checked before the root is opened, so a path outside fails the same way whether
    // or not the root exists. The handle lives only until action returns, so action must not keep
    // a reference to it.
    auto relative = relative_to(root, path);
    if (!relative) return core::fail(std::move(relative.error()));
    auto dir = core::ConfinedDir::open(root);
    if (!dir) return core::fail(std::move(dir.error()));
    return action(*dir, *relative);
}

}  // namespace

core::Status ensure_root(const fs::path& root) {
    auto dir = core::ConfinedDir::open_or_create(root);
    if (!dir) return core::fail(std::move(dir.error()));
    return {};
}

core::Result<std::string> read_regular(const fs::path& root, const fs::path& path, std::uint64_t max_bytes) {
    return in_root(root, path, [&](const core::ConfinedDir& dir, const fs::path& rel) { return dir.read_file(rel, max_bytes); });
}

core::Status write_atomic(const fs::path& root, const fs::path& path, std::string_view bytes, bool owner_only) {
    return in_root(root, path, [&](const core::ConfinedDir& dir, const fs::path& rel) {
        return owner_only ? dir.write_private_file_atomic(rel, bytes) : dir.write_file_atomic(rel, bytes);
    });
}

// A missing root can count as success too, because in_root passes on the error from opening it
// unchanged.
core::Status remove_if_present(const fs::path& root, const fs::path& path) {
    auto removed = in_root(root, path, [](const core::ConfinedDir& dir, const fs::path& rel) { return dir.remove_file(rel); });
    if (!removed && core::is_not_found(removed.error())) return {};
    return removed;
}

// Opens the root itself instead of going through in_root, which does not create a missing one.
// mkdir makes one level only, so parents of the folder below the root must exist already.
core::Status create_private_dir(const fs::path& root, const fs::path& folder) {
    auto relative = relative_to(root, folder);
    if (!relative) return core::fail(std::move(relative.error()));
    auto dir = core::ConfinedDir::open_or_create(root);
    if (!dir) return core::fail(std::move(dir.error()));
    // mkdir never follows a link at the name; what is there is checked below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(core::io_error(errno));
    // EEXIST says only that the name is taken, so the kind decides: a file found there ends in
    // ENOTDIR and is left as it is.
    auto meta = dir->metadata(*relative);
    if (!meta) return core::fail(std::move(meta.error()));
    if (meta->kind != core::FileKind::Dir) return core::fail(core::io_error(ENOTDIR));
    return {};
}

core::Result<std::uint64_t> regular_file_size(const fs::path& root, const fs::path& path) {
    return in_root(root, path, [](const core::ConfinedDir& dir, const fs::path& rel) -> core::Result<std::uint64_t> {
        auto meta = dir.metadata(rel);
        if (!meta) return core::fail(std::move(meta.error()));
        if (meta->kind != core::FileKind::File) return core::fail(core::io_error(EINVAL));
        return meta->size;
    });
}

// Any failure reads as false, a permission error as much as a missing file, so false does not
// prove that the name is free.
bool regular_file_exists(const fs::path& root, const fs::path& path) { return regular_file_size(root, path).has_value(); }

core::Result<std::vector<std::string>> list_names(const fs::path& root, const fs::path& folder) {
    return in_root(root, folder, [](const core::ConfinedDir& dir, const fs::path& rel) -> core::Result<std::vector<std::string>> {
        auto entries = dir.list_dir(rel);
        if (!entries) return core::fail(std::move(entries.error()));
        std::vector<std::string> names;
        for (const auto& entry : *entries) names.push_back(core::utf8_lossy(entry.name));
        return names;
    });
}

core::Status remove_dir(const fs::path& root, const fs::path& folder) {
    auto removed = in_root(root, folder, [](const core::ConfinedDir& dir, const fs::path& rel) { return dir.remove_all(rel); });
    if (!removed && core::is_not_found(removed.error())) return {};
    return removed;
}

core::Status rename(const fs::path& root, const fs::path& from, const fs::path& to) {
    auto target = relative_to(root, to);
    if (!target) return core::fail(std::move(target.error()));
    return in_root(root, from, [&](const core::ConfinedDir& dir, const fs::path& rel) { return dir.rename(rel, *target); });
}

core::Result<fs::path> move_aside(const fs::path& root, const fs::path& path) {
    auto relative = relative_to(root, path);
    if (!relative) return core::fail(std::move(relative.error()));
    auto dir = core::ConfinedDir::open(root);
    if (!dir) return core::fail(std::move(dir.error()));
    constexpr int kMaxTries = 10'000;
    for (int n = 1; n <= kMaxTries; ++n) {
        fs::path aside = *relative;
        // The suffix is added to the name itself, so history.json becomes history.json.bad, then
        // history.json.bad-2, in the same folder.
        aside += n == 1 ? std::string(".bad") : ".bad-" + std::to_string(n);
        // Taking the name first makes it ours: an earlier copy is never replaced.
        auto taken = dir->create_file(aside, true);
        if (!taken) {
            // Only a taken name moves on to the next number. Another error, such as a full disk,
            // could repeat for each name, so it ends the search.
            if (core::has_io_kind(taken.error(), core::IoErrorKind::AlreadyExists)) continue;
            return core::fail(std::move(taken.error()));
        }
        // The rename lands on the placeholder created above, so the file it replaces is this
        // call's own.
        if (auto moved = dir->rename(*relative, aside); !moved) {
            (void)dir->remove_file(aside);  // the name taken is given back; the file stays
            return core::fail(std::move(moved.error()));
        }
        return root / aside;
    }
    return core::fail(core::io_error(core::IoErrorKind::AlreadyExists, "no free name to move the file aside"));
}

core::Result<core::FileKind> entry_kind(const fs::path& root, const fs::path& path) {
    return in_root(root, path, [](const core::ConfinedDir& dir, const fs::path& rel) -> core::Result<core::FileKind> {
        auto meta = dir.metadata(rel);
        if (!meta) return core::fail(std::move(meta.error()));
        return meta->kind;
    });
}

}  // namespace zolmi::clipboard::files
