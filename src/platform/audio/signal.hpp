#pragma once

// What a simulated sound device plays, and how its samples are written in a
// device's sample format. Signals are functions of the sample position only,
// so a stream delivers the same samples on every run.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zolmi::platform::audio {

// The sample formats a device can offer (the ones the system knows of).
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "i16", "f32", ...
std::string_view sample_format_name(SampleFormat format);
std::size_t sample_format_bytes(SampleFormat format);

enum class SignalKind {
    silence,  // digital silence: every sample 0
    tone,     // a sine at `frequency_hz`
    speech,   // syllable-like bursts of a voiced tone with exact silence between them
    stalled,  // the device delivers no buffers at all
};

struct Signal {
    SignalKind kind = SignalKind::tone;
    double frequency_hz = 440.0;
    float amplitude = 0.5f;  // peak, 0..1
};

// Length of one speech syllable and of the silence after it.
inline constexpr double kSpeechVoicedSeconds = 0.25;
inline constexpr double kSpeechGapSeconds = 0.15;

// The value of channel-independent sample `frame` (0-based) at `sample_rate`.
float signal_value(const Signal& signal, std::uint64_t frame, std::uint32_t sample_rate);

// `frames` frames from `first_frame` on, every channel carrying the same
// value, written interleaved in `format` (native byte order).
std::vector<std::byte> render_signal(const Signal& signal, std::uint64_t first_frame, std::size_t frames,
                                     std::uint16_t channels, std::uint32_t sample_rate, SampleFormat format);

}  // namespace zolmi::platform::audio
