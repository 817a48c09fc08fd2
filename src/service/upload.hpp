#pragma once

// The streaming upload of a recording while it is being made.
//
// `start_streaming_upload` opens the upload on the service (initiate) and
// starts its threads: the tail pump reads the growing MP4 every 250 ms and
// cuts it into numbered parts of up to 4 MiB; one or three part workers post
// them with retries; a Finish makes the pump send the last bytes, finalize,
// complete and announce the share link; an Abort stops everything and
// cancels the upload on the service. The caller keeps the `UploadControl`.
//
// What the upload needs of the rest of the application comes in an
// `UploadEnv`: where events and telemetry go, the clock every wait runs on
// (tests hand in a manual one), and the recording's registries read at
// completion.
//
// Threads: every long wait of the upload (tail ticks, window waits, retry
// delays, requests) runs on threads of the upload's own, never on a pool
// thread, and reads time from `UploadEnv::clock`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "platform/framework/app.hpp"
#include "service/api_refusal.hpp"
#include "service/telemetry_event.hpp"
#include "service/upload_cancelled.hpp"
#include "service/upload_records.hpp"

namespace zolmi::service {

inline constexpr std::string_view kUploadLogTarget = "zolmi_desktop_lib::upload";

struct UploadBacklog {
    std::uint64_t bytes_uploaded = 0;
    bool backpressure = false;
    bool failed = false;
};

// The microphone-silence part of a recording's health entry.
struct UploadMicSilence {
    bool warned = false;
    std::optional<std::string> reason;  // "digital_silence", "no_chunks", or none
    std::uint64_t silent_ms = 0;
    bool signal_seen = false;
};

// What the encoder pump recorded about a finished recording, as the complete
// request reports it.
struct UploadHealthEntry {
    std::optional<std::uint64_t> source_video_frames;
    std::optional<std::uint64_t> last_source_frame_ms;
    std::optional<core::json::Value> screen_capture;  // the capture stream health object
    bool include_mic = false;
    bool include_system_audio = false;
    std::optional<bool> mic_started;  // absent: no audio record
    std::optional<std::string> mic_error;
    std::uint64_t mic_chunks = 0;
    std::uint64_t loopback_chunks = 0;
    std::optional<UploadMicSilence> mic_silence;
};

// How a recording is shared ("public", "restricted" or "private").
struct UploadShareIntent {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::string scope = "public";
    std::vector<std::string> domains;
};
struct UploadShareSetting {
    std::string scope = "public";
    std::vector<std::string> domains;
};

struct UploadErrorClass {
    std::string event_name;   // "recording_blocked" or "recording_failed"
    std::string reason_code;  // sanitised
};

struct UploadEnv {
    // Emits an event to every window ("upload-progress", "share-link-ready");
    // a failure to emit is the emitter's to ignore.
    std::function<void(std::string_view event, const core::json::OrderedValue& payload)> emit;
    // Sends a telemetry event without blocking.
    TrackEvent track_event;
    // Every wait of the upload reads this clock.
    const core::Clock* clock = &core::Clock::system();
    // Ends the upload's initiation (its requests and the waits between its
    // attempts) when it fires: the recording it was opened for was dropped.
    core::CancelToken initiate_cancel;
    // The process's cached operating-system version.
    std::function<std::optional<std::string>()> os_version;
    // The recording's health entry, share intent and the share setting.
    std::function<std::optional<UploadHealthEntry>(const std::string& recording_id)> health_entry;
    std::function<std::optional<UploadShareIntent>(const std::string& recording_id)> share_intent;
    std::function<std::optional<UploadShareSetting>()> share_setting;
    // The recording engine's classification of a failure for telemetry.
    std::function<UploadErrorClass(const core::Error& error, std::string_view fallback)> classify_error;
};

// The environment of an upload in the running application: events to every
// window (a failure to emit is ignored), telemetry through `track_event`, the
// cached OS version, the system clock. The recording engine adds its
// registries and its error classification.
UploadEnv app_upload_env(platform::framework::AppHandle app);

struct UploadShared;
struct UploadControlCore;

// The handle of a running upload. `finish_upload` and `abort_upload` may each
// be called once (the first of them to run owns the pump's handle);
// `cancel_upload` and `upload_backlog` any number of times, also after the
// upload ended. Dropping the control without finishing or aborting cancels
// the upload on the service.
class UploadControl {
public:
    UploadControl(UploadControl&&) noexcept;
    UploadControl& operator=(UploadControl&&) noexcept;
    ~UploadControl();

    // A task whose result is the share link or the finish's error
    // (`UploadCancelled` when the upload was aborted meanwhile).
    core::Task<core::Result<ShareLink>> finish_upload();
    // A task that ends once the upload is stopped and cancelled on the service.
    core::Task<core::Status> abort_upload();
    // Stops the upload at once: requests in flight end, waits wake.
    void cancel_upload() const;
    UploadBacklog upload_backlog() const;
    // The progress as the front end last saw it or would see it now.
    UploadProgress progress() const;

private:
    friend core::Result<UploadControl> start_streaming_upload(UploadEnv, std::string, std::string, std::string,
                                                              std::filesystem::path, std::optional<std::uint32_t>,
                                                              bool);
    explicit UploadControl(std::shared_ptr<UploadControlCore> core);
    std::shared_ptr<UploadControlCore> core_;
};

// Opens the streaming upload and starts its threads. `origin` is the
// service's web origin, `token` the signed-in user's bearer token (used for
// every request of this upload), `path` the recording file (it may not exist
// yet and may still grow), `target_height` the capture height (absent for a
// re-upload). With `delete_local_after_upload` a successful finish uploads
// the cursor side file and removes the local files before it reports success.
// Fails with the context "initiate raw streaming upload" when the service
// refuses or cannot be reached (an ApiRefusal stays among the causes).
core::Result<UploadControl> start_streaming_upload(UploadEnv env, std::string origin, std::string token,
                                                   std::string recording_id, std::filesystem::path path,
                                                   std::optional<std::uint32_t> target_height,
                                                   bool delete_local_after_upload);

}  // namespace zolmi::service
