#pragma once

// The store of local recordings: one folder per recording under
// "local-recordings" in the application data folder, its status record
// ("status.json", broadcast as "local-recording-progress"), its transcript
// ("transcript.json"), the atomic JSON writer every document of a folder goes
// through, and the start and cancellation of the one processing job.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/confined_dir.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::local {

namespace fw = platform::framework;

inline constexpr std::string_view kTarget = "zolmi_desktop_lib::local";
inline constexpr std::string_view kProgressEvent = "local-recording-progress";
inline constexpr std::string_view kPcName = "PC";

// The progress record of one recording.
struct Status {
    std::uint64_t updated_at_ms = 0;
    std::string id;
    std::string stage;
    std::string message;
    std::string directory;
    std::optional<std::string> arec_path;
    std::uint64_t bytes = 0;
    bool kept = false;
    std::optional<std::uint64_t> expires_at_ms;
    bool arec_copied = false;
};

// Keys in declaration order, every key present (absent values as null).
core::json::OrderedValue to_json(const Status& status);
// `id`, `stage`, `message` and `directory` required; the rest defaults;
// unknown keys ignored; a repeated key makes the document invalid.
core::Result<Status> parse_status(std::string_view text);
core::Result<Status> status_from_json(const core::json::Value& value);

// The transcript document. Segments are generic objects ({endMs, startMs,
// text} once written).
struct Transcript {
    std::uint64_t through_ms = 0;
    std::vector<core::json::Value> segments;
    std::vector<std::string> gaps;
};

core::json::OrderedValue to_json(const Transcript& transcript);
// All three keys required, unknown keys ignored.
core::Result<Transcript> parse_transcript(std::string_view text);
core::Result<Transcript> transcript_from_json(const core::json::Value& value);

// The application data folder joined with "local-recordings" (never created here).
core::Result<std::filesystem::path> local_recordings_root(const fw::AppHandle& app);
// The folder of a recording id: the id must be a UUID in a standard text
// form ("Invalid local recording id" otherwise); the folder is named by the
// id text exactly as given.
core::Result<std::filesystem::path> local_recording_dir(const fw::AppHandle& app, std::string_view id);

// Accepts and starts the processing job of one recording on the thread
// "zolmi-local". Fails with "Wait for the current local recording to finish
// processing" while a job runs, or with the failure of the first status
// write, of removing a stale "cancelled" marker, or of the thread start.
core::Status start_local_processing(const fw::AppHandle& app, const std::filesystem::path& folder);

// Asks the running job, if any, to stop: sets its cancel flag and writes its
// "cancelled" marker. Never fails.
void cancel_local_processing(const fw::AppHandle& app);
// Stops the running job, if any, as a cancel does, but the job ends with
// `reason` (its status "failed" says that sentence) instead of as cancelled:
// for a job whose recording itself failed. Never fails.
void end_local_processing(const fw::AppHandle& app, const core::Error& reason);

// A local recording whose start was refused after its job was accepted:
// stops the job, waits (at most `limit`) for it to end, then takes away what
// the store and the job wrote for it ("status.json", the cancel marker, the
// failure diagnostic, their temporary files, the empty "audio" and "frames"
// folders) and the folder itself. Nothing was recorded, so no entry of it
// stays. A folder that holds anything else, or whose job did not end in
// time, is left as it is; false then.
bool discard_unrecorded_local_recording(const fw::AppHandle& app, const std::filesystem::path& folder,
                                        std::chrono::milliseconds limit);

// The folder's Status as a status write at `now_ms` makes it (`bytes` 0,
// `expires_at_ms` null), built in memory only.
Status local_status(const std::filesystem::path& folder, std::string_view stage, std::string_view message,
                    bool arec_copied, std::uint64_t now_ms);
// Emits "local-recording-progress" with the status; a failed emit is only
// logged.
void emit_local_progress(const fw::AppHandle& app, const Status& status);

// Builds the folder's Status, saves it as "status.json" and emits
// "local-recording-progress".
core::Status write_local_status(const fw::AppHandle& app, const std::filesystem::path& folder,
                                std::string_view stage, std::string_view message, bool arec_copied);

// Pretty JSON written through a temporary file beside the target (the
// target's name with its extension replaced by "tmp"), then renamed over it.
core::Status write_json_atomically(const std::filesystem::path& target, const core::json::Value& value);
core::Status write_json_atomically(const std::filesystem::path& target, const core::json::OrderedValue& value);

// Milliseconds since the Unix epoch; fails when the clock lies before it.
core::Result<std::uint64_t> unix_now_ms();

// Puts the full path of "recording.arec" on the clipboard; false (logged)
// when that failed.
bool copy_arec_path_to_clipboard(const fw::AppHandle& app, const std::filesystem::path& folder);

// Opens the recording's viewer window in the background (automatic mode).
void schedule_local_viewer_open(const fw::AppHandle& app, const std::filesystem::path& folder);

// The last component of a folder path as text (lossy), empty when none.
std::string folder_id(const std::filesystem::path& folder);

// The path as text (lossy where it is not valid UTF-8).
std::string path_text(const std::filesystem::path& path);

// True when something exists at "<folder>/<name>" (neither the folder nor the
// name followed when a link).
bool exists_no_follow(const std::filesystem::path& path);

// The caps of what a recording folder holds: its JSON documents (status,
// metadata, transcript, cursor side file, frames index), and the audio sent
// for transcription (mono AAC at 32 kbit/s: about 15 MB an hour).
inline constexpr std::uint64_t kRecordingJsonMaxBytes = 32 * 1024 * 1024;
inline constexpr std::uint64_t kTranscriptionAudioMaxBytes = 256 * 1024 * 1024;

// A recording folder ("<local-recordings>/<id>"), opened beneath the store's
// folder at each use: the recording's own entry is never followed when it is
// a link, nor is anything beneath it.
core::Result<core::ConfinedDir> open_recording_folder(const std::filesystem::path& folder);

// A file of a recording folder ("<folder>/<name>"), read beneath the store:
// never through a link, never a FIFO or a device, and refused past `max_bytes`.
core::Result<std::string> read_recording_file(const std::filesystem::path& path, std::uint64_t max_bytes);
// The same for a path inside the folder ("audio/recording.m4a").
core::Result<std::string> read_recording_file(const std::filesystem::path& folder,
                                              const std::filesystem::path& relative, std::uint64_t max_bytes);
// "<folder>/<name>" written (atomically) or removed beneath the store; a
// missing file is no failure to remove.
core::Status write_recording_file(const std::filesystem::path& target, std::string_view text);
core::Status remove_recording_file(const std::filesystem::path& path);

}  // namespace zolmi::local
