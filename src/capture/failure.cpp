/*
 * Builds the failures shown to the user and reduces error texts to short reason codes.
 * capture_failure_error attaches a CaptureFailure to a core::Error as its cause, so the structured
 * form travels with the message. Two classifiers search a text through ordered pattern tables:
 * classify_wgc_start_error returns a complete failure with a user message,
 * classify_capture_failure only a code string. Both add HRESULT digits when the text carries them,
 * and neither keeps any state.
 */
#include "capture/failure.hpp"

#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace zolmi::capture {

namespace {

// One table entry: the code applies when the pattern occurs anywhere in the text, with case
// respected. In the first table the pattern also becomes the error_name.
struct Row {
    std::string_view pattern;
    std::string_view code;
};

// Row order decides when a text names several kinds.
constexpr std::array<Row, 14> kWgcStartKinds{{
    {"BorderSettingUnsupported", "wgc_option_unsupported"},
    {"CursorSettingUnsupported", "wgc_option_unsupported"},
    {"SecondaryWindowsSettingUnsupported", "wgc_option_unsupported"},
    {"UpdateIntervalSettingUnsupported", "wgc_option_unsupported"},
    {"DirtyRegionSettingUnsupported", "wgc_option_unsupported"},
    {"Direct3DFeatureLevelTooLow", "wgc_directx_unavailable"},
    {"CaptureItemCreateFailed", "wgc_item_failed"},
    {"RuntimeInitFailed", "wgc_runtime_failed"},
    {"DispatcherQueueCreateFailed", "wgc_runtime_failed"},
    {"DispatcherQueueHandlerFailed", "wgc_runtime_failed"},
    {"CaptureThreadJoinFailed", "wgc_runtime_failed"},
    {"CaptureAlreadyRunning", "wgc_runtime_failed"},
    {"WindowFailure", "wgc_item_failed"},
    {"Direct3DFailure", "wgc_directx_unavailable"},
}};

// The first matching row wins, so the broad "start screen capture" sits last: a text that also
// holds "Microphone unavailable" yields mic_unavailable. The array size must equal the number of
// rows, because a row left over would have an empty pattern, which matches every text.
constexpr std::array<Row, 15> kRecordingStartPatterns{{
    {"permission_denied", "permission_denied"},
    {"not found in ShareableContent", "source_not_found"},
    {"is not visible", "window_not_visible"},
    {"is not on an available display", "window_off_display"},
    {"no displays available", "no_displays"},
    {"Capturer::build", "sck_build_failed"},
    {"Capturer::start", "sck_start_failed"},
    {"content fetch", "sck_content_fetch_failed"},
    {"webcam bubble activation failed", "webcam_bubble_failed"},
    {"Microphone unavailable", "mic_unavailable"},
    {"open ffmpeg MP4 encoder", "encoder_open_failed"},
    {"Mp4Encoder", "encoder_failed"},
    {"start streaming upload", "upload_initiate_failed"},
    {"Not enough free disk space", "disk_full"},
    {"start screen capture", "screen_capture_failed"},
}};

constexpr std::string_view kStartFailedMessage =
    "Windows could not start screen capture. Restart Zolmi and retry, or update Windows and your "
    "graphics driver if it keeps happening.";

// A reason without a branch here gets the general start message, so a new code in the table needs
// its own branch if it should advise something else.
std::string_view wgc_message(std::string_view reason) {
    if (reason == "wgc_item_failed") {
        return "Windows could not open that screen or window for capture. Pick the source again, then retry.";
    }
    if (reason == "wgc_directx_unavailable") {
        return "Windows could not start screen capture on this graphics card. Update your graphics driver, or "
               "record on the computer itself if this is Remote Desktop.";
    }
    if (reason == "wgc_option_unsupported") {
        return "This version of Windows refused a screen capture setting. Update Windows in Settings > Windows "
               "Update, then try again.";
    }
    if (reason == "wgc_unsupported") {
        return "Screen recording needs Windows 10 version 1903 or later. Update Windows in Settings > Windows "
               "Update, then try again.";
    }
    return kStartFailedMessage;  // wgc_start_failed and wgc_runtime_failed
}

bool contains(std::string_view text, std::string_view pattern) {
    return text.find(pattern) != std::string_view::npos;
}

}  // namespace

CaptureFailure make_capture_failure(std::string reason, std::string message) {
    return CaptureFailure{std::move(reason), std::nullopt, std::move(message)};
}

core::Error capture_failure_error(CaptureFailure failure) {
    // Copied before the call because the failure is moved in that same call, and the order in
    // which arguments are evaluated is not fixed.
    std::string message = failure.message;
    return core::Error::with_cause(std::move(message), std::move(failure));
}

CaptureFailure camera_lost_failure(std::string_view how) {
    CaptureFailure failure = make_capture_failure(
        "camera_lost",
        "Your camera stopped sending video, so Zolmi stopped the recording and kept what it recorded so far. "
        "Reconnect the camera, then record again.");
    // The given cause goes only into error_name; the message to the user stays the same whatever
    // it is.
    failure.error_name = std::string(how);
    return failure;
}

