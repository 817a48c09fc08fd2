/*
 * Scans the recordings folder on a blocking worker, deleting what has expired or holds nothing and
 * returning the rest as rows. Each entry is tied to a recording by the part of its name before the
 * first dot, which must be a UUID; other names are left alone. The MP4 decides for its whole
 * recording, while a side file counts only when no MP4 is there. A failed deletion is logged and
 * the scan goes on, but a failed file query ends it with an error.
 */
#include "recording/purge.hpp"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "core/confined_dir.hpp"
#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace zolmi::recording {
namespace {

constexpr std::string_view kPurgeLogTarget = "zolmi_desktop_lib::recording";

std::uint64_t unix_ms(core::SystemTime t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A time stamp in the future gives age 0, so a clock set back never makes a file look expired.
// Fractions are cut: 604799.9 s is still under the limit.
std::chrono::seconds age_of(core::SystemTime now, core::SystemTime written) {
    if (written >= now) return std::chrono::seconds(0);
    return std::chrono::duration_cast<std::chrono::seconds>(now - written);
}

// A missing file is a plain false; other failures stay errors, so an unreadable studio marker or
// MP4 is not mistaken for an absent one and followed by a deletion.
core::Result<bool> file_exists(const std::filesystem::path& path) {
    std::error_code ec;
    const bool found = std::filesystem::exists(path, ec);
    if (ec) return core::fail(core::io_error(ec.value()));
    return found;
}

// Runs the folder's scan; every call here touches the file system.
core::Result<std::vector<RecoverableRecordingDto>> scan(const std::filesystem::path& folder, core::SystemTime now,
                                                        const DeleteRecordingArtifacts& delete_artifacts,
                                                        const RecordingInUse& in_use) {
    auto entries = core::list_dir(folder);
    if (!entries) {
        if (core::is_not_found(entries.error())) return std::vector<RecoverableRecordingDto>{};
        return core::fail(std::move(entries.error()).context("read desktop recordings directory"));
    }
    std::vector<RecoverableRecordingDto> rows;
    for (const auto& entry : *entries) {
        if (!core::is_valid_utf8(entry.name)) continue;
        // Both "{id}.mp4" and "{id}.studio.json" yield the id; a name without a dot is taken
        // whole.
        const std::string stem = entry.name.substr(0, entry.name.find('.'));
        if (!core::parse_uuid(stem)) continue;
        auto studio = file_exists(folder / (stem + ".studio.json"));
        if (!studio) return core::fail(std::move(studio.error()));
        if (*studio) continue;

        // The entry's own metadata: links are not followed, vanished entries skipped.
        if (!entry.metadata) {
            if (core::is_not_found(entry.metadata.error())) continue;
            return core::fail(core::Error(entry.metadata.error()).context("read local recording file type"));
        }
        if (entry.metadata->kind != core::FileKind::File) continue;
        auto meta = core::metadata(entry.path);
        if (!meta) {
            // The listing was made before any deletion, so a side file removed along with its MP4
            // earlier in this loop can still turn up here.
            if (core::is_not_found(meta.error())) continue;
            return core::fail(std::move(meta.error()).context("read local recording metadata"));
        }
        const auto age = age_of(now, meta->modified);
        const std::filesystem::path mp4 = folder / (stem + ".mp4");
        if (entry.path == mp4) {
            if (age >= kRecordingRetention) {
                if (auto deleted = delete_artifacts(mp4); !deleted) {
                    core::log::warn(kPurgeLogTarget, "failed to purge expired local recording: " + deleted.error().chain(),
                                    {{"recording_id", stem}});
                }
            } else if (meta->size > 0 && mp4_holds_media(entry.path)) {
                const std::uint64_t updated = unix_ms(meta->modified);
                // The last value is when the recording reaches the retention age, 7 days in
                // milliseconds after its last write: 1000000 gives 605800000.
                rows.push_back({stem, meta->size, updated, updated + 604800000});
            } else if (in_use && !in_use(stem)) {
                // Nothing was recorded into it: it is no recording to keep.
                if (auto deleted = delete_artifacts(mp4); !deleted) {
                    core::log::warn(kPurgeLogTarget,
                                    "failed to delete recording without media: " + deleted.error().chain(),
                                    {{"recording_id", stem}});
                } else {
                    core::log::info(kPurgeLogTarget, "deleted recording without media", {{"recording_id", stem}});
                }
            }
            continue;
        }
        if (age < kRecordingRetention) continue;
        // An old side file beside an existing MP4 stays, since the MP4's own entry settles both.
        // Without one, the MP4's path still serves to name the recording whose files go.
        auto media = file_exists(mp4);
        if (!media) return core::fail(std::move(media.error()));
        if (*media) continue;
        if (auto deleted = delete_artifacts(mp4); !deleted) {
            core::log::warn(kPurgeLogTarget,
                            "failed to purge expired local recording artifacts: " + deleted.error().chain(),
                            {{"recording_id", stem}});
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const RecoverableRecordingDto& a, const RecoverableRecordingDto& b) {
        return a.updated_at_ms > b.updated_at_ms;
    });
    return rows;
}

}  // namespace

// Hops from one top-level box header to the next by the sizes they state, until "mdat" turns up,
// the file ends or a header makes no sense.
bool mp4_holds_media(const std::filesystem::path& path) {
    // Enough for any recording's boxes before its first media; the first
    // "mdat" comes right after the header in every file the encoder writes.
    constexpr int kMaxBoxes = 4096;
    // Beneath its folder only, never through a link, a regular file only.
    auto folder = core::ConfinedDir::open(path.parent_path());
    if (!folder) return false;
    auto file = folder->open_read(path.filename());
    if (!file) return false;
    const int fd = file->fd.get();
    const std::uint64_t size = file->size;
    std::uint64_t at = 0;
    for (int box = 0; box < kMaxBoxes && at + 8 <= size; ++box) {
        unsigned char header[16];
        // Eight bytes are enough for an ordinary header, so a short read near the end of the file
        // is accepted.
        if (::pread(fd, header, 16, static_cast<off_t>(at)) < 8) return false;
        auto big_endian = [&](int from, int bytes) {
            std::uint64_t value = 0;
            for (int i = 0; i < bytes; ++i) value = (value << 8) | header[from + i];
            return value;
        };
        // Sizes are big-endian and include the header: bytes 0, 0, 1, 0 mean 256. A stated size of
        // 1 means the real one follows as 64 bits.
        std::uint64_t box_size = big_endian(0, 4);
        std::uint64_t header_size = 8;
        if (box_size == 1) {
            if (at + 16 > size) return false;
            box_size = big_endian(8, 8);
            header_size = 16;
        } else if (box_size == 0) {
            box_size = size - at;  // to the end of the file
        }
        if (box_size < header_size) return false;  // not a box: nothing more can be trusted
        // Tested before the cut-off check below, because media cut short by a crash still counts.
        // With an 8-byte header at 1000, a 1008-byte file holds none and a 1009-byte file does.
        if (std::string_view(reinterpret_cast<const char*>(header + 4), 4) == "mdat") return at + header_size < size;
        // Compares with the bytes left instead of adding, as a huge 64-bit size could wrap the sum
        // around.
        if (box_size > size - at) return false;  // cut inside a box that is not media
        at += box_size;
    }
    return false;
}

core::Result<std::vector<RecoverableRecordingDto>> purge_expired_recordings(
    const std::filesystem::path& folder, core::SystemTime now, const DeleteRecordingArtifacts& delete_artifacts,
    const RecordingInUse& in_use) {
    // The captures by reference hold because join() waits for the scan before this function
    // returns. Its error is the worker's own; the scan's result, good or bad, lies inside.
    auto joined = core::spawn_blocking([&] { return scan(folder, now, delete_artifacts, in_use); }).join();
    if (!joined) return core::fail(std::move(joined.error()));
    return std::move(*joined);
}

}  // namespace zolmi::recording
