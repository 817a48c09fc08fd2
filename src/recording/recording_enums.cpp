#include "recording/recording_enums.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "recording/json_out.hpp"

namespace zolmi::recording {

std::string_view display_name(RecordingMode mode) {
    switch (mode) {
        case RecordingMode::Instant: return "Instant";
        case RecordingMode::Studio: return "Studio";
        case RecordingMode::Local: return "Local";
    }
    return "Instant";
}

std::string_view display_name(AreaSelectPurposeDto purpose) {
    return purpose == AreaSelectPurposeDto::Screenshot ? "Screenshot" : "Video";
}

namespace json_out {

Json f32(float value) {
    if (!std::isfinite(value)) return Json(nullptr);
    // fmt writes the shortest text that reads back as the same float.
    return Json(std::strtod(fmt::format("{}", value).c_str(), nullptr));
}

}  // namespace json_out

}  // namespace zolmi::recording
