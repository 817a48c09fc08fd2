// How the recorder's objects are read: defaults, the array form, the null
// rules, repeated keys and unknown spellings, with the exact error texts.

#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "recording/capture_source.hpp"
#include "recording/recording_options.hpp"
#include "recording/recording_records.hpp"
#include "recording/recording_state.hpp"
#include "support/checked.hpp"

namespace zolmi::recording {
namespace {

namespace json = core::json;

// Parses the text strictly and decodes it with the record; the error text or
// "ok". The command bridge gets the same refusal for a repeated key in a
// call's arguments ("invalid args ...: duplicate field `{}`"), and the
// settings store opens such a file empty.
template <class T>
std::string outcome(const json::Record<T>& record, std::string_view text) {
    auto decoded = record.decode_text(text);
    return decoded ? "ok" : decoded.error().to_string();
}

// For texts that should be accepted. A refusal fails the test with the text and its error, but a
// default value is still returned so that the caller's other checks run.
template <class T>
T decoded(const json::Record<T>& record, std::string_view text) {
    auto result = record.decode_text(text);
    EXPECT_TRUE(result) << text << ": " << (result ? "" : result.error().to_string());
    return result ? *result : T{};
}

// Capture sources are decoded from a parsed value, not from text, so parsing comes first as a step
// of its own. A refused source fails the test and yields a default one.
CaptureSourceDto source_of(std::string_view text) {
    auto value = json::parse(text);
    auto source = parse_capture_source(CHECKED_VALUE(value));
    EXPECT_TRUE(source) << text << ": " << (source ? "" : source.error().to_string());
    return source ? *source : CaptureSourceDto{};
}

// Gives the error of whichever step refuses first, the parse or the decoding, so one table can
// hold both kinds of text.
std::string source_error(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return value.error().to_string();
    auto source = parse_capture_source(*value);
    return source ? "ok" : source.error().to_string();
}

TEST(RecordingSettingsDecoding, EmptyObjectGivesEveryDefault) {
    auto settings = decoded(recording_settings_record(), "{}");
    EXPECT_EQ(settings.source_tab, RecordingSourceTab::Display);
    EXPECT_EQ(settings.source, std::nullopt);
    EXPECT_EQ(settings.window_app_name, std::nullopt);
    EXPECT_EQ(settings.window_title, std::nullopt);
    // In order: system audio on, microphone on, no device id, noise reduction off.
    EXPECT_EQ(settings.audio, (AudioOptionsDto{true, true, std::nullopt, false}));
    // The 720 belongs to a missing video key. An empty video object gives no maximum height, as
    // the next test shows.
    EXPECT_EQ(settings.video, (VideoOptionsDto{720, WindowCaptureModeDto::Window}));
    EXPECT_EQ(settings.webcam, (WebcamCaptureDto{false, WebcamLayoutDto::Bubble, WebcamShapeDto::Square,
                                                 WebcamSizeDto::Medium, std::nullopt}));
    EXPECT_EQ(settings.recording_mode, RecordingMode::Instant);
    EXPECT_EQ(settings.countdown_seconds, 3u);
    EXPECT_EQ(settings.share_scope, ShareScopeDto::Public);
    EXPECT_TRUE(settings.share_domains.empty());

    // Written and read again, the values come back the same.
    auto again = recording_settings_record().decode(CHECKED_VALUE(json::parse(json::to_text(to_json(settings)))));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, settings);
}

TEST(RecordingSettingsDecoding, NestedObjectsReadByTheirOwnTables) {
    // The video key is present, so the settings' own default is not used. The object is read by
    // the video table, where an absent maxHeight means none instead of 720.
    EXPECT_EQ(decoded(recording_settings_record(), R"({"video":{}})").video,
              (VideoOptionsDto{std::nullopt, WindowCaptureModeDto::Window}));
    // Leaving webcam out is fine, but once the object is given it must name enabled and layout.
    // They are checked in that order, so the first one missing is the one reported.
    EXPECT_EQ(outcome(recording_settings_record(), R"({"webcam":{}})"), "missing field `enabled`");
    EXPECT_EQ(outcome(recording_settings_record(), R"({"webcam":{"enabled":true}})"), "missing field `layout`");
    // Shape, size and device id may stay out: they become square, medium and none.
    auto webcam = decoded(recording_settings_record(), R"({"webcam":{"enabled":true,"layout":"left"}})").webcam;
    EXPECT_EQ(webcam, (WebcamCaptureDto{true, WebcamLayoutDto::Left, WebcamShapeDto::Square, WebcamSizeDto::Medium,
                                        std::nullopt}));
    // Sets most keys away from their defaults. It also covers a mode written as an object with a
    // null value, which reads like the plain string, and an unknown key, which is skipped without
    // an error.
    auto full = decoded(recording_settings_record(),
                        R"({"sourceTab":"area","source":{"type":"area","display_id":2,"x":1,"y":2,"width":3,)"
                        R"("height":4},"windowAppName":"Notes","recordingMode":{"studio":null},)"
                        R"("countdownSeconds":4294967295,"shareScope":"restricted","shareDomains":["a.io"],)"
                        R"("somethingNew":[1,2]})");
    EXPECT_EQ(full.source_tab, RecordingSourceTab::Area);
    // The area's members start with the display id, so 2 is the display and 1, 2, 3, 4 are x, y,
    // width and height.
    EXPECT_EQ(full.source, (CaptureSourceDto{CaptureSourceDto::Area{2, 1, 2, 3, 4}}));
    EXPECT_EQ(full.window_app_name, "Notes");
    EXPECT_EQ(full.recording_mode, RecordingMode::Studio);
    // The largest value 32 bits can hold; one more is refused in the next test.
    EXPECT_EQ(full.countdown_seconds, 4294967295u);
    EXPECT_EQ(full.share_domains, std::vector<std::string>{"a.io"});
}

TEST(RecordingSettingsDecoding, RefusedValuesWithTheirTexts) {
    // A fraction is refused as the wrong type, while -1 and 4294967296 are integers outside the
    // range and so invalid values. Spellings are case-sensitive. For an array that is too short,
    // the length in the error is the index of the first missing element without a default: `[]`
    // reports 1, because sourceTab at index 0 has a default and source at index 1 has none. For an
    // array that is too long it is the real count, here 12.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"countdownSeconds":2.5})", "invalid type: floating point `2.5`, expected u32"},
        {R"({"countdownSeconds":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"countdownSeconds":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"countdownSeconds":null})", "invalid type: null, expected u32"},
        {R"({"recordingMode":"Studio"})", "unknown variant `Studio`, expected one of `instant`, `studio`, `local`"},
        {R"({"sourceTab":"Display"})", "unknown variant `Display`, expected one of `display`, `window`, `area`"},
        {R"({"video":{"windowCapture":"screen"}})", "unknown variant `screen`, expected `window` or `area`"},
        {R"({"webcam":{"enabled":true,"layout":"center"}})",
         "unknown variant `center`, expected one of `bubble`, `left`, `right`, `top`, `bottom`"},
        {R"({"sourceTab":"window","sourceTab":"area"})", "duplicate field `sourceTab`"},
        {R"([])", "invalid length 1, expected struct RecordingSettingsDto with 11 elements"},
        {R"(["window",null,null,null,{},{},{"enabled":false,"layout":"top"},"local",0,"private",[],"extra"])",
         "invalid length 12, expected fewer elements in array"},
        {R"("display")", "invalid type: string \"display\", expected struct RecordingSettingsDto"},
    };
    for (auto [text, error] : cases) EXPECT_EQ(outcome(recording_settings_record(), text), error) << text;

