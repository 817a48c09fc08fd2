#pragma once

// Capture failures: a stable code for the front end and telemetry, and a
// sentence the user can act on. A failure rides inside an error chain
// (`core::Error::find<CaptureFailure>()`); the chain's text at that link is
// the failure's message.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zolmi::capture {

struct CaptureFailure {
    std::string reason;                     // fixed code, e.g. "source_gone"
    std::optional<std::string> error_name;  // finer code for telemetry
    std::string message;                    // user sentence, or a stage failure's full text
};

CaptureFailure make_capture_failure(std::string reason, std::string message);

// An error whose root text is the failure's message, with the failure attached.
core::Error capture_failure_error(CaptureFailure failure);

// A camera that stopped delivering in the middle of a recording (unplugged,
// failed, or its stream ended): reason "camera_lost", with `how` as the error
// name ("read_failed" or "stream_ended").
CaptureFailure camera_lost_failure(std::string_view how);

// A screen source that went away in the middle of a recording: its display
// was disconnected ("display_lost", error name "display_removed") or its
// window was closed ("window_lost", error name "window_closed").
CaptureFailure display_lost_failure();
CaptureFailure window_lost_failure();

// The failure of a screen-capture start, from the capture layer's error text.
CaptureFailure classify_wgc_start_error(std::string_view error_text);

// A fine-grained code for any failed start of a recording.
std::string classify_capture_failure(const core::Error& error);

// The hexadecimal digits after the first "HRESULT(0x" (at most 8, lower case).
std::optional<std::string> hresult_from_error_text(std::string_view text);

// The leading optional minus sign and decimal digits of a text.
std::string leading_number(std::string_view text);

}  // namespace zolmi::capture
