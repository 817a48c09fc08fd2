/*
 * Records a microphone or the default output device and delivers the sound as timestamped float
 * chunks. A start function picks the device and format, sets up two channels with a forwarding
 * thread between them, and gives the first channel's sender to the device callback. That sender is
 * the only one, so releasing the stream closes the first channel, which lets the forwarder finish
 * and close the second. Stopping depends on this chain: the stream has to end before anything
 * waits for the forwarder. The stop flag is shared by the callback and the capture object, the
 * hand-over counter by the forwarder and the stop.
 */
#include "capture/audio_capture.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace zolmi::capture {

namespace audio = platform::audio;

namespace {

constexpr std::string_view kLog = "zolmi_desktop_lib::capture::windows";
constexpr std::uint32_t kPreferredRate = 48000;

template <class T>
void convert_into(std::span<const std::byte> bytes, std::vector<float>& out) {
    // Integer division ignores an incomplete sample at the end: 10 bytes of 32-bit samples give 2
    // values.
    const std::size_t count = bytes.size() / sizeof(T);
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        T x;
        // Copied bytewise because a span of bytes promises no alignment for T.
        std::memcpy(&x, bytes.data() + i * sizeof(T), sizeof(T));
        // Float samples pass through unchanged. The branch has to be resolved at compile time,
        // since sample_to_f32 has no float overload and the call would be ambiguous among the
        // integer ones.
        if constexpr (std::is_same_v<T, float>) {
            out[i] = x;
        } else {
            out[i] = sample_to_f32(x);
        }
    }
}

// One stream's plumbing: the channels, the forwarder and the callbacks' shared state.
struct Plumbing {
    core::Sender<AudioChunk> unbounded_tx;
    core::Receiver<AudioChunk> chunks;
    AudioForwarder forwarder;
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
};

core::Result<Plumbing> make_plumbing() {
    auto [unbounded_tx, unbounded_rx] = core::Channel<AudioChunk>::unbounded();
    auto [bounded_tx, bounded_rx] = core::Channel<AudioChunk>::bounded(kAudioChunkChannelCapacity);
    // Shared by the thread and the returned AudioForwarder. The thread's lambda holds its own
    // reference, so the raw pointer it passes on stays valid while the loop runs.
    auto handed_over = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto forwarder = core::spawn_thread(
        {.name = "audio-forward"},
        [rx = std::move(unbounded_rx), tx = std::move(bounded_tx), handed_over]() mutable {
            forward_audio_chunks(std::move(rx), std::move(tx), handed_over.get());
        });
    if (!forwarder) return core::fail(std::move(forwarder.error()).context("spawn the audio forwarding task"));
    // It ends with the stream's sender or the consumer's receiver; the stop
    // waits for it, so the consumer's channel holds all that was delivered.
    Plumbing plumbing;
    plumbing.unbounded_tx = std::move(unbounded_tx);
    plumbing.chunks = std::move(bounded_rx);
    plumbing.forwarder = AudioForwarder{std::move(*forwarder), std::move(handed_over)};
    return plumbing;
}

// After the stream is released: the capture's own receiver (when no consumer
// took it) goes, so the forwarder never waits for room nobody makes; then the
// forwarder hands over what is queued for as long as the consumer keeps
// taking. A consumer that is merely slow (a starved machine) loses nothing;
// one that takes nothing for the whole wait loses the rest.
void hand_over_queued_chunks(core::Receiver<AudioChunk> unclaimed, AudioForwarder forwarder,
                             std::string_view stream) {
    { auto dropped = std::move(unclaimed); }
    // Without a running task there is nothing to wait for, and the counter is not touched.
    if (!forwarder.task.valid()) return;
    std::uint64_t seen = forwarder.handed_over->load();
    // The limit applies to each wait without progress, not to the whole stop. A consumer that
    // takes one chunk every 1.5 seconds raises the counter within each 2-second wait, so the loop
    // goes on until the queue is empty; one that takes nothing ends it after the first wait in
    // which the count stands still.
    while (!forwarder.task.join_for(kAudioHandOverWait)) {
        const std::uint64_t now = forwarder.handed_over->load();
        if (now == seen) {
            core::log::warn(kLog, fmt::format("{} chunks still queued when the capture stopped are dropped", stream),
                            {{"waited_ms", kAudioHandOverWait.count()}});
            return;
        }
        seen = now;
    }
}

