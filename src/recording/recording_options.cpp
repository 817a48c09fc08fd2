#include "recording/recording_options.hpp"

#include <fmt/format.h>

#include "recording/json_out.hpp"

namespace zolmi::recording {

using json_out::Json;

Json to_json(const AudioOptionsDto& audio) {
    Json out = Json::object();
    out["includeSystemAudio"] = audio.include_system_audio;
    out["includeMic"] = audio.include_mic;
    out["micDeviceId"] = json_out::optional_text(audio.mic_device_id);
    out["reduceNoise"] = audio.reduce_noise;
    return out;
}

Json to_json(const VideoOptionsDto& video) {
    Json out = Json::object();
    out["maxHeight"] = json_out::optional(video.max_height, [](std::uint32_t h) { return Json(h); });
    out["windowCapture"] = json_out::enumeration(video.window_capture);
    return out;
}

Json to_json(const WebcamCaptureDto& webcam) {
    Json out = Json::object();
    out["enabled"] = webcam.enabled;
    out["layout"] = json_out::enumeration(webcam.layout);
    out["shape"] = json_out::enumeration(webcam.shape);
    out["size"] = json_out::enumeration(webcam.size);
    out["deviceId"] = json_out::optional_text(webcam.device_id);
    return out;
}

Json to_json(const RecordingSettingsDto& settings) {
    Json out = Json::object();
    out["sourceTab"] = json_out::enumeration(settings.source_tab);
    out["source"] = json_out::optional(settings.source, [](const auto& s) { return to_json(s); });
    out["windowAppName"] = json_out::optional_text(settings.window_app_name);
    out["windowTitle"] = json_out::optional_text(settings.window_title);
    out["audio"] = to_json(settings.audio);
    out["video"] = to_json(settings.video);
    out["webcam"] = to_json(settings.webcam);
    out["recordingMode"] = json_out::enumeration(settings.recording_mode);
    out["countdownSeconds"] = settings.countdown_seconds;
    out["shareScope"] = json_out::enumeration(settings.share_scope);
    out["shareDomains"] = json_out::texts(settings.share_domains);
    return out;
}

Json to_json(const RecordingIntentDto& intent) {
    Json out = Json::object();
    out["title"] = json_out::optional_text(intent.title);
    out["description"] = json_out::optional_text(intent.description);
    out["shareScope"] = json_out::enumeration(intent.share_scope);
    out["shareDomains"] = json_out::texts(intent.share_domains);
    return out;
}

Json to_json(const SourceHighlightRectDto& rect) {
    Json out = Json::object();
    out["x"] = json_out::f64(rect.x);
    out["y"] = json_out::f64(rect.y);
    out["width"] = json_out::f64(rect.width);
    out["height"] = json_out::f64(rect.height);
    return out;
}

Json webcam_layout_to_json(WebcamLayoutDto layout) { return json_out::enumeration(layout); }

namespace {

// A float as the log forms write it: always with a fraction part.
std::string debug_number(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string display_text(const SourceHighlightRectDto& rect) {
    return fmt::format("SourceHighlightRectDto {{ x: {}, y: {}, width: {}, height: {} }}", debug_number(rect.x),
                       debug_number(rect.y), debug_number(rect.width), debug_number(rect.height));
}

}  // namespace zolmi::recording
