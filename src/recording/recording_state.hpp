#pragma once

// The recorder's state as the front end sees it: sent with every phase change
// and answered on request.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

// snake_case keys, every key written.
nlohmann::ordered_json to_json(const RecordingStateDto& state);

}  // namespace zolmi::recording
