#pragma once

// Bodies of the six commands that manage local recordings. Failures are
// answered with their outermost text unless a body says otherwise.

#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "local/local_store.hpp"

namespace zolmi::local {

inline constexpr std::string_view kNoLongerHere = "That recording is no longer on this PC";

// Housekeeping included: expired recordings go to the Recycle Bin.
core::Result<std::vector<Status>> list_local_recordings(const fw::AppHandle& app);
// {"locale": ...}
core::Result<core::json::Value> local_setup(const fw::AppHandle& app);
core::Status delete_local_recording(const fw::AppHandle& app, std::string_view id);
// `recorder_idle`: the recorder's phase is idle. A failure of the retry
// check is answered with its whole chain (the caller answers `chain()`
// when the error carries `RetryInputsFailure`).
core::Status retry_local_recording(const fw::AppHandle& app, bool recorder_idle, std::string_view id);
core::Status open_local_recording(const fw::AppHandle& app, std::string_view id);
core::Status set_local_recording_kept(const fw::AppHandle& app, std::string_view id, bool kept);

// Marks a failure whose answer is its whole chain.
struct AnswerWithChain {};

}  // namespace zolmi::local
