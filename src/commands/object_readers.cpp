/*
 * Builds the recording types from command arguments by giving the shared argument readers the kind
 * that describes each type's JSON. Rectangles and capture sources then go through a second step
 * that bounds their coordinates, so a well-formed object can still be refused. Failures are
 * returned, not answered: the calling handler rejects the call with them.
 */
#include "commands/object_readers.hpp"

#include <cmath>

namespace zolmi::commands {

// The enumeration supplies the accepted spellings, so the four enum readers differ only in the
// type they name.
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

namespace {

// Beyond this no screen coordinate is meaningful, and window sizes made from
// larger numbers overflow.
constexpr double kRectLimit = 32767;

// The bound applies to each number by itself, not to sums: x = 30000 with width = 30000 passes,
// though the right edge is then 60000.
core::Status check_rect_bounds(const fw::Invoke& call, std::string_view key,
                               const recording::SourceHighlightRectDto& rect) {
    return check_coordinates(call, key, {rect.x, rect.y, rect.width, rect.height});
}

core::Status check_source_bounds(const fw::Invoke& call, std::string_view key,
                                 const recording::CaptureSourceDto& source) {
    // Only an area's numbers are bounded; for another kind get_if gives null and the source passes
    // as it was read.
    if (const auto* area = std::get_if<recording::CaptureSourceDto::Area>(&source.kind)) {
        return check_coordinates(call, key, {area->x, area->y, area->width, area->height});
    }
    return {};
}

}  // namespace

core::Status check_coordinates(const fw::Invoke& call, std::string_view key, std::initializer_list<double> values) {
    for (double value : values) {
        // NaN needs the isfinite test, since both comparisons are false for it. The limits
        // themselves pass: 32767 is accepted, 32767.5 refused. The first bad value ends the loop,
        // and an empty list passes.
        if (!std::isfinite(value) || value < -kRectLimit || value > kRectLimit) {
            return core::fail(invalid_args(key, call.command(), "rectangle values must be finite and within \u00b132767"));
        }
    }
    return {};
}

core::Result<recording::SourceHighlightRectDto> read_rect_arg(const fw::Invoke& call, std::string_view key) {
    auto rect = read_arg(call, key, recording::source_highlight_rect_record().kind());
    if (!rect) return rect;
    if (auto bounded = check_rect_bounds(call, key, *rect); !bounded) return core::fail(std::move(bounded.error()));
    return rect;
}

core::Result<std::optional<recording::SourceHighlightRectDto>> read_optional_rect_arg(const fw::Invoke& call,
                                                                                      std::string_view key) {
    auto rect = read_optional_arg(call, key, recording::source_highlight_rect_record().kind());
    // A failed read and an absent rectangle both return here unchanged, the first as an error, the
    // second as a success holding an empty optional. After this line the double dereference is
    // valid.
    if (!rect || !*rect) return rect;
    if (auto bounded = check_rect_bounds(call, key, **rect); !bounded) return core::fail(std::move(bounded.error()));
    return rect;
}

// No bounds step follows: the settings record's own rules are the whole check.
core::Result<recording::RecordingSettingsDto> read_recording_settings_arg(const fw::Invoke& call,
                                                                          std::string_view key) {
    return read_arg(call, key, recording::recording_settings_record().kind());
}

core::Result<recording::CaptureSourceDto> read_capture_source_arg(const fw::Invoke& call, std::string_view key) {
    auto source = read_arg(call, key, recording::capture_source_kind());
    if (!source) return source;
    if (auto bounded = check_source_bounds(call, key, *source); !bounded) return core::fail(std::move(bounded.error()));
    return source;
}

core::Result<std::optional<recording::CaptureSourceDto>> read_optional_capture_source_arg(const fw::Invoke& call,
                                                                                          std::string_view key) {
    auto source = read_optional_arg(call, key, recording::capture_source_kind());
    // An absent source is a success without a value and must leave before the bounds check, which
    // dereferences the optional.
    if (!source || !*source) return source;
    if (auto bounded = check_source_bounds(call, key, **source); !bounded) return core::fail(std::move(bounded.error()));
    return source;
}

}  // namespace zolmi::commands
