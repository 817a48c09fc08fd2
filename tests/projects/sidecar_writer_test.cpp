/*
 * Writes the side files of a recording into a temporary folder and compares them with golden text,
 * parsed values or expected sizes. The central call is write_recording_sidecars, which takes the
 * video path, cursor track, duration in milliseconds, capture, source, audio and camera settings,
 * a studio flag and, in the fixture's tests, a manual clock that makes creation and start times
 * exact. One test runs the whole path from scripted input through the tracker thread to the files.
 * Further tests look at the render positions of clicks and at measuring a video's duration.
 */
#include "projects/sidecar_writer.hpp"

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/process.hpp"
#include "platform/desktop/input_timeline.hpp"
#include "projects/cursor_tracker.hpp"
#include "projects/stepped_clock.hpp"
#include "support/checked.hpp"
#include "support/manual_clock.hpp"
#include "support/outside_playlist.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::projects {
namespace {

using core::json::Value;

using ::zolmi::test::read_text;

// The side files are named `rec` plus a suffix and lie next to the video that SetUp creates before
// each test. Its 10 bytes aren't a real video, which is enough because the duration is passed in
// as an argument.
class SidecarWriter : public testing::Test {
protected:
    void SetUp() override {
        std::ofstream(recording_, std::ios::binary) << "0123456789";  // a stand-in video of 10 bytes
    }

    // The file's text with the folder shown as <dir> and file times as 0.
    std::string normalised(const std::string& suffix) const {
        std::string text = read_text(dir_ / ("rec" + suffix));
        const std::string folder = dir_.path().string();
        // The folder name differs from run to run, so golden text can't hold it. The search
        // resumes at the replacement, which can't match the folder again, so the loop moves on and
        // ends.
        for (std::size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at)) {
            text.replace(at, folder.size(), "<dir>");
        }
        // Modification times come from the file system and not from the manual clock, so they are
        // replaced. The pattern needs digits, so the `null` of a missing file stays visible.
        return std::regex_replace(text, std::regex(R"("modifiedEpochMs": \d+)"), R"("modifiedEpochMs": 0)");
    }
    Value document(const std::string& suffix) const { return CHECKED_VALUE(core::json::parse(read_text(dir_ / ("rec" + suffix)))); }

    static recording::CaptureSourceMetadataDto display_source() {
        recording::CaptureSourceMetadataDto source;
        source.source_tab = recording::RecordingSourceTab::Display;
        source.source = recording::CaptureSourceDto{recording::CaptureSourceDto::Display{1}};
        source.window_title = "  ";  // blank: made absent
        return source;
    }

    // Must be declared before recording_, whose initialiser uses it: members are initialised in
    // declaration order.
    test::TempDir dir_;
    std::filesystem::path recording_ = dir_ / "rec.mp4";
    // 2023-11-14T22:13:20Z
    test::ManualClock clock_{core::Instant{}, core::SystemTime{std::chrono::milliseconds(1'700'000'000'000)}};
};

