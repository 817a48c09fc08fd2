#pragma once

// Readers of the program's own objects used as command arguments. Each takes
// the member under the command's key and builds the object by that object's
// own JSON rules, or fails with "invalid args `{key}` for command `{cmd}`:
// {reason}". None of these arguments is optional, so null is read as the
// object and fails as a value of the wrong type. Optional object arguments
// use `read_optional_arg` with the same kind.

#include <initializer_list>
#include <optional>
#include <string_view>

#include "commands/arguments.hpp"
#include "core/record_decoder.hpp"
#include "recording/capture_source.hpp"
#include "recording/recording_enums.hpp"
#include "recording/recording_options.hpp"

namespace zolmi::commands {

// "small", "medium", "large" (exact spelling).
core::Result<recording::WebcamSizeDto> read_webcam_size_arg(const fw::Invoke& call, std::string_view key);
// "square", "pill", "circle".
core::Result<recording::WebcamShapeDto> read_webcam_shape_arg(const fw::Invoke& call, std::string_view key);
// "bubble", "left", "right", "top", "bottom".
core::Result<recording::WebcamLayoutDto> read_webcam_layout_arg(const fw::Invoke& call, std::string_view key);
// "video", "screenshot".
core::Result<recording::AreaSelectPurposeDto> read_area_select_purpose_arg(const fw::Invoke& call,
                                                                           std::string_view key);
// An object with the numbers x, y, width and height, all required, each
// finite and within -32767..32767.
core::Result<recording::SourceHighlightRectDto> read_rect_arg(const fw::Invoke& call, std::string_view key);
// The same, optional (absent or null: none).
core::Result<std::optional<recording::SourceHighlightRectDto>> read_optional_rect_arg(const fw::Invoke& call,
                                                                                      std::string_view key);
// An object of the eleven settings members, each with its default when absent.
core::Result<recording::RecordingSettingsDto> read_recording_settings_arg(const fw::Invoke& call,
                                                                          std::string_view key);
// An object tagged by its member "type": display, window, area or camera; an
// area's numbers as a rectangle's.
core::Result<recording::CaptureSourceDto> read_capture_source_arg(const fw::Invoke& call, std::string_view key);
// The same, optional (absent or null: none).
core::Result<std::optional<recording::CaptureSourceDto>> read_optional_capture_source_arg(const fw::Invoke& call,
                                                                                          std::string_view key);
// Refuses the argument `key` unless every value is finite and within
// -32767..32767: every screen position or size from the front end passes here
// before it becomes an integer.
core::Status check_coordinates(const fw::Invoke& call, std::string_view key, std::initializer_list<double> values);

}  // namespace zolmi::commands