    // Only the start of the text is fixed here. Null is refused because the share scope is not
    // optional, though it has a default when the key is missing; the window title is optional and
    // takes null.
    EXPECT_TRUE(outcome(recording_settings_record(), R"({"shareScope":null})").starts_with("invalid type: null"));
    EXPECT_EQ(outcome(recording_settings_record(), R"({"windowTitle":null})"), "ok");
}

TEST(RecordingSettingsDecoding, ArrayFormTakesTrailingDefaults) {
    // The four elements given reach past the nullable fields that have no default in array form.
    // The seven left out, from audio to the share domains, all have one, so the array is accepted.
    auto settings = decoded(recording_settings_record(), R"(["window",null,null,null])");
    EXPECT_EQ(settings.source_tab, RecordingSourceTab::Window);
    EXPECT_EQ(settings.video.max_height, 720u);
    EXPECT_EQ(settings.countdown_seconds, 3u);

    // An empty array is enough here, so each field of the intent has a default in array form too.
    EXPECT_EQ(decoded(recording_intent_record(), "[]"), RecordingIntentDto{});
    // The missing element at index 1 has a default, but the device id at index 2 does not, hence
    // length 2 for an array of one.
    EXPECT_EQ(outcome(audio_options_record(), "[false]"),
              "invalid length 2, expected struct AudioOptionsDto with 4 elements");
    // With the null device id written out, only the noise reduction is missing, and it falls back
    // to false.
    EXPECT_EQ(decoded(audio_options_record(), "[false,true,null]"),
              (AudioOptionsDto{false, true, std::nullopt, false}));
    // The maximum height at index 0 may be null but not absent in array form, although an empty
    // object is accepted for the same type.
    EXPECT_EQ(outcome(video_options_record(), "[]"), "invalid length 0, expected struct VideoOptionsDto with 2 elements");
    EXPECT_EQ(outcome(webcam_capture_record(), "[true]"),
              "invalid length 1, expected struct WebcamCaptureDto with 5 elements");
}