// A display capture of 50 ms (three frames), instant mode: one click.
TEST_F(SidecarWriter, DisplayCaptureInstantGoldenFiles) {
    std::ofstream(dir_ / "rec.zoom.json") << "[]";  // left from an earlier run: removed
    CursorTrack track;
    // Capture and output have the same size, so positions pass through unscaled, and 50 ms at 60
    // frames per second is exactly three frames, 0 to 2.
    track.events = {CursorEvent::move(0, 960, 540), CursorEvent::down(20, 1, 960, 540), CursorEvent::up(40, 1, 960, 540)};
    recording::AudioOptionsDto audio;
    audio.include_system_audio = false;
    audio.include_mic = true;
    audio.mic_device_id = "mic-1";
    write_recording_sidecars(recording_, track, 50, CaptureViewport::area(0, 0, 1920, 1080, 1920, 1080),
                             display_source(), audio, std::nullopt, std::nullopt, false, clock_);

    EXPECT_FALSE(std::filesystem::exists(dir_ / "rec.zoom.json"));
    // The field order here isn't alphabetical, unlike in the record info and player properties
    // below. Of the three events only the press gains a render position, and the blank window
    // title has become null.
    EXPECT_EQ(normalised(".cursor.json"), R"({
  "events": [
    {
      "kind": "move",
      "time_ms": 0.0,
      "x": 960,
      "y": 540,
      "cursor_type": "cursor"
    },
    {
      "kind": "down",
      "time_ms": 20.0,
      "button": 1,
      "x": 960,
      "y": 540,
      "cursor_type": "cursor",
      "render_x": 960.0,
      "render_y": 540.0
    },
    {
      "kind": "up",
      "time_ms": 40.0,
      "button": 1,
      "x": 960,
      "y": 540,
      "cursor_type": "cursor"
    }
  ],
  "sample_hz": 60,
  "coord_space": "physical_windows",
  "capture": {
    "x": 0.0,
    "y": 0.0,
    "width": 1920.0,
    "height": 1080.0,
    "output_width": 1920,
    "output_height": 1080
  },
  "capture_source": {
    "sourceTab": "display",
    "source": {
      "type": "display",
      "id": 1
    },
    "windowAppName": null,
    "windowTitle": null,
    "controlledEvidence": null
  }
})");
    // Kept in a variable because its length is used again below as the expected file size. That
    // works since the text holds no folder or modification time that normalised would change.
    const std::string input_events_golden = R"([
  {
    "cursorType": "cursor",
    "mouseEventType": "moved",
    "time": {
      "seconds": 0.0
    },
    "type": "mouse",
    "x": 0.5,
    "y": 0.5
  },
  {
    "cursorType": "cursor",
    "mouseEventType": "down",
    "time": {
      "seconds": 0.02
    },
    "type": "mouse",
    "x": 0.5,
    "y": 0.5
  },
  {
    "cursorType": "cursor",
    "mouseEventType": "up",
    "time": {
      "seconds": 0.04
    },
    "type": "mouse",
    "x": 0.5,
    "y": 0.5
  }
])";
    EXPECT_EQ(normalised(".input-events.json"), input_events_golden);
    // The lines carry the indentation they have one level down, since the text is spliced into the
    // record info as the value of `audio`.
    const std::string audio_manifest = R"({
    "embeddedInMainVideo": true,
    "includeMic": true,
    "includeSystemAudio": false,
    "micDeviceId": "mic-1",
    "oblaroElectronWritesExtractedWavSidecars": true,
    "oblaroFileNames": {
      "microphone": "microphone.wav",
      "microphoneEnhanced": "microphone_enhanced.wav",
      "rawInputEvents": "recording.input-events.json",
      "screen": "recording.mp4",
      "systemAudio": "system_audio.wav",
      "webcam": "webcam.mp4"
    },
    "trackMode": "mixed-into-main",
    "zolmiWritesExtractedWavSidecars": false
  })";
    const std::string record_info_golden = R"({
  "audio": )" + audio_manifest + R"(,
  "duration": 0.05,
  "files": [
    {
      "filename": "rec.mp4",
      "recordingScale": 1.0,
      "recordingSize": {
        "height": 1080.0,
        "width": 1920.0
      },
      "type": "screen",
      "videoDimensions": {
        "height": 1080,
        "width": 1920
      }
    },
    {
      "filename": "rec.input-events.json",
      "type": "mouse"
    }
  ],
  "sourceCursorBakedInVideo": true,
  "zolmiCaptureSource": {
    "controlledEvidence": null,
    "source": {
      "id": 1,
      "type": "display"
    },
    "sourceTab": "display",
    "windowAppName": null,
    "windowTitle": null
  }
})";
    EXPECT_EQ(normalised(".record-info.json"), record_info_golden);
    // The pointer stays put and nothing zooms, so the three frames are identical and one text is
    // spliced in three times. Index 2 is the zoom scale, 1.0 here and 2.0 inside the zoom of the
    // studio test.
    const std::string frame = R"([
      0.0,
      0.0,
      1.0,
      960.0,
      540.0,
      105.0,
      0.0,
      0.0,
      "cursor"
    ])";
    // The final size adds the padding on both sides: 1920 + 2 * 192 = 2304, and 1080 + 2 * 32.4 =
    // 1144.8, written as 1144.0. The click at 20 ms is 1.2 frames and lands on frame 1. The cursor
    // is already baked into the video, and `showCursor` is false; in instant mode `zooms` is
    // empty.
    EXPECT_EQ(normalised(".player-props.json"), R"({
  "backgroundColor": null,
  "backgroundImage": "26-Tahoe-Light-6K-thumb.jpeg",
  "backgroundImageBlur": 0,
  "backgroundMusicTrack": null,
  "backgroundMusicVolume": 0.15,
  "borderRadius": 70,
  "cameraBorderRadius": 24,
  "cameraBottom": 58.0,
  "cameraContentZoom": 1,
  "cameraHeight": 0.0,
  "cameraLayout": "default",
  "cameraLeft": 58.0,
  "cameraPosition": "left-bottom",
  "cameraRight": null,
  "cameraSize": 23,
  "cameraTop": null,
  "cameraWidth": 0.0,
  "cameraZoomEffect": true,
  "clicks": [
    {
      "clickEffect": true,
      "frame": 1
    }
  ],
  "cursorPositions": [
    {
      "cursorType": "cursor",
      "frame": 0,
      "type": "move",
      "x": 960.0,
      "y": 540.0
    }
  ],
  "defaultPlaybackSpeed": 1,
  "defaultZoomInLevel": 2.0,
  "deviceFrame": null,
  "displayScaleFactor": 1.0,
  "duration": 0.05,
  "enhanceMicAudio": false,
  "finalHeight": 1144.0,
  "finalWidth": 2304.0,
  "fps": 60.0,
  "frameCount": 3,
  "frameRate": 60.0,
  "framesData": [
    )" + frame + ",\n    " + frame + ",\n    " + frame + R"(
  ],
  "fullRecordingFramesCount": 3,
  "intervals": [
    {
      "end": 3,
      "playbackSpeed": 1,
      "start": 0
    }
  ],
  "micExtractedFromWebcam": false,
  "microphoneEnhancedFileName": null,
  "microphoneFileName": null,
  "muteMic": false,
  "oblaroCompat": {
    "audioEmbeddedInMainVideo": true,
    "audioTrackMode": "mixed-into-main",
    "cameraFileName": null,
    "oblaroElectronWritesExtractedWavSidecars": true,
    "oblaroInputEventsFileName": "recording.input-events.json",
    "oblaroMediaFiles": {
      "microphone": "microphone.wav",
      "microphoneEnhanced": "microphone_enhanced.wav",
      "rawInputEvents": "recording.input-events.json",
      "screen": "recording.mp4",
      "systemAudio": "system_audio.wav",
      "webcam": "webcam.mp4"
    },
    "oblaroMicrophoneEnhancedFileName": "microphone_enhanced.wav",
    "oblaroMicrophoneExtractedFromWebcam": true,
    "oblaroMicrophoneFileName": "microphone.wav",
    "oblaroScreenFileName": "recording.mp4",
    "oblaroSystemAudioExtractedFromRecording": true,
    "oblaroSystemAudioFileName": "system_audio.wav",
    "oblaroWebcamFileName": "webcam.mp4",
    "renderedCursorDisabledByDefault": true,
    "sourceCursorBakedInVideo": true,
    "webcamRecordInfoType": "webcam",
    "zolmiWritesExtractedWavSidecars": false
  },
  "originalVideoHeight": 1080,
  "originalVideoWidth": 1920,
  "outputFrameRate": 60.0,
  "paddingXInPixels": 192.0,
  "paddingYInPixels": 32.4,
  "recordingDurationInFrames": 3,
  "shadowIntensity": 0.5,
  "showCamera": false,
  "showClickEffect": true,
  "showCursor": false,
  "sourceCursorBakedInVideo": true,
  "systemAudioFileName": null,
  "systemSoundOn": false,
  "useDefaultCursor": false,
  "webcamFileName": null,
  "webmUrl": "<dir>/rec.mp4",
  "xOffset": 0.0,
  "yOffset": 0.0,
  "zoomDurationSec": 0.8,
  "zoomInEffect": false,
  "zoomInFreezeDurationSec": 1.1,
  "zoomOutFreezeDurationSec": 1.3,
  "zooms": []
})");

    // The document: its top level, the recording section and the descriptors.
    const Value doc = document(".oblaro.json");
    // Comparing the full list of keys catches an added section too, which lookups by name would
    // miss.
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"captureSource", "files", "oblaroReference", "playerProps", "projectInfo",
                                              "projectSettings", "recordInfo", "recording", "schema", "source"}));
    EXPECT_EQ(doc["schema"], "zolmi.oblaro-compat.v1");
    EXPECT_EQ(doc["projectInfo"], (Value{{"createdEpochMs", 1'700'000'000'000ULL}, {"directoryPath", dir_.path().string()},
                                         {"name", "rec"}, {"recordingFolderName", "rec"}, {"type", "oblaro-project"},
                                         {"version", "1.0.0"}}));
    const Value& rec = doc["recording"];
    EXPECT_EQ(rec.size(), 39u);
    // The start isn't passed in: it is the clock's time less the duration, 1,700,000,000,000 - 50.
    EXPECT_EQ(rec["recordingStartTime"], 1'699'999'999'950ULL);
    EXPECT_EQ(rec["frameCount"], 3);
    EXPECT_EQ(rec["totalDurationMs"], 50);
    EXPECT_EQ(rec["hasMicrophone"], true);
    EXPECT_EQ(rec["hasWebcam"], false);
    EXPECT_EQ(rec["zolmiCapture"]["output_width"], 1920);
    // The moves come from sampling the pointer once per frame, so one recorded move gives three
    // entries. They are listed before the button events, which means the list isn't in time order:
    // the press on frame 1 follows the move on frame 2. The release at 40 ms is 2.4 frames and
    // gives frame 2.
    EXPECT_EQ(core::json::to_text(rec["inputEvents"]),
              R"([{"cursorEvent":true,"cursorType":"cursor","eventType":"moved","frame":0,"x":960.0,"y":540.0},)"
              R"({"cursorEvent":true,"cursorType":"cursor","eventType":"moved","frame":1,"x":960.0,"y":540.0},)"
              R"({"cursorEvent":true,"cursorType":"cursor","eventType":"moved","frame":2,"x":960.0,"y":540.0},)"
              R"({"button":1,"cursorEvent":true,"cursorType":"cursor","eventType":"down","frame":1,"x":960.0,"y":540.0},)"
              R"({"button":1,"cursorEvent":true,"cursorType":"cursor","eventType":"up","frame":2,"x":960.0,"y":540.0}])");
    EXPECT_EQ(doc["files"]["mainVideo"]["size"], 10);
    // The old zoom file was removed and instant mode writes none, so its descriptor remains with
    // size 0 and no modification time.
    EXPECT_EQ(doc["files"]["zoomSidecar"]["size"], 0);
    EXPECT_TRUE(doc["files"]["zoomSidecar"]["modifiedEpochMs"].is_null());
    EXPECT_EQ(doc["files"]["additionalFiles"], Value::array({doc["files"]["recordInfoFile"]}));
    EXPECT_TRUE(doc["files"]["webcamVideo"].is_null());
    EXPECT_EQ(doc["projectSettings"]["editorSettings"]["finalWidth"], 2304.0);

    // Builds a file descriptor with the indentation it has directly under `files`. The entry in
    // `additionalFiles` is one level deeper, so it is written out in the golden text itself.
    auto descriptor = [](const std::string& name, std::size_t size) {
        return R"({
      "filename": ")" + name + R"(",
      "modifiedEpochMs": 0,
      "path": "<dir>/)" + name + R"(",
      "size": )" + std::to_string(size) + "\n    }";
    };
    auto moved = [](int frame) {
        return R"(      {
        "cursorEvent": true,
        "cursorType": "cursor",
        "eventType": "moved",
        "frame": )" + std::to_string(frame) + R"(,
        "x": 960.0,
        "y": 540.0
      },
)";
    };
    // The last entry of the list takes no comma, hence the flag; the moves need none because
    // button events follow them.
    auto button = [](const char* type, int frame, bool last) {
        return R"(      {
        "button": 1,
        "cursorEvent": true,
        "cursorType": "cursor",
        "eventType": ")" + std::string(type) + R"(",
        "frame": )" + std::to_string(frame) + R"(,
        "x": 960.0,
        "y": 540.0
      })" + (last ? "\n" : ",\n");
    };
    // The sizes are taken from the golden texts compared above, so a change there carries over to
    // this one. The project settings have their own values: `borderRadius` is 35 here and 70 in
    // the player properties. The start, countdown and last-modified times are the same moment, the
    // clock less 50 ms.
    EXPECT_EQ(normalised(".oblaro-project.json"), R"({
  "files": {
    "additionalFiles": [
      {
        "filename": "rec.record-info.json",
        "modifiedEpochMs": 0,
        "path": "<dir>/rec.record-info.json",
        "size": )" + std::to_string(record_info_golden.size()) + R"(
      }
    ],
    "inputEvents": )" + descriptor("rec.input-events.json", input_events_golden.size()) + R"(,
    "mainVideo": )" + descriptor("rec.mp4", 10) + R"(
  },
  "projectInfo": {
    "createdEpochMs": 1700000000000,
    "directoryPath": "<dir>",
    "name": "rec",
    "recordingFolderName": "rec",
    "type": "oblaro-project",
    "version": "1.0.0"
  },
  "projectSettings": {
    "editorSettings": {
      "aspectRatio": "auto",
      "backgroundImage": "26-Tahoe-Light-6K-thumb.jpeg",
      "borderRadius": 35,
      "clickEffects": false,
      "finalHeight": 1144.0,
      "finalWidth": 2304.0,
      "showIntro": false,
      "showOutro": false,
      "zoomInEffect": false
    },
    "lastModifiedEpochMs": 1699999999950
  },
  "recording": {
    "countdownFinishedTime": 1699999999950,
    "cursorTrackVersion": 2,
    "displayScaleFactor": 1.0,
    "duration": 0.05,
    "fileName": "rec.mp4",
    "frameCount": 3,
    "frameRate": 60.0,
    "hasMicrophone": true,
    "hasSystemAudio": false,
    "hasWebcam": false,
    "height": 1080.0,
    "inputEvents": [
)" + moved(0) + moved(1) + moved(2) + button("down", 1, false) + button("up", 2, true) + R"(    ],
    "micExtractedFromWebcam": false,
    "microphoneEnhancedFileName": null,
    "microphoneFileName": null,
    "outputPath": "<dir>/rec.mp4",
    "recordSystemAudio": false,
    "recordingAreaHeight": 1080.0,
    "recordingAreaWidth": 1920.0,
    "recordingFolderName": "rec",
    "recordingStartTime": 1699999999950,
    "screenHeight": 1080.0,
    "screenWidth": 1920.0,
    "systemAudioFileName": null,
    "totalDurationMs": 50,
    "webcamFileName": null,
    "width": 1920.0,
    "xOffset": 0.0,
    "yOffset": 0.0
  }
})");
    const Value project = document(".oblaro-project.json");
    EXPECT_EQ(project["files"]["additionalFiles"], doc["files"]["additionalFiles"]);
    // A missing camera has no key at all in this document, while the larger one writes
    // `webcamVideo` as null.
    EXPECT_FALSE(project["files"].contains("webcamVideo"));
    EXPECT_FALSE(project["files"].contains("microphoneAudio"));
    EXPECT_EQ(project["recording"].size(), 29u);
    EXPECT_EQ(project["projectSettings"]["lastModifiedEpochMs"], rec["recordingStartTime"]);
}

