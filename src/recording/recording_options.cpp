/*
 * Maps the option structs to and from JSON through one table per struct, each pairing a key with a
 * member and the kind that reads and writes its value. The settings table nests the audio, video
 * and webcam tables, so a change to one of those changes the settings format too. The to_json
 * overloads and parse_recording_settings_value go through these tables, which keeps the keys and
 * spellings of both directions together.
 */
#include "recording/recording_options.hpp"

#include <fmt/format.h>

namespace zolmi::recording {

namespace json = core::json;

// An absent boolean keeps the member's initialiser, so an empty object gives system audio and
// microphone on and noise reduction off. The static is built on the first call and shared by
// reference after that.
const json::Record<AudioOptionsDto>& audio_options_record() {
    static const auto record =
        json::Record<AudioOptionsDto>("AudioOptionsDto")
            .field("includeSystemAudio", &AudioOptionsDto::include_system_audio, json::boolean())
            .field("includeMic", &AudioOptionsDto::include_mic, json::boolean())
            .field("micDeviceId", &AudioOptionsDto::mic_device_id, json::text(), json::required_in_array_form)
            .field("reduceNoise", &AudioOptionsDto::reduce_noise, json::boolean());
    return record;
}

// windowCapture may be absent and then stays Window. The height has no default of its own here:
// the 720 belongs to the video member of RecordingSettingsDto.
const json::Record<VideoOptionsDto>& video_options_record() {
    static const auto record =
        json::Record<VideoOptionsDto>("VideoOptionsDto")
            .field("maxHeight", &VideoOptionsDto::max_height, json::integer_u32(), json::required_in_array_form)
            .field("windowCapture", &VideoOptionsDto::window_capture, enumeration<WindowCaptureModeDto>().kind());
    return record;
}

// A webcam object must bring enabled and layout, so {"enabled":true} is refused although layout
// has an initialiser. shape, size and deviceId may be absent and then stay Square, Medium and
// none.
const json::Record<WebcamCaptureDto>& webcam_capture_record() {
    static const auto record =
        json::Record<WebcamCaptureDto>("WebcamCaptureDto")
            .field("enabled", &WebcamCaptureDto::enabled, json::boolean(), json::required)
            .field("layout", &WebcamCaptureDto::layout, enumeration<WebcamLayoutDto>().kind(), json::required)
            .field("shape", &WebcamCaptureDto::shape, enumeration<WebcamShapeDto>().kind())
            .field("size", &WebcamCaptureDto::size, enumeration<WebcamSizeDto>().kind())
            .field("deviceId", &WebcamCaptureDto::device_id, json::text());
    return record;
}

// The first call also builds the three nested tables, whose kind() is taken inside this
// initialiser. None of them may refer back to this table, since re-entering a static's
// initialisation is undefined behaviour.
const json::Record<RecordingSettingsDto>& recording_settings_record() {
    // An absent "video" takes the member's default (720); a present one is
    // read by its own table, where an absent maxHeight means no bound.
    static const auto record =
        json::Record<RecordingSettingsDto>("RecordingSettingsDto")
            .field("sourceTab", &RecordingSettingsDto::source_tab, enumeration<RecordingSourceTab>().kind())
            .field("source", &RecordingSettingsDto::source, capture_source_kind(), json::required_in_array_form)
            .field("windowAppName", &RecordingSettingsDto::window_app_name, json::text(),
                   json::required_in_array_form)
            .field("windowTitle", &RecordingSettingsDto::window_title, json::text(), json::required_in_array_form)
            .field("audio", &RecordingSettingsDto::audio, audio_options_record().kind())
            .field("video", &RecordingSettingsDto::video, video_options_record().kind())
            .field("webcam", &RecordingSettingsDto::webcam, webcam_capture_record().kind())
            .field("recordingMode", &RecordingSettingsDto::recording_mode, enumeration<RecordingMode>().kind())
            .field("countdownSeconds", &RecordingSettingsDto::countdown_seconds, json::integer_u32())
            .field("shareScope", &RecordingSettingsDto::share_scope, enumeration<ShareScopeDto>().kind())
            .field("shareDomains", &RecordingSettingsDto::share_domains, json::array_of(json::text()));
    return record;
}

const json::Record<RecordingIntentDto>& recording_intent_record() {
    static const auto record =
        json::Record<RecordingIntentDto>("RecordingIntentDto")
            .field("title", &RecordingIntentDto::title, json::text())
            .field("description", &RecordingIntentDto::description, json::text())
            .field("shareScope", &RecordingIntentDto::share_scope, enumeration<ShareScopeDto>().kind())
            .field("shareDomains", &RecordingIntentDto::share_domains, json::array_of(json::text()));
    return record;
}

// All four numbers are required, so a rectangle lacking one is refused instead of silently taking
// the member's 0.
const json::Record<SourceHighlightRectDto>& source_highlight_rect_record() {
    static const auto record = json::Record<SourceHighlightRectDto>("SourceHighlightRectDto")
                                   .field("x", &SourceHighlightRectDto::x, json::number(), json::required)
                                   .field("y", &SourceHighlightRectDto::y, json::number(), json::required)
                                   .field("width", &SourceHighlightRectDto::width, json::number(), json::required)
                                   .field("height", &SourceHighlightRectDto::height, json::number(), json::required);
    return record;
}

json::OrderedValue to_json(const AudioOptionsDto& audio) { return audio_options_record().write(audio); }
json::OrderedValue to_json(const VideoOptionsDto& video) { return video_options_record().write(video); }
json::OrderedValue to_json(const WebcamCaptureDto& webcam) { return webcam_capture_record().write(webcam); }
json::OrderedValue to_json(const RecordingSettingsDto& settings) {
    return recording_settings_record().write(settings);
}
json::OrderedValue to_json(const RecordingIntentDto& intent) { return recording_intent_record().write(intent); }
json::OrderedValue to_json(const SourceHighlightRectDto& rect) { return source_highlight_rect_record().write(rect); }

core::Result<RecordingSettingsDto> parse_recording_settings_value(const json::Value& value) {
    return recording_settings_record().decode(value);
}

// Uses the same enumeration kind as the webcam table's layout field, so the spelling matches the
// one inside a settings value.
json::OrderedValue webcam_layout_to_json(WebcamLayoutDto layout) {
    return enumeration<WebcamLayoutDto>().kind().write(layout);
}

namespace {

// A float as the log forms write it: always with a fraction part.
std::string debug_number(double value) {
    std::string text = fmt::format("{}", value);
    // A whole number can come out of fmt without a point, 640 as "640", and then becomes "640.0";
    // 0.5 and 1e+20 already hold a searched character. The n catches nan and inf, which would
    // otherwise turn into "nan.0" and "inf.0".
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string display_text(const SourceHighlightRectDto& rect) {
    // Doubled braces are fmt's escape for literal ones.
    return fmt::format("SourceHighlightRectDto {{ x: {}, y: {}, width: {}, height: {} }}", debug_number(rect.x),
                       debug_number(rect.y), debug_number(rect.width), debug_number(rect.height));
}

}  // namespace zolmi::recording
