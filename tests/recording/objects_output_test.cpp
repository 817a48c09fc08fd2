// How the recorder's records are written: keys in declaration order, null for
// absent values, enumerations as their spellings.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/json.hpp"

#include "recording/capture_source.hpp"
#include "recording/recording_options.hpp"
#include "recording/recording_records.hpp"
#include "recording/recording_state.hpp"

namespace zolmi::recording {
namespace {

// The dumped text is compared, not a parsed value, because that is what fixes the order of the
// keys. Settings and intents use camel-case keys, while the state uses underscores, so the two
// styles must not be mixed up when a field is added.
TEST(RecordingObjectsOutput, DefaultsWriteEveryKeyInOrder) {
    EXPECT_EQ(to_json(RecordingSettingsDto{}).dump(),
              R"({"sourceTab":"display","source":null,"windowAppName":null,"windowTitle":null,)"
              R"("audio":{"includeSystemAudio":true,"includeMic":true,"micDeviceId":null,"reduceNoise":false},)"
              R"("video":{"maxHeight":720,"windowCapture":"window"},)"
              R"("webcam":{"enabled":false,"layout":"bubble","shape":"square","size":"medium","deviceId":null},)"
              R"("recordingMode":"instant","countdownSeconds":3,"shareScope":"public","shareDomains":[]})");
    EXPECT_EQ(to_json(RecordingStateDto{}).dump(),
              R"({"phase":"idle","recording_id":null,"elapsed_ms":null,"bytes_written":null,"mic_level":null,)"
              R"("mic_muted":false,"mic_active":false,"mic_silence_warning":null})");
    EXPECT_EQ(to_json(RecordingIntentDto{}).dump(),
              R"({"title":null,"description":null,"shareScope":"public","shareDomains":[]})");
}

TEST(RecordingObjectsOutput, NumbersAndEnumerations) {
    RecordingStateDto state;
    state.phase = RecordingPhase::Uploading;
    state.recording_id = "r1";
    // The largest 64-bit value must be written as an integer. Passing it through a double would
    // round it to 18446744073709551616.
    state.elapsed_ms = std::numeric_limits<std::uint64_t>::max();
    // Zero is a value and is written as 0; only an absent count becomes null.
    state.bytes_written = 0;
    // Must come out as 0.1. Widening the float to a double first would write 0.10000000149011612.
    state.mic_level = 0.1f;
    state.mic_silence_warning = "Your microphone seems silent";
    EXPECT_EQ(to_json(state).dump(),
              R"({"phase":"uploading","recording_id":"r1","elapsed_ms":18446744073709551615,"bytes_written":0,)"
              R"("mic_level":0.1,"mic_muted":false,"mic_active":false,)"
              R"("mic_silence_warning":"Your microphone seems silent"})");
    // JSON has no form for NaN, so it is written as null. The search looks at this one key, since
    // the rest of the state was compared above.
    state.mic_level = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(core::json::to_text(to_json(state)).find(R"("mic_level":null)"), std::string::npos);

    // Infinity becomes null in the same way, and whole coordinates keep a decimal part, so 1 is
    // written as 1.0.
    EXPECT_EQ(to_json(SourceHighlightRectDto{1, 2.5, INFINITY, 4}).dump(),
              R"({"x":1.0,"y":2.5,"width":null,"height":4.0})");
    EXPECT_EQ(webcam_layout_to_json(WebcamLayoutDto::Bottom).dump(), R"("bottom")");
    // The display text is a separate form for people, not JSON: it carries the type's name and
    // unquoted keys, and whole numbers show as 10.0.
    EXPECT_EQ(display_text(SourceHighlightRectDto{10, 20.5, 640, 480}),
              "SourceHighlightRectDto { x: 10.0, y: 20.5, width: 640.0, height: 480.0 }");
    // Gives the enumerator's own name with its capital, unlike the lower-case spelling used in
    // JSON.
    EXPECT_EQ(display_name(RecordingMode::Studio), "Studio");
    EXPECT_EQ(display_name(AreaSelectPurposeDto::Screenshot), "Screenshot");
}

TEST(CaptureSourceOutput, TypeFirstThenTheKindsFields) {
    // The display id is an integer and stays one, while the coordinates and sizes are written with
    // a decimal part, so 0 becomes 0.0.
    EXPECT_EQ(to_json(CaptureSourceDto{CaptureSourceDto::Area{1, 0, 10.5, 1280, 720}}).dump(),
              R"({"type":"area","display_id":1,"x":0.0,"y":10.5,"width":1280.0,"height":720.0})");
    EXPECT_EQ(to_json(CaptureSourceDto{CaptureSourceDto::Display{2}}).dump(), R"({"type":"display","id":2})");
    EXPECT_EQ(to_json(CaptureSourceDto{CaptureSourceDto::Window{7}}).dump(), R"({"type":"window","id":7})");
    EXPECT_EQ(to_json(CaptureSourceDto{CaptureSourceDto::Camera{"usb#cam"}}).dump(),
              R"({"type":"camera","device_id":"usb#cam"})");
}

TEST(CaptureSourceOutput, MetadataLeavesOutOnlyAnAbsentWindowCapture) {
    CaptureSourceMetadataDto metadata;
    // The source, names and evidence are absent and still written as null; only the window capture
    // key disappears.
    EXPECT_EQ(to_json(metadata).dump(),
              R"({"sourceTab":"display","source":null,"windowAppName":null,"windowTitle":null,)"
              R"("controlledEvidence":null})");
    metadata.source_tab = RecordingSourceTab::Window;
    metadata.source = CaptureSourceDto{CaptureSourceDto::Window{3}};
    metadata.window_capture = WindowCaptureModeDto::Area;
    // Once set, the window capture goes at the end, so the keys before it keep their places.
    EXPECT_EQ(to_json(metadata).dump(),
              R"({"sourceTab":"window","source":{"type":"window","id":3},"windowAppName":null,)"
              R"("windowTitle":null,"controlledEvidence":null,"windowCapture":"area"})");
}

// A text counts as blank when it holds nothing but whitespace, and is then dropped to no value.
// Other texts are kept exactly as they are: the title keeps its outer spaces and is not trimmed.
TEST(CaptureSourceOutput, NormalisedMetadataDropsBlankTexts) {
    CaptureSourceMetadataDto metadata;
    metadata.source = CaptureSourceDto{CaptureSourceDto::Window{3}};
    metadata.window_app_name = " \t";
    metadata.window_title = " Inbox ";
    // Whitespace outside ASCII counts too, so a check of single bytes for spaces and tabs would
    // not be enough.
    metadata.controlled_evidence = "\xe3\x80\x80";  // ideographic space
    auto normalised = normalize_capture_source_metadata(metadata);
    EXPECT_EQ(normalised.window_app_name, std::nullopt);
    EXPECT_EQ(normalised.window_title, " Inbox ");
    EXPECT_EQ(normalised.controlled_evidence, std::nullopt);
    // The source has no text to clean and passes through unchanged.
    EXPECT_EQ(normalised.source, metadata.source);
}

TEST(CaptureSourceOutput, ListingAndDeviceRows) {
    CaptureSourceListDto list;
    // A display left of the main one has a negative x. Positions are written with a decimal part,
    // but width and height as plain integers.
    list.displays.push_back({1, "Built-in", -1920, 0, 1920, 1080});
    list.windows.push_back({0, "Notes", "Todo", 10.5, 20, 800, 600});
    EXPECT_EQ(to_json(list).dump(),
              R"({"displays":[{"id":1,"name":"Built-in","x":-1920.0,"y":0.0,"width":1920,"height":1080}],)"
              R"("windows":[{"id":0,"app_name":"Notes","title":"Todo","x":10.5,"y":20.0,"width":800,"height":600}]})");
    EXPECT_EQ(to_json(AudioInputDeviceDto{"Mic", "Mic", true}).dump(),
              R"({"id":"Mic","name":"Mic","is_default":true})");
    EXPECT_EQ(to_json(WebcamDeviceDto{"\\\\?\\usb#1", "Cam"}).dump(), R"({"id":"\\\\?\\usb#1","name":"Cam"})");
}

TEST(RecordingRecordsOutput, RecordsWriteTheirKeysInOrder) {
    EXPECT_EQ(to_json(ShareLink{"v1", "p1", "https://zolmi.test/s/p1"}).dump(),
              R"({"video_id":"v1","public_id":"p1","url":"https://zolmi.test/s/p1"})");
    EXPECT_EQ(to_json(UploadProgress{"r1", 2, 1024, UploadStatus::Uploading, std::nullopt}).dump(),
              R"({"recording_id":"r1","parts_uploaded":2,"bytes_uploaded":1024,"status":"uploading","error":null})");
    EXPECT_EQ(to_json(RecordingMetadata{"r1", "/tmp/r1.mp4", 10, 2000}).dump(),
              R"({"recording_id":"r1","file_path":"/tmp/r1.mp4","bytes":10,"duration_ms":2000})");
    // An infinite level is written as null here too, so a reader of this record must expect a
    // missing level beside a device name.
    EXPECT_EQ(to_json(MicCheckResultDto{"Mic", std::numeric_limits<float>::infinity(), false}).dump(),
              R"({"device_name":"Mic","level":null,"has_input":false})");
    EXPECT_EQ(to_json(RecoverableRecordingDto{"r1", 5, 10, 604800010}).dump(),
              R"({"recording_id":"r1","bytes":5,"updated_at_ms":10,"expires_at_ms":604800010})");
    // Negative whole coordinates also keep the decimal part.
    EXPECT_EQ(to_json(CursorPositionDto{-5, 7}).dump(), R"({"x":-5.0,"y":7.0})");
}

TEST(RecordingRecordsOutput, StudioRecordWritesAbsentValuesAsNull) {
    StudioRecordingDto studio;
    studio.recording_id = "r1";
    studio.public_id = "local-r1";
    studio.local_file_path = "/data/recordings/r1.mp4";
    // Given as parsed JSON, so it must appear in the output as a nested object and not as a quoted
    // string.
    studio.zoom_json = nlohmann::json::parse(R"({"segments":[]})");
    studio.bytes = 42;
    studio.duration_ms = 1500;
    // The unset fields stay in their declared places as nulls, so bytes and duration still come
    // last.
    EXPECT_EQ(to_json(studio).dump(),
              R"({"recording_id":"r1","public_id":"local-r1","remote_public_id":null,"video_id":null,)"
              R"("share_url":null,"local_file_path":"/data/recordings/r1.mp4","cursor_path":null,"zoom_path":null,)"
              R"("camera_path":null,"project_path":null,"oblaro_path":null,"cursor_json":null,)"
              R"("zoom_json":{"segments":[]},"project_json":null,"oblaro_json":null,"webcam":null,"audio":null,)"
              R"("bytes":42,"duration_ms":1500})");
}

}  // namespace
}  // namespace zolmi::recording