// A window capture of 5 s in studio mode, scaled 1.5 into the video, with a
// camera file: the zoom file, the scale and the webcam entries.
TEST_F(SidecarWriter, WindowCaptureStudioWithZoomAndCamera) {
    // Written before the side files, because the descriptor checked below expects this file's size
    // of 4 bytes.
    const auto camera = dir_ / "rec.camera.webm";
    std::ofstream(camera) << "webm";
    CursorTrack track;
    track.events = {CursorEvent::move(0, 740, 410), CursorEvent::down(2000, 1, 740, 410), CursorEvent::up(2050, 1, 740, 410)};
    recording::CaptureSourceMetadataDto source;
    source.source_tab = recording::RecordingSourceTab::Window;
    source.source = recording::CaptureSourceDto{recording::CaptureSourceDto::Window{3}};
    source.window_app_name = "notepad.exe";
    recording::WebcamCaptureDto webcam;
    webcam.enabled = true;
    webcam.layout = recording::WebcamLayoutDto::Left;
    // The click at 2.0 s opens the zoom 0.8 s earlier and closes it 2.1 s later, at 1.2 and 4.1 s.
    // The latest possible end is the duration less 0.8 s, here 4.2 s, so nothing is cut.
    write_recording_sidecars(recording_, track, 5000, CaptureViewport::area(100, 50, 1280, 720, 1920, 1080), source,
                             recording::AudioOptionsDto{}, webcam, camera, true, clock_);

    // (740 - 100) * 1.5 = 960, (410 - 50) * 1.5 = 540.
    EXPECT_EQ(normalised(".zoom.json"), R"([
  {
    "start_s": 1.2,
    "end_s": 4.1,
    "amount": 2.0,
    "ramp_s": 0.8,
    "mode": {
      "kind": "auto"
    },
    "focalCurve": [
      {
        "time_s": 1.2,
        "x": 960.0,
        "y": 540.0
      },
      {
        "time_s": 4.1,
        "x": 960.0,
        "y": 540.0
      }
    ]
  }
])");
    const Value doc = document(".oblaro.json");
    const Value& rec = doc["recording"];
    // The scale is 1920 / 1280 = 1.5, and the offsets are the capture's origin in video pixels:
    // 100 * 1.5 = 150 and 50 * 1.5 = 75.
    EXPECT_EQ(rec["displayScaleFactor"], 1.5);
    EXPECT_EQ(rec["xOffset"], 150.0);
    EXPECT_EQ(rec["yOffset"], 75.0);
    EXPECT_EQ(rec["recordingAreaWidth"], 1920.0);
    EXPECT_EQ(rec["webcamFileName"], "rec.camera.webm");
    EXPECT_EQ(rec["camera"]["trackMode"], "separate");
    EXPECT_EQ(rec["camera"]["layout"], "left");
    EXPECT_EQ(rec["zoomSegments"][0]["start_s"], 1.2);
    // The camera is added after the video and the input events, so its index is 2.
    EXPECT_EQ(doc["recordInfo"]["files"].size(), 3u);
    EXPECT_EQ(doc["recordInfo"]["files"][2]["zolmiType"], "camera");
    EXPECT_EQ(doc["files"]["webcamVideo"]["size"], 4);
    const Value& props = doc["playerProps"];
    EXPECT_EQ(props["showCamera"], true);
    EXPECT_EQ(props["cameraWidth"], 530.0);
    EXPECT_EQ(props["zoomInEffect"], true);
    // In 1.2 .. 4.1 s: frames 72 .. 246, the click at frame 120.
    const Value& zoom = props["zooms"][0];
    EXPECT_EQ(zoom["zoomInStartFrame"], 72);
    EXPECT_EQ(zoom["zoomOutStartFrame"], 246);
    EXPECT_EQ(zoom["clickFrame"], 120);
    // The click lies at (960, 540), the centre of the 1920 by 1080 video, and both the anchor and
    // the first position are 0 there.
    EXPECT_EQ(zoom["clickAnchorX"], 0.0);
    // The sum is 223: frames 72 to 294, both included, where 294 is the zoom-out start plus the 48
    // frames of a 0.8 s ramp. The recording's last frame, 299, would be the limit if it came
    // sooner.
    EXPECT_EQ(zoom["scales"].size(), 48u + 174u + 1u - 48u + 48u);  // 72 .. min(246 + 48, 299)
    EXPECT_EQ(zoom["scales"][0], (Value{{"frame", 72}, {"koeff", 0.0}, {"scale", 1.0}}));
    // The frame looked at next, 150, is past the ramp in, which ends at 72 + 48 = 120, and before
    // the ramp out at 246.
    EXPECT_EQ(zoom["position"][0], (Value{{"actualX", 0.0}, {"actualY", 0.0}, {"frame", 120}}));
    // Mid-segment the view is zoomed to 2.0 around the curve's point.
    EXPECT_EQ(props["framesData"][150][2], 2.0);
    EXPECT_EQ(doc["projectSettings"]["editorSettings"]["zoomInEffect"], true);
}