// Takes what the device recorded up to `until` (when given), then ends the
// stream: its data callback, and with it the forwarder's sender, goes.
void end_stream(audio::Stream& stream, const std::shared_ptr<std::atomic<bool>>& stop_flag,
                std::optional<core::Instant> until) {
    // Has to come before the flag is set: the callback discards buffers once the flag is true, so
    // the remaining sound would be lost in the opposite order. Without `until` the flag goes first
    // and buffers in flight are dropped.
    if (until) stream.stop_after(*until);
    if (stop_flag) stop_flag->store(true);
    { auto released = std::move(stream); }
}

// The data callback of one stream (deliver_audio_chunk).
audio::DataCallback deliver_audio_chunk(core::Sender<AudioChunk> tx, std::shared_ptr<std::atomic<bool>> stop_flag,
                                        std::shared_ptr<std::atomic<std::uint64_t>> counter, const core::Clock& clock,
                                        std::uint32_t sample_rate, std::uint16_t channels) {
    // The clock is captured by reference and must outlive the stream. The rate and channel count
    // are fixed when the stream is built and copied into each chunk, so a consumer can convert
    // without knowing the device.
    return [tx = std::move(tx), stop_flag = std::move(stop_flag), counter = std::move(counter), &clock, sample_rate,
            channels](const audio::InputBuffer& buffer) mutable {
        if (stop_flag->load()) return;
        AudioChunk chunk;
        // The device's stamp of the first sample; a host that gives none
        // (an unset stamp) is stamped on arrival.
        chunk.capture_instant = buffer.recorded_at != core::Instant{} ? buffer.recorded_at : clock.now();
        // Converting here copies the sound out of the device's buffer, so the chunk does not
        // depend on that memory after the callback returns.
        chunk.samples = convert_samples(buffer);
        chunk.sample_rate = sample_rate;
        chunk.channels = channels;
        chunk.discontinuity = buffer.discontinuity;
        // A receiver that is gone drops the chunk; nothing to report.
        (void)tx.try_send(std::move(chunk));
        // Null for loopback streams, which keep no count.
        if (counter) counter->fetch_add(1);
    };
}

// Logging is the whole reaction to a stream error: the stop flag and the channels stay as they
// are, and the capture lasts until its owner stops it. A device that is no longer available is
// logged as a warning, other kinds as errors.
void log_stream_error(std::string_view stream, const audio::StreamError& error) {
    const std::string text = fmt::format("{} {} stream error: {}", audio::AudioHost::short_name(), stream, error.message);
    if (error.kind == audio::StreamErrorKind::device_not_available) {
        core::log::warn(kLog, text);
    } else {
        core::log::error(kLog, text);
    }
}

// These two fix the stream name, which gives build_input_stream a callback that takes just the
// error.
void log_mic_stream_error(const audio::StreamError& error) { log_stream_error("mic", error); }
void log_loopback_stream_error(const audio::StreamError& error) { log_stream_error("loopback", error); }

// Keeps a stream from being built in a format that convert_samples would turn into empty chunks.
core::Status require_capture_format(audio::SampleFormat format) {
    if (is_capture_format(format)) return {};
    return core::fail(fmt::format("unsupported sample format: {}", audio::sample_format_name(format)));
}

// The name serves for logs and display, so failing to read it does not stop a capture.
std::string device_name_or_unknown(const audio::Device& device) {
    auto name = device.name();
    return name ? *name : std::string("<unknown>");
}

}  // namespace

