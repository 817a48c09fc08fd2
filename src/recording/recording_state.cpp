/*
 * Reads and writes the recorder's state through one table, built on first use, so the JSON written
 * for the front end and the decoding of such text share their keys and kinds.
 */
#include "recording/recording_state.hpp"

namespace zolmi::recording {

namespace json = core::json;

const json::Record<RecordingStateDto>& recording_state_record() {
    using S = RecordingStateDto;
    // mic_active alone carries no requirement: a payload without it still reads and leaves it
    // false, while one without phase or mic_muted is refused.
    static const auto record =
        json::Record<S>("RecordingStateDto")
            .field("phase", &S::phase, enumeration<RecordingPhase>().kind(), json::required)
            .field("recording_id", &S::recording_id, json::text(), json::required_in_array_form)
            .field("elapsed_ms", &S::elapsed_ms, json::integer_u64(), json::required_in_array_form)
            .field("bytes_written", &S::bytes_written, json::integer_u64(), json::required_in_array_form)
            .field("mic_level", &S::mic_level, json::number_f32(), json::required_in_array_form)
            .field("mic_muted", &S::mic_muted, json::boolean(), json::required)
            .field("mic_active", &S::mic_active, json::boolean())
            .field("mic_silence_warning", &S::mic_silence_warning, json::text(), json::required_in_array_form);
    return record;
}

json::OrderedValue to_json(const RecordingStateDto& state) { return recording_state_record().write(state); }

core::Result<RecordingStateDto> decode_recording_state_text(std::string_view text) {
    return recording_state_record().decode_text(text);
}

}  // namespace zolmi::recording
