#pragma once

#include <filesystem>
#include <string>

namespace zolmi::test {

// A fresh folder under the system temp folder, removed with everything in it
// when the value goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace zolmi::test
