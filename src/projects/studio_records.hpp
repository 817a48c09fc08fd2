#pragma once

// The studio record of a studio recording ("<stem>.studio.json" next to the
// MP4, and the controller's current record): registration at the end of the
// recording, lookup by public id, refresh from the files next to the
// recording, and the attachment of a webcam file saved later, which also
// brings the Oblaro-compatible files up to date.
//
// Every file is read and written beneath the recordings folder opened as a
// confined root (studio_files.hpp), by the path relative to it, at each use.
//
// Locks: the controller's studio record slot is held only to copy or store
// the record, never across a file read or write (the documents of an
// hour-long recording are hundreds of MB, and the share-status poll must not
// wait behind them). Refreshes, camera attachments and the upload's end of
// one recording are serialised by a lock of their own, taken before the slot
// lock where both are held, never the other way round.
//
// The controller holds a record without the contents of companions whose
// path it stores, however it got there (registered, loaded from disk): they
// are read again, as their validated text, whenever a file or an answer
// needs them. The record's file embeds copies of them (its stored format),
// written from those texts without building them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/confined_dir.hpp"
#include "core/json.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_records.hpp"

namespace zolmi::projects {

// The recording's path with its extension replaced by `extension`
// ("cursor.json" gives "<stem>.cursor.json").
std::filesystem::path studio_companion_path(const std::filesystem::path& recording_path, std::string_view extension);

// The first "<stem>.camera.<extension>" that is a regular file beneath the
// folder, in list order.
std::optional<std::filesystem::path> find_camera_sidecar(const core::ConfinedDir& folder,
                                                         const std::vector<std::string>& extensions,
                                                         const std::filesystem::path& recording_path);

// The companion's JSON value, read beneath the folder within `max_bytes`;
// none when it cannot be read or parsed (links, FIFOs and oversized files
// are not read). Logs nothing.
std::optional<core::json::Value> read_json_file(const core::ConfinedDir& folder, const std::filesystem::path& path,
                                                std::uint64_t max_bytes);

// The camera track of a recording: "<stem>.camera.webm", else
// "<stem>.camera.mp4", when it exists.
std::optional<std::filesystem::path> find_studio_camera_sidecar(const core::ConfinedDir& folder,
                                                                const std::filesystem::path& video_path);

// Writes the record to "<stem>.studio.json" beneath the folder in the pretty
// form; failures are logged at WARN.
void write_studio_metadata(const core::ConfinedDir& folder, const recording::StudioRecordingDto& record);

struct StudioRemoteInfo {
    std::optional<std::string> video_id;
    std::optional<std::string> remote_public_id;
    std::optional<std::string> share_url;
};

// Builds the record from the files next to the recording, writes it and
// makes it the controller's current studio record (without the companions'
// contents).
void register_studio_recording(const recording::RecordingController& controller, const std::string& recording_id,
                               const std::filesystem::path& recording_path, std::uint64_t bytes,
                               std::uint64_t duration_ms, const std::optional<StudioRemoteInfo>& remote,
                               const std::optional<recording::WebcamCaptureDto>& webcam,
                               const std::optional<recording::AudioOptionsDto>& audio);

// Rebuilds the camera, audio and webcam entries of the record's compat
// document from what the record knows and keeps the new document in the
// record. Only a document that changed is written back (with its
// projections): an unchanged one leaves every file as it was.
void refresh_compat_media_metadata(const core::ConfinedDir& folder, recording::StudioRecordingDto& record);

// Read-only: the camera file found again, and the contents of each companion
// whose path is set read again (absent when missing or broken). The readers
// below that read companions or records throw StudioReadError when memory
// runs short (studio_files.hpp).
void reload_studio_companions(const core::ConfinedDir& folder, recording::StudioRecordingDto& record);

// The companions reloaded, then the compat media metadata refreshed.
void refresh_studio_recording(const core::ConfinedDir& folder, recording::StudioRecordingDto& record);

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

// The upload's end of a recording the recorder just made: `linked` is its
// copy of the controller's record with the share link set. The caller holds
// the recording's companion lock, so a camera save of the same recording
// writes before or after this, never between the copy and the write. The
// record is taken afresh from the controller (keeping the link) while it
// still holds this recording, else `linked` is written as it is. The
// companions' contents are read again, the record's file rewritten and the
// record carrying them (as text) answered for the editor.
recording::StudioRecordingDto rewrite_studio_metadata(const recording::RecordingController& controller,
                                                      recording::StudioRecordingDto linked,
                                                      const CompanionWriteLock& held);

// A refreshed copy of the controller's record, when no public id is given or
// it matches; the id is compared before anything is read.
std::optional<recording::StudioRecordingDto> current_studio_recording(
    const recording::RecordingController& controller, const core::ConfinedDir& folder,
    const std::optional<std::string>& public_id);

// The same lookup for the commands that only need the record's ids and
// paths: a copy without the companion contents, its camera file found again;
// reads no document and writes nothing.
std::optional<recording::StudioRecordingDto> current_studio_record_paths(
    const recording::RecordingController& controller, const core::ConfinedDir& folder,
    const std::optional<std::string>& public_id);

// The record stored in `name` ("<stem>.studio.json" in the recordings
// folder); none when it cannot be read or decoded, when its video is not
// "<stem>.mp4" inside the folder, or when a companion path it stores is not
// the one derived from its video.
std::optional<recording::StudioRecordingDto> read_studio_record(const core::ConfinedDir& folder,
                                                                const std::filesystem::path& name);

// Loads "<stem>.studio.json" from `folder` ("local-<stem>", or without an id
// the most recently written record), refreshes it and makes it the
// controller's record. Only a plain file stem is looked up.
std::optional<recording::StudioRecordingDto> find_studio_recording(const recording::RecordingController& controller,
                                                                   const std::optional<std::string>& public_id,
                                                                   const core::ConfinedDir& folder);

// Sets the current record's camera file when `id` is its public id or its
// recording id (the editor names the recording either way), refreshes its
// compat files, rewrites its studio file and answers a copy carrying the
// companions as their texts (the compat document with its media members
// built). The files are read and written outside the record slot's lock;
// attachments and the upload's end of one recording are serialised by its
// companion lock, under which the record is taken afresh, so the file keeps
// a share link written meanwhile.
std::optional<recording::StudioRecordingDto> attach_studio_webcam_sidecar(
    const recording::RecordingController& controller, const core::ConfinedDir& folder, const std::string& id,
    std::optional<std::filesystem::path> camera_path);

// The record as the controller keeps it: the contents of companions whose
// path is set are dropped (they are read again at each lookup).
recording::StudioRecordingDto without_reloadable_contents(recording::StudioRecordingDto record);

// The `get_studio_recording` body: the current record, else one found in the
// recordings folder under the application data folder (none without one).
// A record or companion that could not be read for want of memory fails the
// lookup ("read {path}: out of memory"): it is not answered as missing.
core::Result<std::optional<recording::StudioRecordingDto>> get_studio_recording(
    const recording::RecordingController& controller, const std::optional<std::string>& public_id,
    const std::optional<std::filesystem::path>& app_data_folder);

}  // namespace zolmi::projects
