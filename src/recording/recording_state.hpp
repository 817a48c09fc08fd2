#pragma once

// The recorder's state as the front end sees it: sent with every phase change
// and answered on request.

#include <cstdint>
#include <optional>
#include <string>

#include <string_view>

#include "core/record_decoder.hpp"
#include "recording/recording_enums.hpp"

namespace zolmi::recording {

struct RecordingStateDto {
    RecordingPhase phase = RecordingPhase::Idle;
    std::optional<std::string> recording_id;
    std::optional<std::uint64_t> elapsed_ms;     // recorded time, pauses excluded
    std::optional<std::uint64_t> bytes_written;  // of the recording file so far
    std::optional<float> mic_level;
    bool mic_muted = false;
    bool mic_active = false;
    std::optional<std::string> mic_silence_warning;

    bool operator==(const RecordingStateDto&) const = default;
};

const core::json::Record<RecordingStateDto>& recording_state_record();

// snake_case keys, every key written.
core::json::OrderedValue to_json(const RecordingStateDto& state);

// Reads the JSON text of a "recording-state-changed" payload; anything but
// white space after the value fails the whole text.
core::Result<RecordingStateDto> decode_recording_state_text(std::string_view text);

}  // namespace zolmi::recording
