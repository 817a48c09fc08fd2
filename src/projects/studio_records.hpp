#pragma once

// The studio record of a studio recording ("<stem>.studio.json" next to the
// MP4, and the controller's current record): registration at the end of the
// recording, lookup by public id, refresh from the files next to the
// recording, and the attachment of a webcam file saved later, which also
// brings the Oblaro-compatible files up to date.
//
// Locks: the controller's studio record slot is held only to copy or store
// the record, except by the webcam attachment, which holds it across the
// media refresh and the file write. Refreshes of one recording's compat
// files are serialised by a lock of their own, taken inside the slot lock
// where both are held, never the other way round.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_records.hpp"

namespace zolmi::projects {

// The recording's path with its extension replaced by `extension`
// ("cursor.json" gives "<stem>.cursor.json").
std::filesystem::path studio_companion_path(const std::filesystem::path& recording_path, std::string_view extension);

// The first "<stem>.camera.<extension>" that exists, in list order.
std::optional<std::filesystem::path> find_camera_sidecar(const std::vector<std::string>& extensions,
                                                         const std::filesystem::path& recording_path);

// The file's JSON value; none when it cannot be read or parsed (links,
// FIFOs and oversized files are not read). Logs nothing.
std::optional<core::json::Value> read_json_file(const std::filesystem::path& path);

// The camera track of a recording: "<stem>.camera.webm", else
// "<stem>.camera.mp4", when it exists.
std::optional<std::filesystem::path> find_studio_camera_sidecar(const std::filesystem::path& video_path);

// Writes the record to "<stem>.studio.json" in the pretty form; failures are
// logged at WARN.
void write_studio_metadata(const recording::StudioRecordingDto& record);

struct StudioRemoteInfo {
    std::optional<std::string> video_id;
    std::optional<std::string> remote_public_id;
    std::optional<std::string> share_url;
};

// Builds the record from the files next to the recording, writes it and
// makes it the controller's current studio record.
void register_studio_recording(const recording::RecordingController& controller, const std::string& recording_id,
                               const std::filesystem::path& recording_path, std::uint64_t bytes,
                               std::uint64_t duration_ms, const std::optional<StudioRemoteInfo>& remote,
                               const std::optional<recording::WebcamCaptureDto>& webcam,
                               const std::optional<recording::AudioOptionsDto>& audio);

// Rebuilds the camera, audio and webcam entries of the record's compat
// document from what the record knows and keeps the new document in the
// record. Only a document that changed is written back (with its
// projections): an unchanged one leaves every file as it was.
void refresh_compat_media_metadata(recording::StudioRecordingDto& record);

// Read-only: the camera file found again, and the contents of each companion
// whose path is set read again (absent when missing or broken).
void reload_studio_companions(recording::StudioRecordingDto& record);

// The companions reloaded, then the compat media metadata refreshed.
void refresh_studio_recording(recording::StudioRecordingDto& record);

// Every rewrite of a recording's compat document and its projections holds
// this, so two refreshes never leave files written by different ones.
class CompanionWriteLock {
public:
    explicit CompanionWriteLock(std::shared_ptr<std::mutex> mutex) : mutex_(std::move(mutex)), lock_(*mutex_) {}

    // The holder and those waiting for this recording's lock.
    long holders_and_waiters() const { return mutex_.use_count(); }

private:
    std::shared_ptr<std::mutex> mutex_;  // outlives the lock below
    std::unique_lock<std::mutex> lock_;
};
[[nodiscard]] CompanionWriteLock lock_studio_companion_writes(const std::filesystem::path& recording_path);

// A refreshed copy of the controller's record, when no public id is given or
// it matches; the id is compared before anything is read.
std::optional<recording::StudioRecordingDto> current_studio_recording(
    const recording::RecordingController& controller, const std::optional<std::string>& public_id);

// The same lookup for the commands that only need the record's ids and
// paths: a copy without the companion contents, its camera file found again;
// reads no document and writes nothing.
std::optional<recording::StudioRecordingDto> current_studio_record_paths(
    const recording::RecordingController& controller, const std::optional<std::string>& public_id);

// The record stored in `file` ("<stem>.studio.json" in the recordings folder
// `folder`); none when it cannot be read or decoded, or when a path it
// stores resolves outside `folder`.
std::optional<recording::StudioRecordingDto> read_studio_record(const std::filesystem::path& file,
                                                                const std::filesystem::path& folder);

// Loads "<stem>.studio.json" from `folder` ("local-<stem>", or without an id
// the most recently written record), refreshes it and makes it the
// controller's record. Only a plain file stem is looked up.
std::optional<recording::StudioRecordingDto> find_studio_recording(const recording::RecordingController& controller,
                                                                   const std::optional<std::string>& public_id,
                                                                   const std::filesystem::path& folder);

// Sets the current record's camera file when `id` is its public id or its
// recording id (the editor names the recording either way), refreshes its
// compat files, rewrites its studio file and answers a copy.
std::optional<recording::StudioRecordingDto> attach_studio_webcam_sidecar(
    const recording::RecordingController& controller, const std::string& id,
    std::optional<std::filesystem::path> camera_path);

// The `get_studio_recording` body: the current record, else one found in the
// recordings folder under the application data folder (none without one).
std::optional<recording::StudioRecordingDto> get_studio_recording(
    const recording::RecordingController& controller, const std::optional<std::string>& public_id,
    const std::optional<std::filesystem::path>& app_data_folder);

}  // namespace zolmi::projects
