#pragma once

// Listing of local recordings, which is also their housekeeping: stale
// stages reported as interrupted, expiry to the Recycle Bin after 14 days
// unless kept, and the clean-up of finished recordings.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/confined_dir.hpp"
#include "core/error.hpp"
#include "local/local_store.hpp"

namespace zolmi::local {

inline constexpr std::uint64_t kRetentionMs = 1'209'600'000;  // 14 days
inline constexpr std::string_view kInterruptedMessage =
    "Processing interrupted. Saved files remain local; retry to finish.";

using TrashOperation = std::function<core::Status(const std::filesystem::path& folder)>;
// Whether a job may still write the status of the recording folder named
// `name` (`LocalState::may_write_status_of`).
using StatusWriterCheck = std::function<bool(std::string_view name)>;

// A stage other than "ready" or "failed" that no job can still change is
// reported as failed with the interruption message: its job is gone (the
// program ended, or its last status could not be saved).
void settle_interrupted_stage(std::string& stage, std::string& message, bool job_may_write);

// Newest first; a missing root lists nothing. `busy` holds back expiry;
// `job_may_write` tells for each folder whether its stage may still be
// live (without it, any folder's while `busy`).
core::Result<std::vector<Status>> list_local_recording_statuses(const std::filesystem::path& root, bool busy,
                                                                std::uint64_t now_ms, const TrashOperation& trash,
                                                                const StatusWriterCheck& job_may_write = {});

core::Result<std::vector<Status>> sweep_local_recordings(const fw::AppHandle& app);

// The start-up sweep: runs on the blocking pool, failures only logged.
void sweep_local_recordings_at_launch(const fw::AppHandle& app);

// Moves the folder to the Recycle Bin.
core::Status trash_local_recording(const fw::AppHandle& app, const std::filesystem::path& folder);

// Deletes the editor side files and WAV chunks a ready recording no longer
// needs; answers the bytes freed. Links are removed, never followed.
std::uint64_t remove_intermediate_files(const core::ConfinedDir& folder);
std::uint64_t remove_intermediate_files(const std::filesystem::path& folder);

// Regular files below the folder, links neither followed nor counted.
std::uint64_t folder_size(const core::ConfinedDir& folder);
std::uint64_t folder_size(const std::filesystem::path& folder);

}  // namespace zolmi::local
