/*
 * Checks how per-user folders are derived from environment variables and which files an asset
 * scope lets through. The folder test swaps variables through a guard that puts them back at the
 * end of each block. The scope tests build a real directory tree, because links and parent steps
 * are resolved against the disk.
 */
#include "platform/framework/paths.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::platform::framework {
namespace {

// Changes one variable for the whole process and restores it on destruction. A null value unsets
// it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied, because the pointer from `getenv` may not survive the `setenv` that follows. A
        // variable that was set but empty still counts as set and is restored as such.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Not copied, so the name must outlive the guard; the string literals used here do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Paths, FoldersFollowTheUserEnvironment) {
    // Built before the variables change, so the folders must be worked out on each call.
    PathResolver paths("com.zolmi.desktopapp");
    {
        ScopedEnv data("XDG_DATA_HOME", "/data");
        ScopedEnv cache("XDG_CACHE_HOME", nullptr);
        ScopedEnv pictures("XDG_PICTURES_DIR", nullptr);
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(CHECKED_VALUE(paths.app_data_dir()), "/data/com.zolmi.desktopapp");
        EXPECT_EQ(CHECKED_VALUE(paths.app_cache_dir()), "/home/u/.cache/com.zolmi.desktopapp");
        EXPECT_EQ(CHECKED_VALUE(paths.picture_dir()), "/home/u/Pictures");
    }
    {
        ScopedEnv data("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", nullptr);
        EXPECT_FALSE(paths.app_data_dir());
    }
    EXPECT_TRUE(paths.executable_dir());
}

TEST(AssetScope, CanonicalPathsCannotEscapeTheScope) {
    zolmi::test::TempDir dir;
    std::filesystem::create_directories(dir / "data" / "recordings" / "a");
    std::filesystem::create_directories(dir / "secret");
    std::ofstream(dir / "data" / "recordings" / "a" / "x.mp4") << "x";
    std::ofstream(dir / "secret" / "key.txt") << "k";
    std::filesystem::create_symlink(dir / "secret", dir / "data" / "recordings" / "link");

    AssetScope scope;
    scope.allow_glob((dir / "data" / "recordings").string() + "/**");
    EXPECT_TRUE(scope.is_allowed(dir / "data" / "recordings" / "a" / "x.mp4"));
    // The target exists, so this refusal comes from where the path leads, not from a missing file.
    EXPECT_FALSE(scope.is_allowed(dir / "data" / "recordings" / ".." / ".." / "secret" / "key.txt"));
    EXPECT_FALSE(scope.is_allowed(dir / "data" / "recordings" / "link" / "key.txt"));
    EXPECT_FALSE(scope.is_allowed("relative/x.mp4"));
    EXPECT_FALSE(scope.is_allowed(""));

    std::filesystem::create_directories(dir / "segmentation" / "sub");
    std::ofstream(dir / "segmentation" / "model.onnx") << "m";
    std::ofstream(dir / "segmentation" / "sub" / "deep.bin") << "d";
    // With false only files directly inside are admitted: `model.onnx` passes, `sub/deep.bin` does
    // not.
    ASSERT_TRUE(scope.allow_directory(dir / "segmentation", false));
    EXPECT_TRUE(scope.is_allowed(dir / "segmentation" / "model.onnx"));
    EXPECT_FALSE(scope.is_allowed(dir / "segmentation" / "sub" / "deep.bin"));
    EXPECT_FALSE(scope.allow_directory(dir / "missing", false));
}

TEST(AssetScope, GlobRules) {
    EXPECT_TRUE(path_glob_matches("/a/*", "/a/b"));
    // One star stays within a single path component, two stars cross separators.
    EXPECT_FALSE(path_glob_matches("/a/*", "/a/b/c"));
    EXPECT_TRUE(path_glob_matches("/a/**", "/a/b/c"));
    EXPECT_FALSE(path_glob_matches("/a/**", "/ab/c"));
}

}  // namespace
}  // namespace zolmi::platform::framework