TEST(SourceHighlightRectDecoding, EveryKeyIsRequired) {
    // Whole numbers are accepted beside the fraction 2.5, so callers need not write a decimal
    // point.
    EXPECT_EQ(decoded(source_highlight_rect_record(), R"({"x":1,"y":2.5,"width":30,"height":40})"),
              (SourceHighlightRectDto{1, 2.5, 30, 40}));
    EXPECT_EQ(outcome(source_highlight_rect_record(), R"({"x":1,"y":2,"width":3})"), "missing field `height`");
}

TEST(CaptureSourceDecoding, TheTypeKeyMayStandAnywhere) {
    EXPECT_EQ(source_of(R"({"type":"display","id":2})"), (CaptureSourceDto{CaptureSourceDto::Display{2}}));
    // The type decides which fields are read, so the decoder can't rely on having seen it before
    // the others. Here it comes last and the result is the same.
    EXPECT_EQ(source_of(R"({"id":2,"type":"display"})"), (CaptureSourceDto{CaptureSourceDto::Display{2}}));
    EXPECT_EQ(source_of(R"({"display_id":1,"x":0,"y":0,"width":1280,"height":720,"type":"area"})"),
              (CaptureSourceDto{CaptureSourceDto::Area{1, 0, 0, 1280, 720}}));
    // The label is not a camera field and is ignored.
    EXPECT_EQ(source_of(R"({"type":"camera","device_id":"usb#1","label":"Front"})"),
              (CaptureSourceDto{CaptureSourceDto::Camera{"usb#1"}}));
    // A key that belongs to another kind is ignored as well: the device id does not turn a display
    // into a camera.
    EXPECT_EQ(source_of(R"({"type":"display","id":3,"device_id":"x"})"),
              (CaptureSourceDto{CaptureSourceDto::Display{3}}));
    // In array form the type must come first, followed by the kind's fields in order: display 0,
    // then x 10, y 20, width 640 and height 480.
    EXPECT_EQ(source_of(R"(["area",0,10,20,640,480])"),
              (CaptureSourceDto{CaptureSourceDto::Area{0, 10, 20, 640, 480}}));
    EXPECT_EQ(source_of(R"(["window",7])"), (CaptureSourceDto{CaptureSourceDto::Window{7}}));

    // Written back: type first, then the kind's fields in order.
    EXPECT_EQ(json::to_text(to_json(source_of(R"({"height":4,"width":3,"y":2,"x":1,"display_id":0,"type":"area"})"))),
              R"({"type":"area","display_id":0,"x":1.0,"y":2.0,"width":3.0,"height":4.0})");
}

TEST(CaptureSourceDecoding, RefusedSourcesWithTheirTexts) {
    // Lengths in these errors leave out the type element. `["camera"]` has no fields after the
    // type and reports 0, `["area",0,10]` has two of five and reports 2, and `["display",1,2]` has
    // one too many and also reports 2, but with the text for surplus elements. A number in quotes
    // is not converted, so the id "1" is refused as a string.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type":"Window","id":1})", "unknown variant `Window`, expected one of `camera`, `display`, `window`, `area`"},
        {R"({"id":1})", "missing field `type`"},
        {R"({"type":"display"})", "missing field `id`"},
        {R"({"type":"display","id":2.5})", "invalid type: floating point `2.5`, expected u32"},
        {R"({"type":"window","id":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"type":"area","display_id":1,"x":0,"y":0,"width":1280})", "missing field `height`"},
        {R"({"type":"display","id":1,"id":2})", "duplicate field `id`"},
        {R"(["camera"])", "invalid length 0, expected struct variant CaptureSourceDto::Camera with 1 element"},
        {R"(["area",0,10])", "invalid length 2, expected struct variant CaptureSourceDto::Area with 5 elements"},
        {R"(["display",1,2])", "invalid length 2, expected fewer elements in array"},
        {R"("display")", "invalid type: string \"display\", expected internally tagged enum CaptureSourceDto"},
        {R"({"type":"display","id":"1"})",
         "invalid type: string \"1\", expected u32"},
    };
    for (auto [text, error] : cases) EXPECT_EQ(source_error(text), error) << text;
}

