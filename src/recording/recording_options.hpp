#pragma once

// The options of a recording as the front end, the settings store and the
// editor files carry them: the recorder panel's settings with their audio,
// video and webcam groups, the sharing intent of a new recording and the
// rectangle of the source highlight and the area selection.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record_decoder.hpp"
#include "recording/capture_source.hpp"
#include "recording/recording_enums.hpp"

namespace zolmi::recording {

struct AudioOptionsDto {
    bool include_system_audio = true;
    bool include_mic = true;
    std::optional<std::string> mic_device_id;
    bool reduce_noise = false;

    bool operator==(const AudioOptionsDto&) const = default;
};

struct VideoOptionsDto {
    std::optional<std::uint32_t> max_height;  // no bound when absent
    WindowCaptureModeDto window_capture = WindowCaptureModeDto::Window;

    bool operator==(const VideoOptionsDto&) const = default;
};

struct WebcamCaptureDto {
    bool enabled = false;
    WebcamLayoutDto layout = WebcamLayoutDto::Bubble;
    WebcamShapeDto shape = WebcamShapeDto::Square;
    WebcamSizeDto size = WebcamSizeDto::Medium;
    std::optional<std::string> device_id;

    bool operator==(const WebcamCaptureDto&) const = default;
};

struct RecordingSettingsDto {
    RecordingSourceTab source_tab = RecordingSourceTab::Display;
    std::optional<CaptureSourceDto> source;
    std::optional<std::string> window_app_name;
    std::optional<std::string> window_title;
    AudioOptionsDto audio;
    // A settings value without "video" reads as 720; an empty "video" object as no bound.
    VideoOptionsDto video{720, WindowCaptureModeDto::Window};
    WebcamCaptureDto webcam;
    RecordingMode recording_mode = RecordingMode::Instant;
    std::uint32_t countdown_seconds = 3;
    ShareScopeDto share_scope = ShareScopeDto::Public;
    std::vector<std::string> share_domains;

    bool operator==(const RecordingSettingsDto&) const = default;
};

struct RecordingIntentDto {
    std::optional<std::string> title;
    std::optional<std::string> description;
    ShareScopeDto share_scope = ShareScopeDto::Public;
    std::vector<std::string> share_domains;

    bool operator==(const RecordingIntentDto&) const = default;
};

struct SourceHighlightRectDto {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const SourceHighlightRectDto&) const = default;
};

// The tables of these objects: one reader and writer each, used for command
// arguments, the settings store, event payloads and the editor files alike.
const core::json::Record<AudioOptionsDto>& audio_options_record();
const core::json::Record<VideoOptionsDto>& video_options_record();
const core::json::Record<WebcamCaptureDto>& webcam_capture_record();
const core::json::Record<RecordingSettingsDto>& recording_settings_record();
const core::json::Record<RecordingIntentDto>& recording_intent_record();
const core::json::Record<SourceHighlightRectDto>& source_highlight_rect_record();

// Keys in declaration order, every key written (null for absent values).
core::json::OrderedValue to_json(const AudioOptionsDto& audio);
core::json::OrderedValue to_json(const VideoOptionsDto& video);
core::json::OrderedValue to_json(const WebcamCaptureDto& webcam);
core::json::OrderedValue to_json(const RecordingSettingsDto& settings);
core::json::OrderedValue to_json(const RecordingIntentDto& intent);
core::json::OrderedValue to_json(const SourceHighlightRectDto& rect);

// The value kept under the settings key "recording_settings": all 11 keys.
inline core::json::OrderedValue recording_settings_to_json(const RecordingSettingsDto& settings) {
    return to_json(settings);
}

// The stored "recording_settings" value (or any settings value) read with
// the defaults of absent keys.
core::Result<RecordingSettingsDto> parse_recording_settings_value(const core::json::Value& value);

// The enumeration's spelling as a JSON string.
core::json::OrderedValue webcam_layout_to_json(WebcamLayoutDto layout);

// The log-line form: "SourceHighlightRectDto { x: 10.0, y: 20.0, width: 640.0, height: 480.0 }".
std::string display_text(const SourceHighlightRectDto& rect);

}  // namespace zolmi::recording
