/*
 * Turns requests of the studio editor into file work: listing recent recordings, saving a project
 * or a camera track, and finding background images. Listing has two phases: opening reads the
 * folder and orders the candidates by time, then next() parses them one at a time, with the opened
 * root, the position and the remaining quota kept in the listing object. Both saves replace a
 * stored file only after the new content has passed its checks, and the camera track is attached
 * to a record only once it is on disk. Failures come back as results whose text starts with the
 * step that failed.
 */
#include "projects/studio_library.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "projects/projections.hpp"
#include "projects/studio_files.hpp"
#include "projects/studio_records.hpp"
#include "recording/studio_payload.hpp"

namespace zolmi::projects {

namespace fs = std::filesystem;
using recording::StudioRecordingDto;

namespace {

constexpr std::string_view kLibraryLog = "zolmi_desktop_lib::commands";

// Maps only A to Z, whatever the locale, so the bytes of a multi-byte UTF-8 character pass through
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// Decodes strict Base64 in slices of whole quantums straight into the
// writer, so the decoded track is never held whole in memory.
core::Status decode_base64_into(std::string_view text, core::AtomicFileWriter& writer, bool& decode_failed) {
    // On failure, decode_failed tells the caller whose fault it was: true for bad text, untouched
    // when the writer failed. It must therefore be false on entry. Empty text passes this check,
    // skips the loop and succeeds with nothing written.
    if (text.size() % 4 != 0) {
        decode_failed = true;
        return core::fail(fmt::format("invalid Base64: length {} is not a multiple of 4", text.size()));
    }
    // A multiple of four, so no quantum is split between slices and each slice decodes on its own:
    // 262,144 characters give 196,608 bytes. A size that is not a multiple of four would break
    // valid input.
    constexpr std::size_t kSlice = 4 * 64 * 1024;
    for (std::size_t offset = 0; offset < text.size(); offset += kSlice) {
        const std::string_view slice = text.substr(offset, kSlice);
        // With 300,000 characters the first slice ends at 262,144 and is not the last; the second
        // holds the remaining 37,856 and is, so only that one may end in "=".
        const bool last = offset + slice.size() == text.size();
        // Padding belongs at the very end of the whole text only.
        if (!last && slice.back() == '=') {
            decode_failed = true;
            return core::fail(fmt::format("invalid Base64: padding at offset {} before the end",
                                          offset + slice.find('=')));
        }
        auto bytes = core::base64_decode(slice);
        if (!bytes) {
            decode_failed = true;
            return core::fail(std::move(bytes.error()));
        }
        auto written =
            writer.write(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (!written) return written;
    }
    return {};
}

}  // namespace

std::optional<std::string> studio_environment(const char* name) {
    const char* value = std::getenv(name);
    // Set but empty names nothing.
    if (value == nullptr || *value == '\0' || !core::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// A missing folder is a failure here, while open_native_studio_recordings answers it with an empty
// listing.
core::Result<core::ConfinedDir> studio_recordings_folder(const core::Result<fs::path>& app_data_folder) {
    if (!app_data_folder) return core::fail("resolve app data dir: " + app_data_folder.error().to_string());
    return open_studio_folder(*app_data_folder / "recordings");
}

std::string studio_remote_public_id(const StudioRecordingDto& record) {
    if (record.remote_public_id) return *record.remote_public_id;
    if (record.share_url) {
        // A share URL ending in "/s/abc" gives "abc"; one without any slash is taken whole.
        const auto slash = record.share_url->rfind('/');
        return slash == std::string::npos ? *record.share_url : record.share_url->substr(slash + 1);
    }
    return {};
}

std::optional<std::string> image_mime_type(const fs::path& path) {
    const std::string extension = path.extension().string();
    // The extension includes its dot, so fewer than two characters means there is no name after
    // it. "photo.JPG" yields ".JPG", then "jpg" once the dot is cut and the case lowered.
    if (extension.size() < 2 || !core::is_valid_utf8(extension)) return std::nullopt;
    const std::string name = lower(std::string_view(extension).substr(1));
    if (name == "jpg" || name == "jpeg") return "image/jpeg";
    if (name == "png") return "image/png";
    if (name == "webp") return "image/webp";
    return std::nullopt;
}

std::optional<fs::path> find_native_studio_checkout() {
    const auto named = studio_environment(kCheckoutVariable);
    if (!named || named->empty()) return std::nullopt;
    std::error_code error;
    // Made absolute first so that the walk upwards can go past the start of a relative path and
    // reach the root.
    fs::path folder = fs::absolute(fs::path(*named), error);
    if (error) return std::nullopt;
    for (;;) {
        if (path_exists(folder / "package.json") && path_exists(folder / "desktop" / "scripts" / "export-native-studio.ts")) {
            return folder;
        }
        // A root is its own parent, so without the second test the loop would never end when no
        // folder matches.
        if (!folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
        folder = folder.parent_path();
    }
}

core::Result<StudioRecordingListing> open_native_studio_recordings(const core::Result<fs::path>& app_data_folder,
                                                                   std::optional<std::uint64_t> limit) {
    if (!app_data_folder) return core::fail("resolve app data dir: " + app_data_folder.error().to_string());
    StudioRecordingListing listing;
    // No limit gives 5, 0 gives 1 and 50 gives 20, so next() starts with a quota of at least one.
    listing.left_ = std::clamp<std::uint64_t>(limit.value_or(5), 1, 20);
    auto folder = open_studio_folder(*app_data_folder / "recordings");
    if (!folder) {
        // The listing returned here has no folder_, which makes next() answer none at once. Other
        // open failures are reported, so an unreadable folder is not mistaken for an empty one.
        if (core::is_not_found(folder.error())) return listing;
        return core::fail("read recordings dir: " + folder.error().to_string());
    }
    auto entries = folder->list_dir();
    if (!entries) {
        // The folder can vanish between being opened and being listed; that also counts as having
        // no recordings.
        if (core::is_not_found(entries.error())) return listing;
        return core::fail("read recordings dir: " + entries.error().to_string());
    }
    for (const core::DirEntry& entry : *entries) {
        auto path = studio_metadata_entry(entry);
        if (!path || !entry.metadata || entry.metadata->kind != core::FileKind::File) continue;
        // Only the file name is kept, because next() reads each record relative to the opened
        // root.
        listing.candidates_.push_back({entry.metadata->modified, path->filename()});
    }
    // Newest first, by the listing's times, before any record is read: only
    // as many documents are parsed as the answer needs.
    std::stable_sort(listing.candidates_.begin(), listing.candidates_.end(),
                     [](const StudioRecordingListing::Candidate& a, const StudioRecordingListing::Candidate& b) {
                         return a.modified > b.modified;
                     });
    listing.folder_ = std::move(*folder);
    return listing;
}

// Suppose the limit is 2 and the candidates are A, B and C, with B's video gone. The first call
// gives A and leaves a quota of 1; the second passes over B, gives C and leaves 0; the third
// returns none without reading anything.
std::optional<StudioRecordingDto> StudioRecordingListing::next() {
    while (left_ > 0 && folder_ && next_candidate_ < candidates_.size()) {
        // The position moves on before the read, so a skipped record is not tried again by a later
        // call.
        const Candidate& candidate = candidates_[next_candidate_++];
        auto record = read_studio_record(*folder_, candidate.name);
        // The video is checked before the companions are read again, which spares that cost for a
        // record that will be skipped. Skipped records do not use up the quota.
        if (!record || !studio_file_exists(*folder_, record->local_file_path)) continue;
        reload_studio_companions(*folder_, *record);
        --left_;
        return record;
    }
    return std::nullopt;
}

core::Result<std::string> save_native_studio_project(const recording::RecordingController& controller,
                                                     const core::ConfinedDir& folder, const std::string& public_id,
                                                     const core::json::Value& project) {
    auto record = current_studio_record_paths(controller, folder, public_id);
    if (!record) return core::fail("Studio recording not found");
    // Only the project file of the record's own video is ever written.
    const fs::path target = studio_companion_path(record->local_file_path, "project.json");
    // A record without a project path is accepted and gets the derived name. A differing path is
    // answered with the same text as an unknown recording, before anything is serialized or
    // written.
    if (record->project_path && *record->project_path != target) return core::fail("Studio recording not found");
    std::string text;
    try {
        text = core::json::to_pretty_text(project);
    } catch (const std::exception& e) {
        return core::fail(fmt::format("serialize: {}", e.what()));
    }
    // What is saved must open again: a project its own reader would refuse
    // is not written, and the project saved before stays. Within the size
    // cap the pretty text cannot outgrow the reader's tree budget (at least
    // three bytes of text a value).
    if (text.size() > kMaxStudioProjectBytes) {
        return core::fail(fmt::format("write project: the project is {} bytes, more than the {} a project file may hold",
                                      text.size(), kMaxStudioProjectBytes));
    }
    // Atomic: a failed save keeps the project saved before.
    if (auto written = write_studio_file(folder, target, text); !written) {
        return core::fail("write project: " + written.error().to_string());
    }
    return target.string();
}

core::Result<std::string> save_webcam_sidecar(const platform::framework::AppHandle& app,
                                              const recording::RecordingController& controller,
                                              const std::string& recording_id, std::string_view data_base64,
                                              std::string_view mime_type) {
    auto uuid = core::parse_uuid(recording_id);
    if (!uuid) return core::fail("invalid recording_id");
    // The canonical form names the file: no braces, no "urn:uuid:", one case.
    const std::string canonical = uuid->to_string();
    // The type is searched for "mp4" rather than compared, so parameters such as a codec list
    // after it do not matter. Whatever lacks it, an empty type included, is stored as "webm".
    const std::string extension = mime_type.find("mp4") != std::string_view::npos ? "mp4" : "webm";

    auto data = app.path().app_data_dir();
    if (!data) return core::fail("resolve app data dir: " + data.error().to_string());
    // Created when missing, unlike in the other operations here, so a camera track can be saved
    // into a folder that does not exist yet.
    auto folder = core::ConfinedDir::open_or_create(*data / "recordings");
    if (!folder) return core::fail("create recordings dir: " + folder.error().to_string());
    const fs::path name = fmt::format("{}.camera.{}", canonical, extension);
    const fs::path file = folder->full_path(name);

    // Estimated from the text length before a writer is created: every 4 characters count as 3
    // bytes, padding included, so the estimate is never below the decoded size of valid text.
    // Dividing first keeps the product from overflowing.
    if (data_base64.size() / 4 * 3 > kMaxCameraSidecarBytes) {
        return core::fail(fmt::format("decode camera sidecar: camera sidecar is larger than {} bytes",
                                      kMaxCameraSidecarBytes));
    }
    auto writer = folder->create_writer(name);
    if (!writer) return core::fail("write camera sidecar: " + writer.error().to_string());
    bool decode_failed = false;
    auto decoded = decode_base64_into(data_base64, *writer, decode_failed);
    // Returning here skips the commit, so a track that fails halfway does not replace the one
    // saved before.
    if (!decoded) {
        return core::fail(fmt::format("{}: {}", decode_failed ? "decode camera sidecar" : "write camera sidecar",
                                      decoded.error().to_string()));
    }
    if (auto committed = writer->commit(); !committed) {
        return core::fail("write camera sidecar: " + committed.error().to_string());
    }

    std::optional<StudioRecordingDto> updated;
    try {
        // The canonical id is tried first, then the caller's own spelling, since a record may hold
        // the id in another form, for example with braces. The file keeps its canonical name
        // either way.
        updated = attach_studio_webcam_sidecar(controller, *folder, canonical, file);
        if (!updated && canonical != recording_id) {
            updated = attach_studio_webcam_sidecar(controller, *folder, recording_id, file);
        }
    } catch (const StudioReadError& e) {
        // The track is saved; the record's next lookup finds it beside the
        // video. No update is announced with companions that were not read.
        core::log::warn(kLibraryLog, fmt::format("camera sidecar saved but not attached: {}", e.what()));
    }
    // No matching record means no event, yet the save still succeeds. A failed emit is only logged
    // for the same reason: the track is already on disk.
    if (updated) {
        auto emitted = app.emit("studio-recording-updated", recording::studio_record_payload(std::move(*updated)));
        if (!emitted) {
            core::log::warn(kLibraryLog, "studio-recording-updated emit failed: " + emitted.error().to_string());
        }
    }
    return file.string();
}

core::Result<BackgroundsDirDto> get_native_studio_backgrounds_dir(const platform::framework::AppHandle& app) {
    // Order is priority: the folder named by the environment variable, then the checkout, then two
    // layouts under the application's resources. A source that cannot be resolved adds no
    // candidate, and the search goes on with the rest.
    std::vector<fs::path> candidates;
    if (auto named = studio_environment(kBackgroundsVariable)) candidates.emplace_back(*named);
    if (auto checkout = find_native_studio_checkout()) {
        candidates.push_back(*checkout / "desktop" / "native" / "resources" / "native-studio" / "backgrounds");
    }
    if (auto resources = app.path().resource_dir()) {
        candidates.push_back(*resources / "resources" / "native-studio" / "backgrounds");
        candidates.push_back(*resources / "native-studio" / "backgrounds");
    }
    for (const fs::path& candidate : candidates) {
        if (candidate.empty() || !path_exists(candidate)) continue;
        // The editor loads the images through the asset protocol.
        if (auto allowed = app.asset_protocol_scope().allow_directory(candidate, true); !allowed) {
            core::log::warn(kLibraryLog, "backgrounds folder not added to the asset scope: " +
                                             allowed.error().to_string());
        }
        return BackgroundsDirDto{candidate.string()};
    }
    return core::fail("Native Studio backgrounds directory is missing");
}

}  // namespace zolmi::projects
