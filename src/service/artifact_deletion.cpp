/*
 * Deletes a recording together with the files that share its stem. The companion paths are derived
 * from the media path, the existing entries are inspected in a first pass that changes nothing,
 * and only then does removal begin, starting with the media. Errors up to and including the
 * media's removal reach the caller; later ones are only logged.
 */
#include "service/artifact_deletion.hpp"

#include <array>
#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace zolmi::service {

namespace {

constexpr std::string_view kArtifactDeletionLogTarget = "zolmi_desktop_lib::upload";

// The array size must match the list: with fewer entries the remaining suffixes would be empty and
// yield paths ending in a bare dot.
constexpr std::array<std::string_view, 11> kCompanionSuffixes = {
    "cursor.json",      "zoom.json",         "input-events.json", "oblaro-project.json",
    "record-info.json", "player-props.json", "oblaro.json",       "camera.webm",
    "camera.mp4",       "studio.json",       "project.json",
};

}  // namespace

// Only the last extension is dropped: "/v/rec.1.mp4" has the stem "rec.1" and gives
// "/v/rec.1.cursor.json" and so on. A bare "rec.mp4" has an empty parent and is refused. Nothing
// on disk is touched.
core::Result<std::vector<std::filesystem::path>> companion_artifact_paths(const std::filesystem::path& media) {
    std::filesystem::path folder = media.parent_path();
    if (!media.has_parent_path() || folder.empty()) return core::fail("recording path has no parent");
    std::string stem = media.stem().string();
    if (!media.has_stem() || stem.empty() || !core::is_valid_utf8(stem)) {
        return core::fail("recording path has no usable stem");
    }
    std::vector<std::filesystem::path> paths;
    paths.reserve(kCompanionSuffixes.size());
    for (std::string_view suffix : kCompanionSuffixes) paths.push_back(folder / fmt::format("{}.{}", stem, suffix));
    return paths;
}

core::Status remove_artifact_file(const std::filesystem::path& path, std::string_view kind) {
    if (::unlink(path.c_str()) == 0) {
        core::log::info(kArtifactDeletionLogTarget, fmt::format("deleted uploaded {}", kind), {{"path", path.string()}});
        return {};
    }
    // Saved at once, because the calls that follow may overwrite errno.
    int os_error = errno;
    // Makes a repeated deletion succeed, and lets companions that were never written pass.
    if (os_error == ENOENT) return {};
    core::Error error = core::io_error(os_error);
    core::log::warn(kArtifactDeletionLogTarget, fmt::format("failed to delete uploaded {}: {}", kind, error.chain()),
                    {{"path", path.string()}});
    return core::fail(std::move(error));
}

core::Status delete_recording_artifacts(const std::filesystem::path& media) {
    auto companions = companion_artifact_paths(media);
    if (!companions) return core::fail(std::move(companions.error()));

    std::vector<std::filesystem::path> inspected = *companions;
    inspected.push_back(media);
    // The media is inspected along with its companions. A missing entry is skipped, but a
    // directory or any other inspection error stops the call while all the files are still in
    // place.
    for (const auto& path : inspected) {
        auto meta = core::symlink_metadata(path);
        if (!meta) {
            if (core::is_not_found(meta.error())) continue;
            return core::fail(std::move(meta.error()).context(fmt::format("inspect {}", path.string())));
        }
        if (meta->kind == core::FileKind::Dir) {
            return core::fail(fmt::format("recording artifact is a directory: {}", path.string()));
        }
    }

    // If the media cannot be removed, the call fails with its companions untouched, so the
    // recording stays complete and the deletion can be tried again.
    if (auto removed = remove_artifact_file(media, "recording"); !removed) return removed;

    auto again = companion_artifact_paths(media);
    if (!again) return core::fail(std::move(again.error()));
    for (const auto& companion : *again) {
        // The first companion that fails ends the loop, so those after it in the list stay too.
        // The call still reports success because the media is gone.
        if (auto removed = remove_artifact_file(companion, "recording sidecar"); !removed) {
            core::log::warn(kArtifactDeletionLogTarget,
                            fmt::format("recording media deleted but a sidecar remains for orphan cleanup: {}",
                                        removed.error().chain()),
                            {{"recording", media.string()}});
            return {};
        }
    }
    return {};
}

}  // namespace zolmi::service
