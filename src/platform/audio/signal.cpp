/*
 * Computes a waveform value per frame and writes it as raw device samples. render_signal takes the
 * value from signal_value, scales it with signed_from or unsigned_from for the integer formats,
 * and copies the bytes into place with put. Nothing is remembered between calls, so a block
 * starting at frame 480 continues exactly where a block of 480 frames from 0 ended.
 */
#include "platform/audio/signal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace zolmi::platform::audio {

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "i8";
        case SampleFormat::I16: return "i16";
        case SampleFormat::I32: return "i32";
        case SampleFormat::I64: return "i64";
        case SampleFormat::U8: return "u8";
        case SampleFormat::U16: return "u16";
        case SampleFormat::U32: return "u32";
        case SampleFormat::U64: return "u64";
        case SampleFormat::F32: return "f32";
        case SampleFormat::F64: return "f64";
    }
    return "unknown";
}

std::size_t sample_format_bytes(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32: return 4;
        case SampleFormat::I64:
        case SampleFormat::U64:
        case SampleFormat::F64: return 8;
    }
    // A value outside the enumeration is sized as four bytes; render_signal has no case for it
    // either and leaves those bytes zero.
    return 4;
}

float signal_value(const Signal& signal, std::uint64_t frame, std::uint32_t sample_rate) {
    // A zero rate would divide by zero below, so it counts as silence.
    if (sample_rate == 0) return 0.0f;
    const double t = static_cast<double>(frame) / sample_rate;
    const double phase = 2.0 * std::numbers::pi * signal.frequency_hz * t;
    switch (signal.kind) {
        case SignalKind::silence:
        case SignalKind::stalled: return 0.0f;
        case SignalKind::tone: return static_cast<float>(signal.amplitude * std::sin(phase));
        case SignalKind::speech: {
            const double cycle = kSpeechVoicedSeconds + kSpeechGapSeconds;
            // A cycle lasts 0.4 s: at 48000 Hz, 12000 voiced frames and then 7200 silent ones. At
            // t = 0.9 the position in the cycle is 0.1, inside the third syllable.
            const double in_cycle = std::fmod(t, cycle);
            if (in_cycle >= kSpeechVoicedSeconds) return 0.0f;
            // A raised-sine envelope over the syllable, a fundamental and a
            // weaker second harmonic.
            const double envelope = std::sin(std::numbers::pi * in_cycle / kSpeechVoicedSeconds);
            // The two sines peak at 1 and 0.5, so dividing by 1.5 keeps the sum within -1..1 and
            // `amplitude` remains the upper bound.
            const double voiced = (std::sin(phase) + 0.5 * std::sin(2.0 * phase)) / 1.5;
            return static_cast<float>(signal.amplitude * envelope * voiced);
        }
    }
    return 0.0f;
}

namespace {

template <class T>
void put(std::byte* out, T value) {
    // Copying bytes avoids a store through a T pointer, which would need `out` to be aligned for
    // T.
    std::memcpy(out, &value, sizeof(T));
}

template <class T>
T signed_from(double x) {
    const double max = static_cast<double>(std::numeric_limits<T>::max());
    // Scaling by max on both sides keeps the swing symmetric: for 16 bits, 1.0 gives 32767 and
    // -1.0 gives -32767, so -32768 is not produced. Clamping first keeps the cast in range.
    return static_cast<T>(std::llround(std::clamp(x, -1.0, 1.0) * max));
}

template <class T>
T unsigned_from(double x) {
    // Mid-scale is silence; the signal swings half the range each way.
    const double half = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
    // For 8 bits `half` is 128, so 0.0 gives 128, 1.0 gives 255 and -1.0 gives 1.
    const double value = half + std::clamp(x, -1.0, 1.0) * (half - 1.0);
    return static_cast<T>(std::llround(value));
}

}  // namespace

std::vector<std::byte> render_signal(const Signal& signal, std::uint64_t first_frame, std::size_t frames,
                                     std::uint16_t channels, std::uint32_t sample_rate, SampleFormat format) {
    const std::size_t width = sample_format_bytes(format);
    std::vector<std::byte> out(frames * channels * width);
    std::byte* at = out.data();
    for (std::size_t f = 0; f < frames; ++f) {
        const double x = signal_value(signal, first_frame + f, sample_rate);
        for (std::uint16_t c = 0; c < channels; ++c, at += width) {
            switch (format) {
                case SampleFormat::I8: put(at, signed_from<std::int8_t>(x)); break;
                case SampleFormat::I16: put(at, signed_from<std::int16_t>(x)); break;
                case SampleFormat::I32: put(at, signed_from<std::int32_t>(x)); break;
                case SampleFormat::I64:
                    // A double cannot hold the 64-bit maximum exactly; it rounds up to 2^63, which
                    // no longer fits. Scaling at 32 bits and shifting avoids that and leaves the
                    // low 32 bits zero.
                    put(at, static_cast<std::int64_t>(signed_from<std::int32_t>(x)) << 32);
                    break;
                case SampleFormat::U8: put(at, unsigned_from<std::uint8_t>(x)); break;
                case SampleFormat::U16: put(at, unsigned_from<std::uint16_t>(x)); break;
                case SampleFormat::U32: put(at, unsigned_from<std::uint32_t>(x)); break;
                case SampleFormat::U64:
                    // Silence stays at mid-scale after the shift: 0x80000000 becomes 2^63.
                    put(at, static_cast<std::uint64_t>(unsigned_from<std::uint32_t>(x)) << 32);
                    break;
                case SampleFormat::F32: put(at, static_cast<float>(x)); break;
                case SampleFormat::F64: put(at, x); break;
            }
        }
    }
    return out;
}

}  // namespace zolmi::platform::audio