// ---- configuration choice -------------------------------------------------

std::uint64_t input_config_score(const audio::ConfigRange& range) {
    // Widened to signed 64 bits because the subtraction below can go negative: a fixed 44100 Hz
    // range gives 44100 - 48000 = -3900, which scores 3900, where unsigned 32-bit arithmetic would
    // wrap.
    const std::int64_t lo = range.min_sample_rate;
    const std::int64_t hi = range.max_sample_rate;
    const std::uint64_t rate_part =
        (lo <= kPreferredRate && kPreferredRate <= hi) ? 0 : static_cast<std::uint64_t>(std::llabs((lo + hi) / 2 - kPreferredRate));
    const std::uint64_t channel_part = static_cast<std::uint64_t>(std::abs(static_cast<int>(range.channels) - 2));
    // The weights make the rate matter most. At 48 kHz, stereo i16 scores 10, mono float 1 and
    // mono i16 11, so mono float wins over stereo i16, and all three win over 44.1 kHz stereo
    // float at 3900.
    const std::uint64_t format_part = range.format == audio::SampleFormat::F32 ? 0 : 10;
    return rate_part + channel_part + format_part;
}

std::optional<audio::ConfigRange> choose_input_config(std::span<const audio::ConfigRange> ranges) {
    if (ranges.empty()) return std::nullopt;
    std::vector<audio::ConfigRange> sorted(ranges.begin(), ranges.end());
    // The sort must be stable, as equal scores are common and the host's order is what decides
    // between them.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return input_config_score(a) < input_config_score(b);
    });
    return sorted.front();
}

// The rate may differ from the middle that the score used: a range of 8000 to 44100 is scored by
// 26050 but runs at 44100, and one of 96000 to 192000 runs at 192000.
std::uint32_t input_config_rate(const audio::ConfigRange& range) {
    if (range.min_sample_rate <= kPreferredRate && kPreferredRate <= range.max_sample_rate) return kPreferredRate;
    return range.max_sample_rate;
}

// ---- sample conversion ----------------------------------------------------

bool is_capture_format(audio::SampleFormat format) {
    // This list must match the cases in convert_samples. A format added here alone would pass the
    // check before a stream is built and then deliver chunks without samples.
    switch (format) {
        case audio::SampleFormat::I16:
        case audio::SampleFormat::I32:
        case audio::SampleFormat::U8:
        case audio::SampleFormat::U16:
        case audio::SampleFormat::F32: return true;
        default: return false;
    }
}

// Each overload divides by half of the type's range, so the lowest value becomes exactly -1.0. The
// highest i16, 32767, becomes about 0.99997, while the highest i32 rounds to 1.0 when narrowed to
// float.
float sample_to_f32(std::int16_t x) { return static_cast<float>(x) / 32768.0f; }
float sample_to_f32(std::int32_t x) { return static_cast<float>(static_cast<double>(x) / 2147483648.0); }
// Unsigned formats have silence at the midpoint, which is subtracted first: for u8, 128 becomes
// 0.0, 0 becomes -1.0 and 255 becomes 0.9921875.
float sample_to_f32(std::uint8_t x) { return (static_cast<float>(x) - 128.0f) / 128.0f; }
float sample_to_f32(std::uint16_t x) { return (static_cast<float>(x) - 32768.0f) / 32768.0f; }

std::vector<float> convert_samples(const audio::InputBuffer& buffer) {
    std::vector<float> out;
    switch (buffer.format) {
        case audio::SampleFormat::I16: convert_into<std::int16_t>(buffer.bytes, out); break;
        case audio::SampleFormat::I32: convert_into<std::int32_t>(buffer.bytes, out); break;
        case audio::SampleFormat::U8: convert_into<std::uint8_t>(buffer.bytes, out); break;
        case audio::SampleFormat::U16: convert_into<std::uint16_t>(buffer.bytes, out); break;
        case audio::SampleFormat::F32: convert_into<float>(buffer.bytes, out); break;
        default: break;
    }
    return out;
}

