#include "commands/object_readers.hpp"

namespace zolmi::commands {

core::Result<recording::WebcamSizeDto> read_webcam_size_arg(const fw::Invoke& call, std::string_view key) {
    return read_arg(call, key, recording::enumeration<recording::WebcamSizeDto>().kind());
}

core::Result<recording::WebcamShapeDto> read_webcam_shape_arg(const fw::Invoke& call, std::string_view key) {
    return read_arg(call, key, recording::enumeration<recording::WebcamShapeDto>().kind());
}

core::Result<recording::WebcamLayoutDto> read_webcam_layout_arg(const fw::Invoke& call, std::string_view key) {
    return read_arg(call, key, recording::enumeration<recording::WebcamLayoutDto>().kind());
}

core::Result<recording::AreaSelectPurposeDto> read_area_select_purpose_arg(const fw::Invoke& call,
                                                                           std::string_view key) {
    return read_arg(call, key, recording::enumeration<recording::AreaSelectPurposeDto>().kind());
}

core::Result<recording::SourceHighlightRectDto> read_rect_arg(const fw::Invoke& call, std::string_view key) {
    return read_arg(call, key, recording::source_highlight_rect_record().kind());
}

core::Result<recording::RecordingSettingsDto> read_recording_settings_arg(const fw::Invoke& call,
                                                                          std::string_view key) {
    return read_arg(call, key, recording::recording_settings_record().kind());
}

core::Result<recording::CaptureSourceDto> read_capture_source_arg(const fw::Invoke& call, std::string_view key) {
    return read_arg(call, key, recording::capture_source_kind());
}

}  // namespace zolmi::commands
