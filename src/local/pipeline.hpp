#pragma once

// The processing job of one local recording, on its own thread
// "zolmi-local": it waits for the capture hand-over, has the sound
// transcribed, asks for key moments, adds the user's gestures, extracts one
// frame per moment and writes the agent report, announcing each stage
// through "status.json" and "local-recording-progress".

#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "local/local_state.hpp"
#include "local/local_store.hpp"

namespace zolmi::local {

// The typed cause of a job that produced all its evidence but got no moment
// plan; `text` is the plan failure with its chain.
struct SelectionUnavailable {
    std::string text;
};

inline constexpr std::string_view kCancelled = "Local processing cancelled";

// The body of the thread: runs the job, records a failure (status, partial
// report, diagnostic), then frees the job slot and clears `busy`.
void run_local_processing_thread(fw::AppHandle app, std::filesystem::path folder, LocalJob job,
                                 std::shared_ptr<LocalState> state);

core::Status process_local_recording(const fw::AppHandle& app, const std::filesystem::path& folder, const LocalJob& job);

// The partial report a failed job leaves, from what the folder holds: none
// without metadata. A document that is missing, unreadable or not valid is
// left out of it; one that could not be read for want of memory fails it
// ("read <file>: document too large: out of memory"), so the report never
// says that document is absent.
core::Status write_failed_job_report(const std::filesystem::path& folder);

core::Status transcribe_local_recording(const fw::AppHandle& app, const std::filesystem::path& folder,
                                        const LocalJob& job, const std::filesystem::path& video,
                                        Transcript& transcript, const std::filesystem::path& transcript_path);

// The setting "open_local_arec" of "settings.json": true unless it is the
// JSON value false.
bool load_open_local_arec(const fw::AppHandle& app);

}  // namespace zolmi::local
