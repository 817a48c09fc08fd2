/*
 * Sets up a playlist that names a media file in another folder, and reports whether anything
 * opened or read that file. The constructor makes the file with ffmpeg, writes the playlist and
 * then starts an inotify watch; if ffmpeg or the watch fails, it leaves a reason in `failure_` and
 * does not set `ok_`.
 */
#include "support/outside_playlist.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "core/process.hpp"

namespace zolmi::test {

OutsidePlaylist::OutsidePlaylist(const std::filesystem::path& playlist, const std::filesystem::path& outside_dir)
    : outside_(outside_dir / "outside.ts") {
    std::filesystem::create_directories(outside_dir);
    std::filesystem::create_directories(playlist.parent_path());
    core::ProcessCommand command;
    command.program = "ffmpeg";
    command.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                    "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts", outside_.string()};
    auto made = core::run_process(command);
    if (!made || !made->status.success()) {
        failure_ = "ffmpeg could not make the outside file";
        return;
    }
    std::ofstream(playlist) << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                            << "#EXTINF:1.0,\n" << outside_.string() << "\n#EXT-X-ENDLIST\n";
    // Started after ffmpeg has finished, so that making the file does not count as opening it.
    // Non-blocking, so that outside_opened() can drain the queue and return.
    watch_ = core::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch_ || ::inotify_add_watch(watch_.get(), outside_.c_str(), IN_OPEN | IN_ACCESS) < 0) {
        failure_ = "the outside file cannot be watched";
        return;
    }
    ok_ = true;
}

bool OutsidePlaylist::outside_opened() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(watch_.get(), buffer, sizeof buffer);
        if (got > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & (IN_OPEN | IN_ACCESS)) opened_ = true;
                // Events vary in size: each is followed by `len` bytes of name, so the step has to
                // include them.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // Reached when the queue is empty. `opened_` is a member, so an access seen by an earlier
        // call is still reported.
        return opened_;
    }
}

}  // namespace zolmi::test
