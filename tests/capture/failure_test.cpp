/*
 * Checks how capture errors turn into short codes, error names and sentences for the user. One
 * classifier takes the text of a failed capture start and gives a reason, an optional name and a
 * message; the other takes a whole error chain and gives a single code. Two small parsers, for
 * HRESULT digits and for a leading number, are tested apart from them. The last test wraps a
 * failure in an error and finds it again by type. The tests share nothing but constant sentences,
 * so their order does not matter.
 */
#include "capture/failure.hpp"

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zolmi::capture {
namespace {

// The expected sentences are spelled out here instead of being taken from the tested code, so a
// change of wording has to be made in both places.
constexpr const char* kStartFailed =
    "Windows could not start screen capture. Restart Zolmi and retry, or update Windows and your graphics "
    "driver if it keeps happening.";
constexpr const char* kItemFailed =
    "Windows could not open that screen or window for capture. Pick the source again, then retry.";
constexpr const char* kDirectx =
    "Windows could not start screen capture on this graphics card. Update your graphics driver, or record on "
    "the computer itself if this is Remote Desktop.";
constexpr const char* kOption =
    "This version of Windows refused a screen capture setting. Update Windows in Settings > Windows Update, "
    "then try again.";
constexpr const char* kUnsupported =
    "Screen recording needs Windows 10 version 1903 or later. Update Windows in Settings > Windows Update, "
    "then try again.";

// One start error text with the result it must give. error_name stays empty when the text holds
// neither a known kind nor HRESULT digits.
struct WgcCase {
    std::string text;
    std::string reason;
    std::optional<std::string> error_name;
    std::string message;
};

TEST(ClassifyWgcStartError, KindsHresultsAndSentences) {
    // "Unsupported" counts when it is the whole text or stands in parentheses, but not after
    // "not", and WindowFailure around it wins. Digits are appended to a known kind, as in
    // Direct3DFailure_887a0005; without a kind the name becomes hresult_80070005, and the reason
    // stays the general one. "HRESULT(0x)" has no digits and so gives no name.
    const WgcCase cases[] = {
        {"Unsupported", "wgc_unsupported", "Unsupported", kUnsupported},
        {"WindowFailure(Unsupported)", "wgc_item_failed", "WindowFailure", kItemFailed},
        {"start failed (Unsupported)", "wgc_unsupported", "Unsupported", kUnsupported},
        {"not Unsupported", "wgc_start_failed", std::nullopt, kStartFailed},
        {"Direct3DFailure: HRESULT(0x887A0005)", "wgc_directx_unavailable", "Direct3DFailure_887a0005", kDirectx},
        {"session failed HRESULT(0x80070005) access denied", "wgc_start_failed", "hresult_80070005", kStartFailed},
        {"CaptureItemCreateFailed after Direct3DFailure", "wgc_item_failed", "CaptureItemCreateFailed", kItemFailed},
        {"BorderSettingUnsupported", "wgc_option_unsupported", "BorderSettingUnsupported", kOption},
        {"DirtyRegionSettingUnsupported", "wgc_option_unsupported", "DirtyRegionSettingUnsupported", kOption},
        {"Direct3DFeatureLevelTooLow", "wgc_directx_unavailable", "Direct3DFeatureLevelTooLow", kDirectx},
        {"RuntimeInitFailed", "wgc_runtime_failed", "RuntimeInitFailed", kStartFailed},
        {"CaptureAlreadyRunning", "wgc_runtime_failed", "CaptureAlreadyRunning", kStartFailed},
        {"something odd", "wgc_start_failed", std::nullopt, kStartFailed},
        {"HRESULT(0x)", "wgc_start_failed", std::nullopt, kStartFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto failure = classify_wgc_start_error(c.text);
        EXPECT_EQ(failure.reason, c.reason);
        EXPECT_EQ(failure.error_name, c.error_name);
        EXPECT_EQ(failure.message, c.message);
    }
}

// Reading starts after the first "HRESULT(0x" and ends at the first character that is not a hex
// digit or after eight digits, so 0x123456789 gives 12345678. The closing bracket is not required.
// No digits at all gives no value, not an empty string.
TEST(HresultFromErrorText, TakesUpToEightHexDigitsLowerCase) {
    EXPECT_EQ(hresult_from_error_text("x HRESULT(0x887A0005) y"), "887a0005");
    EXPECT_EQ(hresult_from_error_text("HRESULT(0x123456789)"), "12345678");
    EXPECT_EQ(hresult_from_error_text("HRESULT(0xABz"), "ab");
    EXPECT_EQ(hresult_from_error_text("HRESULT(0xz"), std::nullopt);
    EXPECT_EQ(hresult_from_error_text("no code"), std::nullopt);
    EXPECT_EQ(hresult_from_error_text("HRESULT(0x1) then HRESULT(0x2)"), "1");
}

// The result is text, not a number, and may be empty or a lone "-". A caller that needs a real
// number has to check for digits itself.
TEST(LeadingNumber, OptionalMinusThenDigits) {
    EXPECT_EQ(leading_number("-38, more"), "-38");
    EXPECT_EQ(leading_number("42abc"), "42");
    EXPECT_EQ(leading_number("-"), "-");
    EXPECT_EQ(leading_number("abc"), "");
}

// Builds an error from the innermost text outwards: each context wraps what is there, so the last
// one in the list comes first in the chain text. An empty list leaves the root alone.
core::Error chain_of(std::string root, std::initializer_list<const char*> contexts) {
    core::Error error(std::move(root));
    for (const char* c : contexts) error.context(c);
    return error;
}

TEST(ClassifyCaptureFailure, PatternsDomainCodesAndHresults) {
    struct Case {
        core::Error error;
        std::string code;
    };
    // A domain code is added as "_code-38", an HRESULT as bare hex digits. "Code=abc" is no
    // number, so the HRESULT behind it is used; an empty "Code=" adds nothing. "FooCode=12" lacks
    // the space before "Code" and stays unclassified. Where two patterns fit, as with
    // permission_denied and ShareableContent, one code is chosen and the other is not mentioned.
    const Case cases[] = {
        {chain_of("boom", {"start screen capture"}), "screen_capture_failed"},
        {chain_of("Error Domain=SCStreamErrorDomain Code=-38 \"x\"", {"start screen capture"}),
         "screen_capture_failed_code-38"},
        {chain_of("Error Domain=Foo Code=abc HRESULT(0x8000FFFF)", {"start screen capture"}),
         "screen_capture_failed_8000ffff"},
        {chain_of("Error Domain=Foo Code=", {"start screen capture"}), "screen_capture_failed"},
        {chain_of("Error Domain=FooCode=12", {}), "unclassified"},
        {chain_of("window 5 is not visible", {}), "window_not_visible"},
        {chain_of("permission_denied and not found in ShareableContent", {}), "permission_denied"},
        {chain_of("device lost", {"open ffmpeg MP4 encoder"}), "encoder_open_failed"},
        {chain_of("Mp4Encoder write", {}), "encoder_failed"},
        {chain_of("Not enough free disk space to record", {}), "disk_full"},
        {chain_of("HRESULT(0x80070005)", {"webcam bubble activation failed"}), "webcam_bubble_failed_80070005"},
        {chain_of("whatever", {}), "unclassified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.chain());
        EXPECT_EQ(classify_capture_failure(c.error), c.code);
    }
}

// The context "start screen capture" would give screen_capture_failed by itself, and "Code=5"
// looks like a domain code. Neither leaves a trace in the result once the chain holds an I/O
// error.
TEST(ClassifyCaptureFailure, AnIoErrorInTheChainDecidesAlone) {
    auto error = core::io_error(ENOSPC, "write recording");
    error.context("start screen capture");
    EXPECT_EQ(classify_capture_failure(error), "io_StorageFull");

    auto not_found = core::io_error(ENOENT);
    not_found.context("Error Domain=X Code=5");
    EXPECT_EQ(classify_capture_failure(not_found), "io_NotFound");
}

TEST(CaptureFailureError, ChainTextIsTheMessageAndTheFailureIsFound) {
    auto error = capture_failure_error(make_capture_failure("source_gone", "The window was closed."));
    error.context("start recording");
    // Checked with ASSERT because the next lines dereference the pointer. The search is by type
    // and still succeeds after a context has been put around the failure.
    ASSERT_NE(error.find<CaptureFailure>(), nullptr);
    EXPECT_EQ(error.find<CaptureFailure>()->reason, "source_gone");
    EXPECT_EQ(error.find<CaptureFailure>()->error_name, std::nullopt);
    EXPECT_EQ(error.chain(), "start recording: The window was closed.");
}

}  // namespace
}  // namespace zolmi::capture
