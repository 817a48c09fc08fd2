#pragma once

// Discarding whatever the recorder is doing: a countdown, a running or paused
// recording, or the upload a stop is finishing. The upload is aborted, every
// source ends, the recording file is deleted (a local recording's folder goes
// to the Recycle Bin) and the phase returns to idle. A cancel that arrives
// while a stop already owns the recording leaves it to the stop.

#include <filesystem>
#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "recording/recorder_host.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_errors.hpp"
#include "recording/recording_services.hpp"

namespace zolmi::recording {

// Fails only when a local recording's folder cannot be moved to the Recycle
// Bin, or with `kAlreadyStopping`. `took_effect` is called once the cancel
// holds what it ends (the upload's control and the recording), before the
// clean-up: the recorder's commands that arrived after it may go from there
// (recording/command_order.hpp).
core::Status cancel_active_recording(std::shared_ptr<const RecorderHost> host, const RecordingServices& services,
                                     const RecordingController& controller,
                                     const core::Clock& clock = core::Clock::system(),
                                     const std::function<void()>& took_effect = {});

// Ends every part of a taken recording without keeping anything: the cursor
// tracker, the ticker, the video source, the sound captures, the pump (which
// closes its file) and the upload (aborted). Source failures are dropped.
void discard_recording_parts(const RecordingServices& services, ActiveRecording active);

// Deletes the recording file when it exists; a failure is logged.
void delete_cancelled_recording_file(const std::filesystem::path& path);

// Moves a local recording's folder to the Recycle Bin once its processing has
// stopped, on the caller's thread (a cancel never waits for a pool).
core::Status trash_cancelled_local_recording(const RecordingServices& services, const std::filesystem::path& folder,
                                             const core::Clock& clock = core::Clock::system());

}  // namespace zolmi::recording
