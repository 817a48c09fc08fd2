#pragma once

// The native studio's own commands on studio recordings: listing the recent
// ones, saving the edited project next to the video, storing the webcam
// track the editor recorded, and finding the folder of background images;
// with the small operations that exporting, sharing and the share status
// reuse.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/confined_dir.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/framework/app.hpp"
#include "projects/studio_results.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_records.hpp"

namespace zolmi::projects {

// Names the development checkout whose renderer scripts and backgrounds a
// developer wants used. Without it no checkout is searched: a program never
// runs code found by walking up from wherever it was started.
inline constexpr const char* kCheckoutVariable = "ZOLMI_NATIVE_STUDIO_CHECKOUT";
inline constexpr const char* kBackgroundsVariable = "ZOLMI_NATIVE_STUDIO_BACKGROUNDS_DIR";

// The largest camera track the editor may hand over (decoded bytes).
inline constexpr std::uint64_t kMaxCameraSidecarBytes = 512ULL << 20;

// "recordings" under the application data folder, opened as the confined
// root of every studio file ("resolve app data dir: ..." or the folder's
// failure).
core::Result<core::ConfinedDir> studio_recordings_folder(const core::Result<std::filesystem::path>& app_data_folder);

// The record's `remote_public_id`; else the text after the last "/" of its
// `share_url` (empty when it ends in "/"); else empty.
std::string studio_remote_public_id(const recording::StudioRecordingDto& record);

// "image/jpeg", "image/png" or "image/webp" from the extension (any case).
std::optional<std::string> image_mime_type(const std::filesystem::path& path);

// The checkout named by ZOLMI_NATIVE_STUDIO_CHECKOUT: that folder or the
// nearest of its ancestors holding "package.json" and
// "desktop/scripts/export-native-studio.ts"; none when the variable is unset
// or no such folder exists.
std::optional<std::filesystem::path> find_native_studio_checkout();

// The value of an environment variable, when set and valid UTF-8.
std::optional<std::string> studio_environment(const char* name);

// The recent studio recordings, read one at a time: at most `limit` records
// (none: 5; 0 counts as 1, above 20 as 20), newest first by the last-write
// time of their ".studio.json" as the folder's listing gives it (equal times
// keep listing order). Records are read in that order and only until enough
// qualify; one whose video is gone, that cannot be read, or whose paths lead
// outside the folder is skipped. Each record an hour-long recording gives is
// tens of MB: the caller writes one and lets it go before asking for the next.
class StudioRecordingListing {
public:
    // The next record, its companions read again; none once `limit` records
    // were given or no file is left.
    std::optional<recording::StudioRecordingDto> next();

private:
    friend core::Result<StudioRecordingListing> open_native_studio_recordings(
        const core::Result<std::filesystem::path>& app_data_folder, std::optional<std::uint64_t> limit);
    struct Candidate {
        core::SystemTime modified;
        std::filesystem::path name;
    };
    std::optional<core::ConfinedDir> folder_;  // none: no recordings folder
    std::vector<Candidate> candidates_;        // newest first
    std::size_t next_candidate_ = 0;
    std::uint64_t left_ = 0;
};

// Opens the listing: the folder is listed and its record files ordered here,
// so every failure of the command ("resolve app data dir: {}", "read
// recordings dir: {}") comes before any record is given. A missing folder
// lists nothing.
core::Result<StudioRecordingListing> open_native_studio_recordings(
    const core::Result<std::filesystem::path>& app_data_folder, std::optional<std::uint64_t> limit);

// Writes the project (pretty JSON) to the record's project file
// ("<stem>.project.json" beside its video, never another name a record
// might store) beneath the recordings folder, atomically; answers its path.
core::Result<std::string> save_native_studio_project(const recording::RecordingController& controller,
                                                     const core::ConfinedDir& folder, const std::string& public_id,
                                                     const core::json::Value& project);

// Decodes the camera track into "<recording id>.camera.<webm|mp4>" in the
// recordings folder (atomically: a failed save keeps the old file), attaches
// it to the current record when that is the recording, emitting
// "studio-recording-updated"; answers the file's path.
core::Result<std::string> save_webcam_sidecar(const platform::framework::AppHandle& app,
                                              const recording::RecordingController& controller,
                                              const std::string& recording_id, std::string_view data_base64,
                                              std::string_view mime_type);

// The first existing folder of background images; it is added to the
// page's asset scope so the editor can load the images.
core::Result<BackgroundsDirDto> get_native_studio_backgrounds_dir(const platform::framework::AppHandle& app);

}  // namespace zolmi::projects
