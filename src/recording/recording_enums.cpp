/*
 * Turns two of the enumerations into capitalised words. A mode outside the declared values falls
 * back to "Instant", and a purpose other than Screenshot reads "Video".
 */
#include "recording/recording_enums.hpp"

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

}  // namespace zolmi::recording
