#pragma once

// A stored "video" that is really an HLS playlist naming an MPEG-TS file
// outside the store, and a watch that tells whether anything opened that
// outside file. A reader that probes the format (or follows the playlist's
// entries) opens the outside file; one that reads only our own MP4 never
// does.

#include <filesystem>
#include <string>

#include "core/unique_fd.hpp"

namespace zolmi::test {

class OutsidePlaylist {
public:
    // Makes `outside_dir`/outside.ts (one second of picture and sound, made
    // by the ffmpeg program) and writes the playlist naming it by full path
    // to `playlist`. Check ok() before use.
    OutsidePlaylist(const std::filesystem::path& playlist, const std::filesystem::path& outside_dir);

    bool ok() const { return ok_; }
    const std::string& failure() const { return failure_; }
    const std::filesystem::path& outside() const { return outside_; }
    // Whether the outside file was opened since the playlist was made (the
    // kernel's open notifications on it, read without waiting: every open
    // was queued before the reader returned).
    bool outside_opened();

private:
    std::filesystem::path outside_;
    core::UniqueFd watch_;
    bool ok_ = false;
    bool opened_ = false;
    std::string failure_;
};

}  // namespace zolmi::test
