#pragma once

// A folder nobody may change, the superuser included, for tests of what
// happens when a file cannot be written or removed. Unprivileged it takes
// away the write permission; as root, where permissions do not hold, it sets
// the file system's immutable flag, which root must clear first. `locked()`
// is false where neither works (a file system without the flag): skip then.

#include <filesystem>

namespace zolmi::test {

class LockedFolder {
public:
    explicit LockedFolder(std::filesystem::path folder);
    ~LockedFolder();
    LockedFolder(const LockedFolder&) = delete;
    LockedFolder& operator=(const LockedFolder&) = delete;

    bool locked() const { return locked_; }
    // Lets the folder be changed again (the destructor does it as well).
    void unlock();

private:
    std::filesystem::path folder_;
    bool locked_ = false;
    bool immutable_ = false;
};

}  // namespace zolmi::test
