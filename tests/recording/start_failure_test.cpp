/*
 * Tests how a failed start or stop of a recording becomes an answer for the user and a reason code
 * for telemetry. Errors are chains: stages add context or a capture failure, and the readers look
 * through the chain for a service refusal or a capture failure before they fall back to the whole
 * text. The rest covers Windows privacy consent, which takes part in naming a microphone failure.
 * Consent is read through a function, so the tests can answer from a plain map or from a simulated
 * desktop registry.
 */
#include "recording/start_failure.hpp"

#include <map>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "platform/desktop/desktop.hpp"

#include "recording/recording_errors.hpp"
#include "service/telemetry_code.hpp"

namespace zolmi::recording {
namespace {

// Builds a refusal that already lies under one context, so the tests show that it is found below
// the outermost text.
core::Error refusal(std::uint16_t status, std::optional<std::string> code, std::optional<std::string> level = {}) {
    return service::api_refusal_error({status, "Your plan does not allow this.", std::move(code), std::move(level)})
        .context("initiate raw streaming upload");
}

TEST(StartErrorOf, RefusalCaptureFailureOrWholeChain) {
    // Two contexts now lie over the refusal, yet the message is the service's own sentence without
    // them.
    auto refused = start_error_of(with_streaming_upload_stage(refusal(403, "plan_limit", "warning")));
    EXPECT_EQ(refused.message, "Your plan does not allow this.");
    EXPECT_EQ(refused.code, "plan_limit");
    EXPECT_EQ(refused.level, "warning");

    auto no_frames = with_screen_capture_stage(wgc_no_frames_failure());
    auto answer = start_error_of(no_frames);
    EXPECT_EQ(answer.message,
              "Windows started screen capture but sent no picture. Make sure the screen is on and unlocked, then "
              "retry; some work computers block screen recording.");
    EXPECT_EQ(answer.code, std::nullopt);
    // The screen capture stage keeps the reason already in the chain, so the fallback code goes
    // unused.
    EXPECT_EQ(classify_recording_error(no_frames, "capture_unavailable").reason_code, "wgc_no_frames");

    auto plain = start_error_of(core::Error("disk gone").context("create recording folder"));
    // With neither a refusal nor a capture failure in the chain, the contexts are joined,
    // outermost first.
    EXPECT_EQ(plain.message, "create recording folder: disk gone");
    EXPECT_EQ(plain.level, std::nullopt);
}

TEST(StartRecordingError, WritesEveryKeyInOrder) {
    // Compares the written text, so key order counts, and missing values appear as null rather
    // than being left out. The default object type of nlohmann::json would sort code before
    // message.
    EXPECT_EQ(to_json(start_error_from_message("Sign in to record.")).dump(),
              R"({"message":"Sign in to record.","code":null,"level":null})");
    EXPECT_EQ(to_json(StartRecordingError{"m", "c", "l"}).dump(), R"({"message":"m","code":"c","level":"l"})");
}

TEST(ClassifyRecordingError, RefusalStatusesAndCodes) {
    struct Case {
        std::uint16_t status;
        std::optional<std::string> code;
        std::string event;
        std::string reason;
    };
    // Statuses 401, 402, 403 and 426 count as blocked, the others here as failed. The reason is
    // the service's code with unsuitable characters replaced, or http_ and the status when there
    // is no code.
    const Case cases[] = {
        {401, std::nullopt, "recording_blocked", "http_401"},
        {402, "payment required!", "recording_blocked", "payment required_"},
        {403, "plan_limit", "recording_blocked", "plan_limit"},
        {426, std::nullopt, "recording_blocked", "http_426"},
        {400, "bad", "recording_failed", "bad"},
        {404, std::nullopt, "recording_failed", "http_404"},
        {500, std::nullopt, "recording_failed", "http_500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto got = classify_recording_error(refusal(c.status, c.code), "capture_unavailable");
        EXPECT_EQ(got.event_name, c.event);
        EXPECT_EQ(got.reason_code, c.reason);
    }
    // An error that is not a refusal takes the fallback code given by the caller.
    auto plain = classify_recording_error(core::Error("x"), "capture_unavailable");
    EXPECT_EQ(plain.event_name, "recording_failed");
    EXPECT_EQ(plain.reason_code, "capture_unavailable");
}

TEST(WithStartStage, WrapsPlainErrorsAndKeepsEarlierFailures) {
    // The stage sets the reason, while the HRESULT found in the text supplies the name, in lower
    // case and without 0x.
    auto camera = with_camera_capture_stage(core::Error("device timed out HRESULT(0x800705B4)"));
    auto answer = start_error_of(camera);
    EXPECT_EQ(answer.message, "start Windows camera capture: device timed out HRESULT(0x800705B4)");
    const auto* failure = camera.find<capture::CaptureFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->reason, "camera_start_failed");
    EXPECT_EQ(failure->error_name, "unclassified_800705b4");
    EXPECT_EQ(classify_recording_error(camera, "capture_unavailable").reason_code, "camera_start_failed");

    auto encoder = with_encoder_stage(core::Error("No such codec"));
    EXPECT_EQ(encoder.find<capture::CaptureFailure>()->error_name, "encoder_open_failed");

    // A refusal gets only the context and no capture failure, so it can still be reported as the
    // service's answer.
    auto refused = with_streaming_upload_stage(refusal(403, "plan_limit"));
    EXPECT_EQ(refused.find<capture::CaptureFailure>(), nullptr);
    EXPECT_EQ(refused.chain(), "start streaming upload: initiate raw streaming upload: Your plan does not allow this.");
}

TEST(ExpectedStopErrors, FoundUnderContexts) {
    EXPECT_TRUE(is_expected_stop_error(no_recording_in_progress_error()));
    EXPECT_FALSE(is_upload_cancelled(no_recording_in_progress_error()));
    auto cancelled = upload_cancelled_error().context("recording saved locally but upload did not complete");
    EXPECT_TRUE(is_upload_cancelled(cancelled));
    EXPECT_TRUE(is_expected_stop_error(cancelled));
    EXPECT_EQ(cancelled.chain(), "recording saved locally but upload did not complete: upload cancelled");
    // The same words in a plain error do not match: the kind of error counts, not its text.
    EXPECT_FALSE(is_expected_stop_error(core::Error("upload cancelled")));
    EXPECT_EQ(find_api_refusal(core::Error("x")), std::nullopt);
    EXPECT_EQ(find_api_refusal(refusal(500, std::nullopt))->status, 500);
}

using Registry = std::map<std::tuple<RegistryHive, std::string, std::string>, std::string>;

// The reader owns the map, so it stays usable after this function returns. Lookups are exact, also
// in letter case, and an absent entry gives nullopt.
RegistryStringReader reader_of(Registry values) {
    return [values = std::move(values)](RegistryHive hive, std::string_view path,
                                        std::string_view name) -> std::optional<std::string> {
        auto it = values.find({hive, std::string(path), std::string(name)});
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

const std::string kMicKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
const std::string kCamKey = "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\webcam";

TEST(PrivacyConsentState, AnyDenyOfTheThreePlacesDenies) {
    // No entry at all counts as granted; it takes a readable Deny to refuse.
    EXPECT_EQ(privacy_consent_state(ConsentCapability::Microphone, reader_of({})), PermissionState::Granted);
    EXPECT_EQ(privacy_consent_state(ConsentCapability::Microphone,
                                    reader_of({{{RegistryHive::LocalMachine, kMicKey, "Value"}, "  Allow "},
                                               {{RegistryHive::CurrentUser, kMicKey, "Value"}, "Allow"},
                                               {{RegistryHive::CurrentUser, kMicKey + "\\NonPackaged", "Value"},
                                                "Allow"}})),
              PermissionState::Granted);
    // Surrounding blanks and letter case are ignored, so a space before and a tab after do not
    // hide the denial.
    EXPECT_EQ(privacy_consent_state(ConsentCapability::Microphone,
                                    reader_of({{{RegistryHive::CurrentUser, kMicKey + "\\NonPackaged", "Value"},
                                                " deny\t"}})),
              PermissionState::Denied);
    EXPECT_EQ(privacy_consent_state(ConsentCapability::Camera,
                                    reader_of({{{RegistryHive::LocalMachine, kCamKey, "Value"}, "DENY"}})),
              PermissionState::Denied);
    // The camera's denial says nothing about the microphone.
    EXPECT_EQ(privacy_consent_state(ConsentCapability::Microphone,
                                    reader_of({{{RegistryHive::LocalMachine, kCamKey, "Value"}, "Deny"}})),
              PermissionState::Granted);
}

// The consent store of the simulated desktop, read as the system reads it.
TEST(PrivacyConsentState, ReadFromTheDesktopRegistry) {
    using platform::desktop::RegistryRoot;
    using platform::desktop::RegistryValue;
    // The terminating zero needs room too: 63 + 1 units of 2 bytes make 128 bytes, while 64 + 1
    // would need 130. The padding is trimmed after reading, so a Deny that fits still denies.
    const std::string long_deny = "Deny" + std::string(59, ' ');  // 63 UTF-16 units: still fits
    const std::string too_long_deny = long_deny + " ";            // 64: does not fit 128 bytes
    struct Case {
        std::string name;
        RegistryRoot root;
        std::string key;
        RegistryValue value;
        PermissionState microphone;
    };
    // An entry writes one value into a new simulated desktop. A value of another type, one too
    // long for the buffer or an unknown word is no denial, so the result stays granted.
    const std::vector<Case> cases = {
        {"the built-in desktop allows", RegistryRoot::current_user, kMicKey, std::string("Allow"),
         PermissionState::Granted},
        {"user key denies", RegistryRoot::current_user, kMicKey, std::string("Deny"), PermissionState::Denied},
        {"machine key denies, any case", RegistryRoot::local_machine, kMicKey, std::string(" dEnY "),
         PermissionState::Denied},
        {"user non-packaged key denies", RegistryRoot::current_user, kMicKey + "\\NonPackaged", std::string("Deny"),
         PermissionState::Denied},
        {"machine non-packaged key is not read", RegistryRoot::local_machine, kMicKey + "\\NonPackaged",
         std::string("Deny"), PermissionState::Granted},
        {"a number is not a string", RegistryRoot::current_user, kMicKey, std::uint32_t{0}, PermissionState::Granted},
        {"63 units fit the buffer", RegistryRoot::current_user, kMicKey, long_deny, PermissionState::Denied},
        {"64 units do not fit: unreadable", RegistryRoot::current_user, kMicKey, too_long_deny,
         PermissionState::Granted},
        {"other value", RegistryRoot::current_user, kMicKey, std::string("Prompt"), PermissionState::Granted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto desktop = std::make_shared<platform::desktop::Desktop>();
        desktop->set_registry_value(c.root, c.key, "Value", c.value);
        const auto reader = desktop_registry_reader(desktop);
        EXPECT_EQ(privacy_consent_state(ConsentCapability::Microphone, reader), c.microphone);
        // The entries write microphone keys only, so the camera must stay granted throughout.
        EXPECT_EQ(privacy_consent_state(ConsentCapability::Camera, reader), PermissionState::Granted);
    }
}

TEST(MicStartFailureCode, ConsentFirstThenTexts) {
    // The same error gives two codes: a registry denial comes before the text, and without one the
    // text decides, even under a context. The text match is case-sensitive, so the capitalised
    // message at the end falls through to start_failed.
    auto not_found = core::Error("requested mic device not found: USB Mic").context("Microphone unavailable");
    EXPECT_EQ(mic_start_failure_code(not_found, reader_of({{{RegistryHive::CurrentUser, kMicKey, "Value"}, "deny"}})),
              "privacy_denied");
    EXPECT_EQ(mic_start_failure_code(not_found, reader_of({})), "device_not_found");
    EXPECT_EQ(mic_start_failure_code(core::Error("no default input device"), reader_of({})), "no_input_device");
    EXPECT_EQ(mic_start_failure_code(core::Error("No Default Input Device"), reader_of({})), "start_failed");
}

TEST(TelemetryCode, SanitisesReasonCodes) {
    EXPECT_EQ(service::telemetry_code("Device busy (code 5)"), "Device busy _code 5_");
    EXPECT_EQ(service::telemetry_code(""), "unknown");
    EXPECT_EQ(service::telemetry_code("   "), "unknown");
    EXPECT_EQ(service::telemetry_code("app_quit"), "app_quit");
    // Replacement goes by character, not by byte: the two-byte and the three-byte character become
    // one underscore each, and the space between them stays.
    EXPECT_EQ(service::telemetry_code("caf\xc3\xa9 \xe2\x9c\x93"), "caf_ _");
    std::string long_code(79, 'a');
    // The literal is split because b is a hex digit and would be read as part of the escape. The
    // result stops at 80 characters: 79 times a and one underscore, with bbb cut off.
    long_code.append("\xc3\xa9" "bbb");  // the 80th character is not ASCII
    EXPECT_EQ(service::telemetry_code(long_code), std::string(79, 'a').append("_"));
}

}  // namespace
}  // namespace zolmi::recording