TEST(CaptureSourceMetadataDecoding, DefaultsNullsAndTheOptionalWindowCapture) {
    auto empty = decoded(capture_source_metadata_record(), "{}");
    EXPECT_EQ(empty, CaptureSourceMetadataDto{});
    // Five of the six keys are written even when empty. Only windowCapture is left out when it has
    // no value.
    EXPECT_EQ(json::to_text(to_json(empty)),
              R"({"sourceTab":"display","source":null,"windowAppName":null,"windowTitle":null,"controlledEvidence":null})");
    // An explicit null reads the same as a missing key, although such a null is never written
    // back.
    EXPECT_EQ(decoded(capture_source_metadata_record(), R"({"windowCapture":null})").window_capture, std::nullopt);
    auto area = decoded(capture_source_metadata_record(),
                        R"({"windowCapture":"area","source":{"type":"window","id":4},"controlledEvidence":"x"})");
    EXPECT_EQ(area.window_capture, WindowCaptureModeDto::Area);
    EXPECT_EQ(area.source, (CaptureSourceDto{CaptureSourceDto::Window{4}}));
    // When present, windowCapture comes last, after the keys that are always written.
    EXPECT_EQ(json::to_text(to_json(area)),
              R"({"sourceTab":"display","source":{"type":"window","id":4},"windowAppName":null,"windowTitle":null,)"
              R"("controlledEvidence":"x","windowCapture":"area"})");
    // The source at index 1 is the first missing element without a default, even though the same
    // field may be left out of an object.
    EXPECT_EQ(outcome(capture_source_metadata_record(), R"(["window"])"),
              "invalid length 1, expected struct CaptureSourceMetadataDto with 6 elements");
    // An error inside the nested source comes through with its text unchanged; no outer key is
    // added to it.
    EXPECT_EQ(outcome(capture_source_metadata_record(), R"({"source":{"type":"Window","id":1}})"),
              "unknown variant `Window`, expected one of `camera`, `display`, `window`, `area`");
}

// Uses the decoder that takes the state event's payload as raw text, so it covers parsing and
// decoding in one call.
std::string state_outcome(std::string_view text) {
    auto state = decode_recording_state_text(text);
    return state ? "ok" : state.error().to_string();
}

