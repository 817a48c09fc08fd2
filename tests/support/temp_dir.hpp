#pragma once

#include <filesystem>
#include <string>
#include <vector>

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
// Writes `bytes` as the whole file (created or replaced).
void write_text(const std::filesystem::path& path, const std::string& bytes);
// The names of a folder's entries, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& folder);

}  // namespace zolmi::test
