#pragma once

// Folders of the application, from the user's environment (XDG variables and
// HOME, so tests redirect them), and the asset-protocol scope that decides
// which local files pages may read.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zolmi::platform::framework {

class PathResolver {
public:
    explicit PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}

    // $XDG_DATA_HOME or $HOME/.local/share, then the identifier.
    core::Result<std::filesystem::path> app_data_dir() const;
    // $XDG_CACHE_HOME or $HOME/.cache, then the identifier.
    core::Result<std::filesystem::path> app_cache_dir() const;
    // $XDG_PICTURES_DIR or $HOME/Pictures.
    core::Result<std::filesystem::path> picture_dir() const;
    // The folder of the running executable.
    core::Result<std::filesystem::path> executable_dir() const;
    // The program's resources: beside the executable.
    core::Result<std::filesystem::path> resource_dir() const;

private:
    std::string identifier_;
};

class AssetScope {
public:
    // A glob over absolute paths: "*" within one path segment, "**" across
    // segments.
    void allow_glob(std::string pattern);
    // The folder's files (and with `recursive` everything below it). Fails
    // when the folder cannot be resolved to a canonical path.
    core::Status allow_directory(const std::filesystem::path& folder, bool recursive);
    // Checked on the canonical path, so ".." and links cannot leave the
    // scope; a refusal is logged.
    bool is_allowed(const std::filesystem::path& path) const;
    std::vector<std::string> patterns() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> patterns_;
};

// Glob match for the asset scope ("*" within a segment, "**" across).
bool path_glob_matches(std::string_view pattern, std::string_view path);

}  // namespace zolmi::platform::framework
