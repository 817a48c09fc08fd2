#pragma once

// How a failed start or a failed recording reaches its three audiences: the
// user (a sentence, plus the service's code and level for refusals),
// telemetry (event name and a stable reason code), and the code that decides
// what happens next (expected stop errors, stage failure codes).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/failure.hpp"
#include "core/error.hpp"
#include "service/api_refusal.hpp"

namespace zolmi::platform::desktop {
class Desktop;
}

namespace zolmi::recording {

// The answer of a refused start_recording. Every key is always written.
struct StartRecordingError {
    std::string message;
    std::optional<std::string> code;   // the service's refusal code; none for the program's own failures
    std::optional<std::string> level;  // the service's refusal level; likewise
};

nlohmann::ordered_json to_json(const StartRecordingError& error);

StartRecordingError start_error_of(const core::Error& error);
StartRecordingError start_error_from_message(std::string message);

struct RecordingErrorClass {
    std::string event_name;   // "recording_blocked" or "recording_failed"
    std::string reason_code;  // already passed through telemetry_code
};

RecordingErrorClass classify_recording_error(const core::Error& error, std::string_view default_code);

std::optional<service::ApiRefusal> find_api_refusal(const core::Error& error);
bool is_upload_cancelled(const core::Error& error);
// NoRecordingInProgress or UploadCancelled: outcomes the tray's stop keeps quiet about.
bool is_expected_stop_error(const core::Error& error);

// Adds the stage's context text; an earlier refusal or capture failure in the
// chain wins, otherwise the result carries a CaptureFailure with `code`.
core::Error with_start_stage(std::string_view context, std::string_view code, core::Error error);

core::Error with_screen_capture_stage(core::Error error);    // "start Windows screen capture"
core::Error with_camera_capture_stage(core::Error error);    // "start Windows camera capture"
core::Error with_encoder_stage(core::Error error);           // "open ffmpeg MP4 encoder"
core::Error with_streaming_upload_stage(core::Error error);  // "start streaming upload"

// The screen capture started but its first frame never came.
core::Error wgc_no_frames_failure();
// A recording whose file could no longer be written, from the write's error:
// "disk_full" when the volume is full, else "recording_write_failed", each
// with the user's sentence and the write's classification as error name.
core::Error recording_write_failure(const core::Error& cause);

// The states of a desktop permission, spelled as the front end reads them.
enum class PermissionState { Granted, Denied, NotDetermined, NotNeeded };
std::string_view permission_state_name(PermissionState state);  // "granted", "denied", ...

enum class ConsentCapability { Camera, Microphone };

enum class RegistryHive { LocalMachine, CurrentUser };

// Reads a string value of the system registry: none when the key or value is
// missing, is not a string, or does not fit the caller's 128-byte buffer.
using RegistryStringReader =
    std::function<std::optional<std::string>(RegistryHive hive, std::string_view key_path, std::string_view value_name)>;

// The registry of the simulated Windows desktop read the way the system call
// with a 128-byte buffer reads it: only string values, whose stored form
// (UTF-16 with its terminating NUL) fits 128 bytes, that is at most 63
// UTF-16 code units; anything else reads as absent.
RegistryStringReader desktop_registry_reader(std::shared_ptr<const platform::desktop::Desktop> desktop);

// Denied when the system's privacy consent store says "Deny" for the
// capability (machine key, user key, or the user's non-packaged key); granted otherwise.
PermissionState privacy_consent_state(ConsentCapability capability, const RegistryStringReader& registry);

// The code of a microphone that failed to open: "privacy_denied",
// "device_not_found", "no_input_device" or "start_failed".
std::string mic_start_failure_code(const core::Error& error, const RegistryStringReader& registry);

}  // namespace zolmi::recording