CaptureFailure display_lost_failure() {
    CaptureFailure failure = make_capture_failure(
        "display_lost",
        "The display you were recording was disconnected, so Zolmi stopped the recording and kept what it recorded "
        "so far. Reconnect the display, then record again.");
    failure.error_name = "display_removed";
    return failure;
}

CaptureFailure window_lost_failure() {
    CaptureFailure failure = make_capture_failure(
        "window_lost",
        "The window you were recording was closed, so Zolmi stopped the recording and kept what it recorded so "
        "far. Open the window again, then record again.");
    failure.error_name = "window_closed";
    return failure;
}

// Reads the digits after the first marker: "HRESULT(0x887A0005)" gives "887a0005". Lower case
// makes equal codes compare equal however they were printed.
std::optional<std::string> hresult_from_error_text(std::string_view text) {
    constexpr std::string_view marker = "HRESULT(0x";
    auto at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string digits;
    // Stops after 8 digits, the width of a 32-bit HRESULT, or at the first character that is not a
    // hex digit.
    for (std::size_t i = at + marker.size(); i < text.size() && digits.size() < 8; ++i) {
        // The cast matters because std::isxdigit has undefined behaviour for negative values,
        // which a plain char can hold for bytes outside ASCII.
        auto c = static_cast<unsigned char>(text[i]);
        if (!std::isxdigit(c)) break;
        digits.push_back(static_cast<char>(std::tolower(c)));
    }
    if (digits.empty()) return std::nullopt;
    return digits;
}

// Takes an optional minus sign and the digits after it: "-3801 x" gives "-3801". The result can be
// empty or just "-", so a caller has to check that it holds a digit.
std::string leading_number(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    if (!text.empty() && text[0] == '-') {
        out.push_back('-');
        i = 1;
    }
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) out.push_back(text[i]);
    return out;
}

CaptureFailure classify_wgc_start_error(std::string_view error_text) {
    std::optional<std::string_view> name;
    std::string_view reason = "wgc_start_failed";
    for (const auto& row : kWgcStartKinds) {
        if (contains(error_text, row.pattern)) {
            name = row.pattern;
            reason = row.code;
            break;
        }
    }
    // Several table patterns end in "Unsupported", so the bare word counts only in brackets or as
    // the whole text, and only when no row matched.
    if (!name && (contains(error_text, "(Unsupported)") || error_text == "Unsupported")) {
        name = "Unsupported";
        reason = "wgc_unsupported";
    }
    auto digits = hresult_from_error_text(error_text);
    CaptureFailure failure;
    failure.reason = std::string(reason);
    if (name) {
        // With CaptureItemCreateFailed and HRESULT(0x80070057) in the text, this gives
        // "CaptureItemCreateFailed_80070057". Without a known name the digits alone give
        // "hresult_80070057", and the reason stays wgc_start_failed.
        failure.error_name = digits ? fmt::format("{}_{}", *name, *digits) : std::string(*name);
    } else if (digits) {
        failure.error_name = "hresult_" + *digits;
    }
    failure.message = std::string(wgc_message(reason));
    return failure;
}

std::string classify_capture_failure(const core::Error& error) {
    // An I/O error in the chain settles the code by its kind, before any text is searched.
    if (const auto* io = error.find<core::IoError>()) {
        return fmt::format("io_{}", core::io_error_kind_name(io->kind));
    }
    const std::string full = error.chain();
    std::string base = "unclassified";
    for (const auto& row : kRecordingStartPatterns) {
        if (contains(full, row.pattern)) {
            base = std::string(row.code);
            break;
        }
    }
    constexpr std::string_view domain_marker = "Error Domain=";
    // Looks for the form "Error Domain=X Code=N", where the domain has no space and Code= follows
    // the first space directly. "content fetch: Error Domain=X Code=-3801" gives
    // "sck_content_fetch_failed_code-3801". Any other shape falls through to the HRESULT search.
    if (auto at = full.find(domain_marker); at != std::string::npos) {
        std::string_view rest = std::string_view(full).substr(at + domain_marker.size());
        if (auto space = rest.find(' '); space != std::string_view::npos) {
            std::string_view after = rest.substr(space + 1);
            constexpr std::string_view code_marker = "Code=";
            if (after.starts_with(code_marker)) {
                std::string number = leading_number(after.substr(code_marker.size()));
                // Rejects an empty number or a lone minus sign, which leading_number can return.
                if (number.find_first_of("0123456789") != std::string::npos) {
                    return fmt::format("{}_code{}", base, number);
                }
            }
        }
    }
    // The digits are added even when no pattern matched, so an unknown error still stays
    // distinguishable, as in "unclassified_80004005".
    if (auto digits = hresult_from_error_text(full)) return fmt::format("{}_{}", base, *digits);
    return base;
}

}  // namespace zolmi::capture