// Two edge cases share one call: a recording without duration, and a cursor file that can't be
// created because a folder has its name. The files checked below must appear all the same.
TEST_F(SidecarWriter, ZeroDurationAndUnwritableFiles) {
    CursorTrack track;
    track.events = {CursorEvent::down(10, 1, 5, 5)};
    // A folder where the cursor file should go: that write fails, the others go on.
    std::filesystem::create_directory(dir_ / "rec.cursor.json");
    write_recording_sidecars(recording_, track, 0, std::nullopt, std::nullopt, recording::AudioOptionsDto{}, std::nullopt,
                             std::nullopt, true, clock_);
    // Studio mode writes an empty list when there is nothing to zoom, where instant mode leaves no
    // zoom file.
    EXPECT_EQ(read_text(dir_ / "rec.zoom.json"), "[]");
    EXPECT_TRUE(std::filesystem::exists(dir_ / "rec.input-events.json"));
    const Value doc = document(".oblaro.json");
    EXPECT_EQ(doc["recording"]["frameCount"], 0);
    // Moves are sampled per frame, so zero frames give none, and the press is left out as well.
    EXPECT_EQ(doc["recording"]["inputEvents"], Value::array());
    EXPECT_EQ(doc["recording"]["duration"], 0.0);
    EXPECT_TRUE(doc["recording"]["zolmiCapture"].is_null());
    // No render position without a frame (the folder in its place stays).
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "rec.cursor.json"));
    // Calls the enriching step directly, since the cursor file couldn't be written. With a
    // duration of 0 the press has no frame to take a position from, so both values stay absent.
    // With 1 ms, which is 0.06 of a frame, one frame exists and the press at 10 ms is held to it.
    const CursorTrack enriched = enrich_cursor_track(track, 0, std::nullopt, std::nullopt);
    ASSERT_EQ(enriched.events.size(), 1u);
    EXPECT_FALSE(enriched.events[0].render_x);
    EXPECT_FALSE(enriched.events[0].render_y);
    // One frame is enough for one.
    EXPECT_TRUE(enrich_cursor_track(track, 1, std::nullopt, std::nullopt).events[0].render_x);

    // A recording path without a parent folder writes nothing.
    write_recording_sidecars("orphan.mp4", track, 10, std::nullopt, std::nullopt, recording::AudioOptionsDto{},
                             std::nullopt, std::nullopt, false, clock_);
    // The path is relative, so a stray file would land in the working directory.
    EXPECT_FALSE(std::filesystem::exists("orphan.cursor.json"));
}