// ---- streams ---------------------------------------------------------------

void forward_audio_chunks(core::Receiver<AudioChunk> unbounded, core::Sender<AudioChunk> bounded,
                          std::atomic<std::uint64_t>* handed_over) {
    for (;;) {
        auto chunk = unbounded.recv();
        if (!chunk) return;  // every sender (the stream's callback) is gone
        // Blocks while the consumer's channel is full; meanwhile new chunks pile up in the
        // unbounded channel and the device callback is not held up. When the consumer is gone,
        // this chunk and the ones behind it are dropped.
        if (!bounded.send(std::move(*chunk))) return;  // the consumer is gone
        // Counted after the send has succeeded, so a rising count proves that the consumer made
        // room. The stop relies on that to tell a slow consumer from a stuck one.
        if (handed_over) handed_over->fetch_add(1);
    }
}

core::Result<MicCapture> start_mic_capture(audio::AudioHost& host, const std::optional<std::string>& requested) {
    // 1. Device.
    std::optional<audio::Device> device;
    // A requested name that is not found is an error; there is no fallback to the default device,
    // so the caller never records from another microphone unnoticed.
    if (requested) {
        auto devices = host.input_devices();
        if (!devices) return core::fail(std::move(devices.error()).context("enumerate input devices"));
        for (const auto& candidate : *devices) {
            if (!candidate.supports_input()) continue;
            auto name = candidate.name();
            // A device whose name cannot be read cannot match, but it does not end the search
            // either.
            if (!name) continue;
            if (*name == *requested) {
                device = candidate;
                break;
            }
        }
        if (!device) return core::fail(fmt::format("requested mic device not found: {}", *requested));
    } else {
        device = host.default_input_device();
        if (!device) return core::fail("no default input device available");
    }

    // 2. Name.
    const std::string device_name = device_name_or_unknown(*device);

    // 3, 4. Configuration.
    auto ranges = device->supported_input_configs();
    if (!ranges) return core::fail(std::move(ranges.error()).context("enumerate input configs"));
    const auto range = choose_input_config(*ranges);
    if (!range) return core::fail("device exposes no input configs");
    const audio::StreamConfig config{range->channels, input_config_rate(*range)};

    // 5.
    if (config.sample_rate == kPreferredRate && config.channels == 2) {
        core::log::info(kLog, "Windows mic capture at 48kHz stereo f32", {{"device", device_name}});
    } else {
        core::log::info(kLog, "mic device does not match 48kHz stereo; the pump resamples and remixes",
                        {{"device", device_name}, {"sample_rate", config.sample_rate}, {"channels", config.channels}});
    }

    // 6, 7.
    auto plumbing = make_plumbing();
    // Comes before the stream is built because the callback needs the sender and the stop flag
    // from its first buffer on.
    if (!plumbing) return core::fail(std::move(plumbing.error()));
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);

    // 8. Build.
    if (auto supported = require_capture_format(range->format); !supported) {
        return core::fail(std::move(supported.error()).context("build_input_stream"));
    }
    // The sender is moved, leaving no second one here that would keep the forwarder alive after
    // the stream ends. The stop flag and counter are copied because the returned capture holds
    // them too.
    auto stream = device->build_input_stream(
        config, range->format,
        deliver_audio_chunk(std::move(plumbing->unbounded_tx), plumbing->stop_flag, counter, host.clock(),
                            config.sample_rate, config.channels),
        log_mic_stream_error);
    if (!stream) return core::fail(std::move(stream.error()).context("build_input_stream"));

    // 9. Play; a failure releases the stream on the way out.
    if (auto played = stream->play(); !played) {
        return core::fail(
            std::move(played.error()).context(fmt::format("start mic {} stream", audio::AudioHost::short_name())));
    }

    // The initialisers follow the field order of MicCapture. The stream is already playing, so
    // chunks may be queued before the consumer takes the receiver.
    return MicCapture{std::move(*stream),         device_name,     plumbing->stop_flag,
                      std::move(counter),         config.sample_rate, config.channels,
                      std::move(plumbing->chunks), std::move(plumbing->forwarder)};
}