TEST(RecordingStateDecoding, PayloadTextsOfTheStateEvent) {
    auto state = decode_recording_state_text(R"({"phase":"recording","mic_muted":false})");
    ASSERT_TRUE(state);
    // Only the phase is set: the keys missing from the payload must read as the defaults of a
    // fresh state.
    RecordingStateDto expected;
    expected.phase = RecordingPhase::Recording;
    EXPECT_EQ(*state, expected);

    // The muted flag is required, while the active flag is not: the payload above omits it and is
    // accepted.
    EXPECT_EQ(state_outcome(R"({"phase":"recording"})"), "missing field `mic_muted`");
    EXPECT_EQ(state_outcome(R"({"mic_muted":false})"), "missing field `phase`");
    // Six elements are given but the error says 7: the active flag at index 6 has a default, and
    // the silence warning at index 7 does not. The next line supplies both and passes.
    EXPECT_EQ(state_outcome(R"(["idle",null,null,null,null,false])"),
              "invalid length 7, expected struct RecordingStateDto with 8 elements");
    EXPECT_EQ(state_outcome(R"(["idle",null,null,null,null,false,true,null])"), "ok");
    EXPECT_EQ(state_outcome(R"({"phase":"Idle","mic_muted":false})"),
              "unknown variant `Idle`, expected one of `idle`, `countdown`, `recording`, `paused`, `stopping`, "
              "`uploading`");
    // Whitespace around the object is allowed, but anything else after it is refused. Those two
    // cases check only that there is an error, not its wording.
    EXPECT_EQ(state_outcome(" {\"phase\":\"idle\",\"mic_muted\":false} \n"), "ok");
    EXPECT_NE(state_outcome(R"({"phase":"idle","mic_muted":false} x)"), "ok");
    EXPECT_NE(state_outcome(R"({"phase":"idle","mic_muted":false}{})"), "ok");

    // What the controller sends reads back the same.
    RecordingStateDto sent{RecordingPhase::Paused, "rec-1", 12000, 4096, 0.25f, true, true, "quiet"};
    // The level of 0.25 is exact in binary, so the equality check below does not depend on
    // rounding in the text form.
    auto received = decode_recording_state_text(json::to_text(to_json(sent)));
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, sent);
}

TEST(StudioRecordingDecoding, OptionalKeysReadAsNullRequiredOnesFail) {
    // These five keys are the required ones; the other fourteen of the record read as null when
    // absent.
    const char* minimal =
        R"({"recording_id":"r1","public_id":"local-r1","local_file_path":"/d/r1.mp4","bytes":42,"duration_ms":1500})";
    auto studio = decoded(studio_recording_record(), minimal);
    EXPECT_EQ(studio.remote_public_id, std::nullopt);
    EXPECT_EQ(studio.video_id, std::nullopt);
    EXPECT_EQ(studio.share_url, std::nullopt);
    EXPECT_EQ(studio.local_file_path, "/d/r1.mp4");
    // Writing the record back gives all nineteen keys, with nulls spelled out, so the output is
    // longer than the input it came from.
    EXPECT_EQ(json::to_text(to_json(studio)),
              R"({"recording_id":"r1","public_id":"local-r1","remote_public_id":null,"video_id":null,)"
              R"("share_url":null,"local_file_path":"/d/r1.mp4","cursor_path":null,"zoom_path":null,)"
              R"("camera_path":null,"project_path":null,"oblaro_path":null,"cursor_json":null,"zoom_json":null,)"
              R"("project_json":null,"oblaro_json":null,"webcam":null,"audio":null,"bytes":42,"duration_ms":1500})");
    EXPECT_EQ(outcome(studio_recording_record(),
                      R"({"recording_id":"r1","public_id":"p","local_file_path":"/d","duration_ms":1})"),
              "missing field `bytes`");

    // The zoom data is free-form JSON kept inside the record, while webcam and audio are read by
    // their own tables with their own defaults and required keys.
    auto full = decoded(studio_recording_record(),
                        R"({"recording_id":"r1","public_id":"p","local_file_path":"/d/r1.mp4","bytes":1,)"
                        R"("duration_ms":2,"zoom_json":{"segments":[{"b":1,"a":2}]},)"
                        R"("webcam":{"enabled":true,"layout":"right"},"audio":{"includeMic":false}})");
    // Stops the test here if the value is absent.
    ASSERT_TRUE(full.zoom_json.has_value());
    EXPECT_EQ(full.webcam->layout, WebcamLayoutDto::Right);
    EXPECT_FALSE(full.audio->include_mic);
    // The second decoding must give an equal record, nested zoom data and filled-in defaults
    // included.
    auto again = studio_recording_record().decode(CHECKED_VALUE(json::parse(json::to_text(to_json(full)))));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, full);
}

}  // namespace
}  // namespace zolmi::recording
