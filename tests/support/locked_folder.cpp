/*
 * Blocks changes to a folder by one of two means, chosen by the effective user, and undoes the
 * same one on unlock() or destruction. `immutable_` remembers which means was used, and `locked_`
 * whether it worked.
 */
#include "support/locked_folder.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zolmi::test {
namespace {

bool set_immutable(const std::filesystem::path& folder, bool on) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The current flags are read first so that the immutable bit alone changes and the folder's
    // other flags survive.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

}  // namespace

LockedFolder::LockedFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (::geteuid() == 0) {
        immutable_ = set_immutable(folder_, true);
        locked_ = immutable_;
        return;
    }
    std::error_code ec;
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::replace, ec);
    locked_ = !ec;
}

LockedFolder::~LockedFolder() { unlock(); }

void LockedFolder::unlock() {
    // Makes the destructor harmless after an explicit unlock(), and leaves a folder alone that was
    // never locked.
    if (!locked_) return;
    if (immutable_) {
        (void)set_immutable(folder_, false);
    } else {
        std::error_code ec;
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                     ec);
    }
    locked_ = false;
}

}  // namespace zolmi::test