core::Result<MicCapture> start_mic_capture(const std::optional<std::string>& device_name) {
    return start_mic_capture(*audio::system_host(), device_name);
}

// Takes the capture by value, which ends its use. After end_mic_stream_at the first step finds the
// stream already released and just sets the flag again; the wait below is still needed.
void stop_mic_capture(MicCapture capture) {
    end_stream(capture.input_stream, capture.stop_flag, std::nullopt);
    hand_over_queued_chunks(std::move(capture.chunks), std::move(capture.forwarder), "mic");
    core::log::info(kLog, "Windows mic capture stopped");
}

core::Result<LoopbackCapture> start_loopback_capture(audio::AudioHost& host) {
    auto device = host.default_output_device();
    if (!device) return core::fail("no default output device available for loopback");
    const std::string device_name = device_name_or_unknown(*device);

    // The output device's default format is taken as it is, with no scoring of ranges as for a
    // microphone; an unsupported sample format therefore fails the start.
    auto format = device->default_output_config();
    if (!format) return core::fail(std::move(format.error()).context("default_output_config (loopback)"));
    const audio::StreamConfig config{format->channels, format->sample_rate};
    if (config.sample_rate != kPreferredRate) {
        core::log::info(kLog, "loopback device sample rate is not 48kHz; the pump resamples it",
                        {{"device", device_name}, {"sample_rate", config.sample_rate}});
    }

    auto plumbing = make_plumbing();
    if (!plumbing) return core::fail(std::move(plumbing.error()));

    if (auto supported = require_capture_format(format->format); !supported) {
        return core::fail(std::move(supported.error()).context("build_input_stream"));
    }
    // An input stream is opened on an output device, which is how the sound being played is
    // recorded.
    auto stream = device->build_input_stream(
        config, format->format,
        deliver_audio_chunk(std::move(plumbing->unbounded_tx), plumbing->stop_flag, nullptr, host.clock(),
                            config.sample_rate, config.channels),
        log_loopback_stream_error);
    if (!stream) return core::fail(std::move(stream.error()).context("build_input_stream"));
    if (auto played = stream->play(); !played) {
        return core::fail(
            std::move(played.error()).context(fmt::format("start loopback {} stream", audio::AudioHost::short_name())));
    }

    core::log::info(kLog, "Windows loopback capture started",
                    {{"device", device_name}, {"sample_rate", config.sample_rate}, {"channels", config.channels}});
    return LoopbackCapture{std::move(*stream), plumbing->stop_flag, config.sample_rate, config.channels,
                           std::move(plumbing->chunks), std::move(plumbing->forwarder)};
}

core::Result<LoopbackCapture> start_loopback_capture() { return start_loopback_capture(*audio::system_host()); }

void stop_loopback_capture(LoopbackCapture capture) {
    end_stream(capture.input_stream, capture.stop_flag, std::nullopt);
    hand_over_queued_chunks(std::move(capture.chunks), std::move(capture.forwarder), "loopback");
    core::log::info(kLog, "Windows loopback capture stopped");
}

// Leaves the receiver and the forwarder in the capture, so the caller must still pass it to
// stop_mic_capture to wait for the queued chunks.
void end_mic_stream_at(MicCapture& capture, core::Instant until) {
    end_stream(capture.input_stream, capture.stop_flag, until);
}

// The loopback counterpart, to be followed by stop_loopback_capture in the same way.
void end_loopback_stream_at(LoopbackCapture& capture, core::Instant until) {
    end_stream(capture.input_stream, capture.stop_flag, until);
}

}  // namespace zolmi::capture