// From a person's input to the files: a scripted timeline, the tracker
// thread on a replaced clock, then the side files of the stopped recording.
TEST(TrackerToFiles, ScriptedInputEndsInTheCursorInputEventsAndZoomFiles) {
    namespace desk = platform::desktop;
    using namespace std::chrono_literals;
    // The script, the recording clock and the tracker all use this one stepped clock. That is what
    // lets a click scripted at 1600 ms come out as exactly 1600.0 in the cursor file.
    test::SteppedClock clock;
    desk::Desktop desktop;
    desktop.script_input(desk::InputTimeline()
                             .move(0ms, {400, 300})
                             .click(1600ms)
                             .chord(2000ms, {desk::kVkLeftShift}, 32ms)
                             .steps(),
                         clock.time());
    auto recording_clock = std::make_shared<recording::RecordingClock>(clock.time());
    auto tracker = start_cursor_tracker(recording_clock, desktop, clock);
    ASSERT_TRUE(tracker);
    // 250 passes in 4 s are 16 ms each, so the scripted times of 1600, 2000 and 2032 ms fall
    // exactly on a pass.
    clock.run_passes(250);  // 4 s
    clock.settle();
    // Stopping takes the tracker over and hands back its track, which then moves on into the
    // writer.
    CursorTrack track = stop_cursor_tracker(std::move(*tracker));

    test::TempDir dir;
    const auto video = dir / "take.mp4";
    std::ofstream(video) << "v";
    // No clock is passed here, so the times of day aren't fixed and the checks below leave them
    // alone.
    write_recording_sidecars(video, std::move(track), 4000, CaptureViewport::area(0, 0, 800, 600, 800, 600),
                             std::nullopt, recording::AudioOptionsDto{}, std::nullopt, std::nullopt, true);

    const Value cursor = CHECKED_VALUE(core::json::parse(read_text(dir / "take.cursor.json")));
    std::vector<std::string> kinds;
    for (const auto& e : cursor["events"]) kinds.push_back(e["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"move", "down", "up", "key_down", "key_up"}));
    EXPECT_EQ(cursor["events"][1]["time_ms"], 1600.0);
    EXPECT_EQ(cursor["events"][1]["render_x"], 400.0);
    EXPECT_EQ(cursor["events"][3]["key_code"], 56);
    const Value input = CHECKED_VALUE(core::json::parse(read_text(dir / "take.input-events.json")));
    ASSERT_EQ(input.size(), 5u);
    EXPECT_EQ(input[1]["mouseEventType"], "down");
    EXPECT_EQ(input[3]["type"], "keyboard");
    // One click at 1.6 s of a 4 s recording: 0.8 .. 3.2 s (cut at 4 - 0.8).
    EXPECT_EQ(read_text(dir / "take.zoom.json").find(R"("start_s": 0.8,)") != std::string::npos, true);
    const Value zoom = CHECKED_VALUE(core::json::parse(read_text(dir / "take.zoom.json")));
    ASSERT_EQ(zoom.size(), 1u);
    // Uncut, the window would end at 1.6 + 2.1 = 3.7 s.
    EXPECT_EQ(zoom[0]["end_s"], 3.2);
    EXPECT_EQ(zoom[0]["focalCurve"][0], (Value{{"time_s", 0.8}, {"x", 400.0}, {"y", 300.0}}));
}

// A press is drawn at the last move up to the start of its frame, scaled like other positions,
// here by 0.5. The press at 45 ms is 2.7 frames and so belongs to frame 3, which lets the move at
// 40 ms count: 200 * 0.5 = 100. The press at 5 ms has no move before it and uses its own position,
// 30 * 0.5 = 15.
TEST(RenderPositions, LastMoveBeforeTheClicksFrameOrItsOwnPosition) {
    CursorTrack track;
    CursorEvent kept = CursorEvent::down(100, 1, 0, 0);
    // A complete pair is kept as it is, without scaling, so (1, 2) must come back unchanged.
    kept.render_x = 1;
    kept.render_y = 2;
    CursorEvent half = CursorEvent::down(100, 1, 0, 0);
    half.render_x = 7;
    track.events = {CursorEvent::down(5, 2, 30, 30),   // before the first move: its own position
                    CursorEvent::move(10, 100, 100), CursorEvent::move(40, 200, 200),
                    CursorEvent::down(45, 1, 300, 300),  // frame 3 starts at 50 ms: the move at 40 ms
                    kept, half, CursorEvent::down(9'999, 1, 0, 0)};
    const CursorTrack out = enrich_cursor_track(track, 1000, CaptureViewport::area(0, 0, 100, 100, 50, 50), std::nullopt);
    // Reads both optional values without a check, so it is used for the presses alone and not for
    // the moves at index 1 and 2.
    auto render = [&](std::size_t i) { return std::pair(*out.events[i].render_x, *out.events[i].render_y); };
    EXPECT_EQ(render(0), std::pair(15.0, 15.0));
    EXPECT_EQ(render(3), std::pair(100.0, 100.0));
    EXPECT_EQ(render(4), std::pair(1.0, 2.0));
    EXPECT_EQ(render(5), std::pair(100.0, 100.0));  // one value alone: both recomputed
    EXPECT_EQ(render(6), std::pair(100.0, 100.0));  // after the last frame: the last frame
}

TEST(ProbeRecordingDuration, MeasuresARealFileAndRefusesOthers) {
    test::TempDir dir;
    const auto video = dir / "clip.mp4";
    core::ProcessCommand command;
    // Needs an `ffmpeg` with libx264 on the machine; without it the test stops at the assertion on
    // the process result.
    command.program = "ffmpeg";
    // With `empty_moov` the file's header describes no samples; these are described in the
    // fragments that follow, so this is a harder case than a plain MP4.
    command.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:duration=1.5",
                    "-c:v", "libx264", "-movflags", "frag_keyframe+empty_moov", video.string()};
    auto made = core::run_process(command);
    ASSERT_TRUE(made && made->status.success());
    auto ms = probe_recording_duration(video);
    ASSERT_TRUE(ms);
    // The source is 45 frames of about 33.3 ms, so the tolerance is a little more than one frame.
    EXPECT_NEAR(static_cast<double>(*ms), 1500.0, 40.0);
    std::ofstream(dir / "junk.mp4") << "not a video";
    EXPECT_FALSE(probe_recording_duration(dir / "junk.mp4"));
    EXPECT_FALSE(probe_recording_duration(dir / "missing.mp4"));
}

// Only our own MP4 is measured: a playlist saved under the recording's name
// opens nothing it names, and a link at the name is not followed.
TEST(ProbeRecordingDuration, OpensOnlyOurOwnMp4) {
    test::TempDir dir;
    zolmi::test::OutsidePlaylist playlist(dir / "recordings" / "clip.mp4", dir / "elsewhere");
    ASSERT_TRUE(playlist.ok()) << playlist.failure();
    EXPECT_FALSE(probe_recording_duration(dir / "recordings" / "clip.mp4"));
    // An absent duration alone wouldn't prove this, because a file could be opened first and
    // refused afterwards; the opening is therefore checked by itself.
    EXPECT_FALSE(playlist.outside_opened());

    // The link has an `.mp4` name inside the recordings folder but leads to the outside file,
    // which must again stay unopened.
    std::filesystem::create_symlink(playlist.outside(), dir / "recordings" / "linked.mp4");
    EXPECT_FALSE(probe_recording_duration(dir / "recordings" / "linked.mp4"));
    EXPECT_FALSE(playlist.outside_opened());
}

}  // namespace
}  // namespace zolmi::projects
