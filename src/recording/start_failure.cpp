/*
 * Turns `core::Error` chains into what a failed start or recording reports: an answer for the
 * user, an event and reason code for telemetry, and yes-or-no checks for control flow. The link
 * between them is the typed payload in the chain. The stage wrappers attach a `CaptureFailure`
 * where the chain has no payload yet, and the readers look for an `ApiRefusal` first, then a
 * `CaptureFailure`, then fall back to the chain's text or a default code. The microphone part
 * works apart from this: it combines registry consent values with the error text to pick a code.
 */
#include "recording/start_failure.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/desktop/desktop.hpp"
#include "recording/recording_errors.hpp"
#include "service/telemetry_code.hpp"

namespace zolmi::recording {

namespace {

// An absent value becomes an explicit JSON null, which is how `to_json` keeps its key in the
// answer.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z, so the result does not depend on the locale; other bytes must match
        // exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

nlohmann::ordered_json to_json(const StartRecordingError& error) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["message"] = error.message;
    out["code"] = optional_text(error.code);
    out["level"] = optional_text(error.level);
    return out;
}

// A refusal passes on its code and level. A capture failure gives only its sentence: its reason
// code is left out here and reaches telemetry through `classify_recording_error`.
StartRecordingError start_error_of(const core::Error& error) {
    if (const auto* refusal = error.find<service::ApiRefusal>()) {
        return StartRecordingError{refusal->message, refusal->code, refusal->level};
    }
    if (const auto* failure = error.find<capture::CaptureFailure>()) {
        return StartRecordingError{failure->message, std::nullopt, std::nullopt};
    }
    // With no typed payload the user gets the whole context chain as the message.
    return StartRecordingError{error.chain(), std::nullopt, std::nullopt};
}

StartRecordingError start_error_from_message(std::string message) {
    return StartRecordingError{std::move(message), std::nullopt, std::nullopt};
}

// `default_code` counts only when the chain holds neither payload; an error that went through
// `with_start_stage` has one, so its own code is used.
RecordingErrorClass classify_recording_error(const core::Error& error, std::string_view default_code) {
    if (const auto* refusal = error.find<service::ApiRefusal>()) {
        bool blocked = refusal->status == 401 || refusal->status == 402 || refusal->status == 403 ||
                       refusal->status == 426;
        // A refusal without a code is named by its status: 402 gives "http_402" with
        // "recording_blocked", while 500 gives "http_500" with "recording_failed".
        std::string code = refusal->code ? *refusal->code : fmt::format("http_{}", refusal->status);
        return {blocked ? "recording_blocked" : "recording_failed", service::telemetry_code(code)};
    }
    if (const auto* failure = error.find<capture::CaptureFailure>()) {
        return {"recording_failed", service::telemetry_code(failure->reason)};
    }
    return {"recording_failed", service::telemetry_code(default_code)};
}

// Returns a copy, so the result stays valid after `error` is gone.
std::optional<service::ApiRefusal> find_api_refusal(const core::Error& error) {
    if (const auto* refusal = error.find<service::ApiRefusal>()) return *refusal;
    return std::nullopt;
}

bool is_upload_cancelled(const core::Error& error) { return error.find<UploadCancelled>() != nullptr; }

bool is_expected_stop_error(const core::Error& error) {
    return error.find<NoRecordingInProgress>() != nullptr || error.find<UploadCancelled>() != nullptr;
}

core::Error with_start_stage(std::string_view context, std::string_view code, core::Error error) {
    // The context goes on before anything is read from the chain, so both the early return and the
    // `message` built below include it.
    error.context(std::string(context));
    // Keeps the more specific cause: a "wgc_no_frames" failure passed through the screen stage
    // keeps that reason, and `code` is dropped.
    if (error.find<service::ApiRefusal>() || error.find<capture::CaptureFailure>()) return error;
    capture::CaptureFailure failure;
    failure.reason = std::string(code);
    failure.error_name = capture::classify_capture_failure(error);
    failure.message = error.chain();
    return capture::capture_failure_error(std::move(failure));
}

core::Error with_screen_capture_stage(core::Error error) {
    return with_start_stage("start Windows screen capture", "screen_capture_failed", std::move(error));
}

core::Error with_camera_capture_stage(core::Error error) {
    return with_start_stage("start Windows camera capture", "camera_start_failed", std::move(error));
}

core::Error with_encoder_stage(core::Error error) {
    return with_start_stage("open ffmpeg MP4 encoder", "encoder_open_failed", std::move(error));
}

core::Error with_streaming_upload_stage(core::Error error) {
    return with_start_stage("start streaming upload", "upload_initiate_failed", std::move(error));
}

core::Error wgc_no_frames_failure() {
    return capture::capture_failure_error(capture::make_capture_failure(
        "wgc_no_frames",
        "Windows started screen capture but sent no picture. Make sure the screen is on and unlocked, then "
        "retry; some work computers block screen recording."));
}

core::Error recording_write_failure(const core::Error& cause) {
    // Without an `IoError` in the chain the cause cannot be told to be a full disk, so it counts
    // as a plain write failure.
    const auto* io = cause.find<core::IoError>();
    const bool full = io != nullptr && io->kind == core::IoErrorKind::StorageFull;
    capture::CaptureFailure failure = capture::make_capture_failure(
        full ? "disk_full" : "recording_write_failed",
        full ? "Your disk is full, so Zolmi stopped the recording and kept what it recorded so far. Free up some "
               "space, then record again."
             : "Zolmi could not write the recording to disk, so it stopped the recording and kept what it recorded "
               "so far. Check the disk, then record again.");
    // The new error does not carry the cause's chain; this classification is what remains of it,
    // so a caller that wants the technical text must log `cause` itself.
    failure.error_name = capture::classify_capture_failure(cause);
    return capture::capture_failure_error(std::move(failure));
}

std::string_view permission_state_name(PermissionState state) {
    switch (state) {
        case PermissionState::Granted: return "granted";
        case PermissionState::Denied: return "denied";
        case PermissionState::NotDetermined: return "notDetermined";
        case PermissionState::NotNeeded: return "notNeeded";
    }
    // Reached only by a value outside the four enumerators.
    return "granted";
}

RegistryStringReader desktop_registry_reader(std::shared_ptr<const platform::desktop::Desktop> desktop) {
    // The closure owns a share of the desktop, so the reader may outlive the caller's pointer. A
    // null desktop reads as absent for every key.
    return [desktop = std::move(desktop)](RegistryHive hive, std::string_view key_path,
                                          std::string_view value_name) -> std::optional<std::string> {
        constexpr std::size_t kBufferBytes = 128;
        if (!desktop) return std::nullopt;
        const auto root = hive == RegistryHive::LocalMachine ? platform::desktop::RegistryRoot::local_machine
                                                             : platform::desktop::RegistryRoot::current_user;
        const auto value = desktop->registry_value(root, key_path, value_name);
        if (!value) return std::nullopt;
        const std::string* text = std::get_if<std::string>(&*value);
        // The UTF-8 check comes before the conversion that measures the size. "Deny" takes (4 + 1)
        // * 2 = 10 bytes and fits; 64 ASCII characters take 130 and read as absent.
        if (text == nullptr || !core::is_valid_utf8(*text)) return std::nullopt;
        // The system hands the value over as UTF-16 with its terminating NUL;
        // one that does not fit the buffer is not read at all.
        if ((core::utf8_to_utf16(*text).size() + 1) * sizeof(char16_t) > kBufferBytes) return std::nullopt;
        return *text;
    };
}

// One "Deny" in any of the three places is enough, whatever the others say. Missing values, other
// texts and an empty `registry` function all end as granted, so that result means only that no
// denial was found.
PermissionState privacy_consent_state(ConsentCapability capability, const RegistryStringReader& registry) {
    std::string key_path = fmt::format(
        "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\{}",
        capability == ConsentCapability::Camera ? "webcam" : "microphone");
    std::string non_packaged = key_path + "\\NonPackaged";
    // The array points at the two local strings, which must stay alive and unchanged while the
    // loop runs.
    const std::array<std::pair<RegistryHive, const std::string*>, 3> places{{
        {RegistryHive::LocalMachine, &key_path},
        {RegistryHive::CurrentUser, &key_path},
        {RegistryHive::CurrentUser, &non_packaged},
    }};
    for (const auto& [hive, path] : places) {
        auto value = registry ? registry(hive, *path, "Value") : std::nullopt;
        if (value && equals_ignoring_ascii_case(core::trim(*value), "Deny")) return PermissionState::Denied;
    }
    return PermissionState::Granted;
}

// Consent is checked first, so a denial hides whatever the error says. The other codes rest on
// exact, case-sensitive phrases in the chain: rewording those errors where they are raised turns
// their code into "start_failed".
std::string mic_start_failure_code(const core::Error& error, const RegistryStringReader& registry) {
    if (privacy_consent_state(ConsentCapability::Microphone, registry) == PermissionState::Denied) {
        return "privacy_denied";
    }
    const std::string text = error.chain();
    if (text.find("requested mic device not found") != std::string::npos) return "device_not_found";
    if (text.find("no default input device") != std::string::npos) return "no_input_device";
    return "start_failed";
}

}  // namespace zolmi::recording
