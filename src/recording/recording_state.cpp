#include "recording/recording_state.hpp"

#include "recording/json_out.hpp"

namespace zolmi::recording {

using json_out::Json;

Json to_json(const RecordingStateDto& state) {
    auto u64 = [](std::uint64_t value) { return Json(value); };
    Json out = Json::object();
    out["phase"] = json_out::enumeration(state.phase);
    out["recording_id"] = json_out::optional_text(state.recording_id);
    out["elapsed_ms"] = json_out::optional(state.elapsed_ms, u64);
    out["bytes_written"] = json_out::optional(state.bytes_written, u64);
    out["mic_level"] = json_out::optional(state.mic_level, json_out::f32);
    out["mic_muted"] = state.mic_muted;
    out["mic_active"] = state.mic_active;
    out["mic_silence_warning"] = json_out::optional_text(state.mic_silence_warning);
    return out;
}

}  // namespace zolmi::recording
