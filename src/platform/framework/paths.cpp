#include "platform/framework/paths.hpp"

#include <cstdlib>
#include <optional>

#include "core/log.hpp"

namespace zolmi::platform::framework {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;  // relative values are ignored, as the XDG rules say
    return path;
}

core::Result<std::filesystem::path> user_folder(const char* variable, const char* below_home, const char* what) {
    if (auto path = env_path(variable)) return *path;
    if (auto home = env_path("HOME")) return *home / below_home;
    return core::fail(std::string("unknown path: ") + what + " (neither " + variable + " nor HOME is set)");
}

}  // namespace

core::Result<std::filesystem::path> PathResolver::app_data_dir() const {
    auto base = user_folder("XDG_DATA_HOME", ".local/share", "application data folder");
    if (!base) return base;
    return *base / identifier_;
}

core::Result<std::filesystem::path> PathResolver::app_cache_dir() const {
    auto base = user_folder("XDG_CACHE_HOME", ".cache", "application cache folder");
    if (!base) return base;
    return *base / identifier_;
}

core::Result<std::filesystem::path> PathResolver::picture_dir() const {
    return user_folder("XDG_PICTURES_DIR", "Pictures", "pictures folder");
}

core::Result<std::filesystem::path> PathResolver::executable_dir() const {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return core::fail(core::io_error(ec.value(), "find the executable"));
    return exe.parent_path();
}

core::Result<std::filesystem::path> PathResolver::resource_dir() const { return executable_dir(); }

bool path_glob_matches(std::string_view pattern, std::string_view path) {
    // Iterative matcher with backtracking over the last star seen.
    std::size_t p = 0, s = 0;
    std::size_t star_p = std::string_view::npos, star_s = 0;
    bool star_crosses = false;
    while (s < path.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star_crosses = p + 1 < pattern.size() && pattern[p + 1] == '*';
            p += star_crosses ? 2 : 1;
            star_p = p;
            star_s = s;
            continue;
        }
        if (p < pattern.size() && pattern[p] == path[s]) {
            ++p;
            ++s;
            continue;
        }
        if (star_p != std::string_view::npos && (star_crosses || path[star_s] != '/')) {
            ++star_s;
            s = star_s;
            p = star_p;
            continue;
        }
        return false;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

void AssetScope::allow_glob(std::string pattern) {
    std::lock_guard lock(mutex_);
    patterns_.push_back(std::move(pattern));
}

core::Status AssetScope::allow_directory(const std::filesystem::path& folder, bool recursive) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(folder, ec);
    if (ec) return core::fail(core::io_error(ec.value(), "resolve " + folder.string()));
    if (!std::filesystem::is_directory(canonical, ec)) return core::fail("not a folder: " + folder.string());
    std::lock_guard lock(mutex_);
    patterns_.push_back(canonical.string());
    patterns_.push_back(canonical.string() + (recursive ? "/**" : "/*"));
    return {};
}

bool AssetScope::is_allowed(const std::filesystem::path& path) const {
    std::error_code ec;
    std::filesystem::path canonical;
    if (!path.empty() && path.is_absolute()) canonical = std::filesystem::weakly_canonical(path, ec);
    if (path.empty() || !path.is_absolute() || ec) {
        core::log::warn("zolmi_platform::asset", "asset protocol refused an invalid path", {{"path", path.string()}});
        return false;
    }
    std::vector<std::string> patterns;
    {
        std::lock_guard lock(mutex_);
        patterns = patterns_;
    }
    for (const auto& pattern : patterns) {
        // A pattern's own folder may be reached through links; compare against
        // both its text and its canonical form.
        std::string resolved = pattern;
        auto star = pattern.find('*');
        std::filesystem::path fixed = std::filesystem::path(pattern.substr(0, star)).parent_path();
        auto fixed_canonical = std::filesystem::weakly_canonical(fixed, ec);
        if (!ec && star != std::string::npos) {
            resolved = fixed_canonical.string() + pattern.substr(fixed.string().size());
        }
        if (path_glob_matches(pattern, canonical.string()) || path_glob_matches(resolved, canonical.string())) {
            return true;
        }
    }
    core::log::warn("zolmi_platform::asset", "asset protocol not configured to allow the path: " + canonical.string());
    return false;
}

std::vector<std::string> AssetScope::patterns() const {
    std::lock_guard lock(mutex_);
    return patterns_;
}

}  // namespace zolmi::platform::framework
