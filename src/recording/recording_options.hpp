#pragma once

// The options of a recording as the front end, the settings store and the
// editor files carry them: the recorder panel's settings with their audio,
// video and webcam groups, the sharing intent of a new recording and the
// rectangle of the source highlight and the area selection.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

nlohmann::ordered_json to_json(const AudioOptionsDto& audio);
nlohmann::ordered_json to_json(const VideoOptionsDto& video);
nlohmann::ordered_json to_json(const WebcamCaptureDto& webcam);
nlohmann::ordered_json to_json(const RecordingSettingsDto& settings);
nlohmann::ordered_json to_json(const RecordingIntentDto& intent);
nlohmann::ordered_json to_json(const SourceHighlightRectDto& rect);

// The enumeration's spelling as a JSON string.
nlohmann::ordered_json webcam_layout_to_json(WebcamLayoutDto layout);

// The log-line form: "SourceHighlightRectDto { x: 10.0, y: 20.0, width: 640.0, height: 480.0 }".
std::string display_text(const SourceHighlightRectDto& rect);

}  // namespace zolmi::recording
