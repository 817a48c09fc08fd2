#pragma once

// Microphone and system-sound capture. Each stream runs on the audio host's
// thread; its data callback converts every buffer to 32-bit float samples,
// keeps the device's stamp of when its first sample was recorded (so a late
// delivery keeps its place) and queues it on an unbounded channel without
// waiting. A forwarding thread moves the chunks into a bounded channel
// of 32 that the consumer (encoder pump, level monitor, mic check) reads, so
// a slow consumer never holds up the device thread.
//
// The device's own rate and channel count are kept when 48 kHz stereo is not
// offered; the audio lanes resample and remix later.
//
// Stopping sets the stop flag first (buffers still in flight are discarded),
// then releases the stream and waits (bounded) until the forwarder has handed
// over what is queued and the consumer's channel has ended: a consumer that
// empties its channel after the stop finds every chunk delivered before it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/audio_chunk.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/task.hpp"
#include "platform/audio/audio_host.hpp"

namespace zolmi::capture {

// Chunks a consumer can hold at once.
inline constexpr std::size_t kAudioChunkChannelCapacity = 32;
// How long a stop waits for the forwarder to hand over the queued chunks
// without the consumer taking any; a consumer that takes nothing for that
// long loses the rest, a slow one that keeps taking loses nothing.
inline constexpr std::chrono::milliseconds kAudioHandOverWait{2000};

// The thread that moves a stream's chunks into the consumer's bounded
// channel, and how many it has handed over so far.
struct AudioForwarder {
    core::Task<void> task;
    std::shared_ptr<std::atomic<std::uint64_t>> handed_over = std::make_shared<std::atomic<std::uint64_t>>(0);
};

struct MicCapture {
    platform::audio::Stream input_stream;
    std::string device_name;  // "<unknown>" when the name cannot be read
    std::shared_ptr<std::atomic<bool>> stop_flag;
    // Data callbacks that delivered a chunk; the state ticker takes and resets it.
    std::shared_ptr<std::atomic<std::uint64_t>> chunk_counter;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    core::Receiver<AudioChunk> chunks;  // the consumer takes it over
    AudioForwarder forwarder;
};

struct LoopbackCapture {
    platform::audio::Stream input_stream;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    core::Receiver<AudioChunk> chunks;
    AudioForwarder forwarder;
};

// ---- configuration choice -------------------------------------------------

// Lower is better: 0 for a range covering 48 kHz, else the distance of its
// middle from 48 kHz; plus the distance of its channel count from 2; plus 10
// for any format but 32-bit float.
std::uint64_t input_config_score(const platform::audio::ConfigRange& range);
// The best-scoring range; ties keep the host's order. None for no ranges.
std::optional<platform::audio::ConfigRange> choose_input_config(std::span<const platform::audio::ConfigRange> ranges);
// 48000 when the range covers it, otherwise its maximum.
std::uint32_t input_config_rate(const platform::audio::ConfigRange& range);

// ---- sample conversion ----------------------------------------------------

// The formats a capture stream can be built with: i16, i32, u8, u16, f32.
bool is_capture_format(platform::audio::SampleFormat format);

float sample_to_f32(std::int16_t x);
float sample_to_f32(std::int32_t x);
float sample_to_f32(std::uint8_t x);
float sample_to_f32(std::uint16_t x);

// Every sample of the buffer as 32-bit float; empty for a format that is
// not a capture format.
std::vector<float> convert_samples(const platform::audio::InputBuffer& buffer);

// ---- streams -------------------------------------------------------------

// Opens the named input device (the first in the host's order with exactly
// that name), or the default input without a name, and starts it.
core::Result<MicCapture> start_mic_capture(platform::audio::AudioHost& host, const std::optional<std::string>& device_name);
// The same on the process's audio host.
core::Result<MicCapture> start_mic_capture(const std::optional<std::string>& device_name);
// Sets the stop flag, releases the stream (when end_mic_stream_at has not),
// waits for the hand-over, logs "Windows mic capture stopped".
void stop_mic_capture(MicCapture capture);

// Captures what the default output device plays.
core::Result<LoopbackCapture> start_loopback_capture(platform::audio::AudioHost& host);
core::Result<LoopbackCapture> start_loopback_capture();
void stop_loopback_capture(LoopbackCapture capture);

// Ends the device's stream at `until` without waiting for the hand-over: every
// buffer it recorded before that instant (what a starved capture thread had
// not read yet) is queued at once for the consumer, whom the stop above then
// waits for. A stop ends every device this way first, so a
// consumer slow to take one device's rest does not leave another device
// running on its held buffers until its backlog runs over.
void end_mic_stream_at(MicCapture& capture, core::Instant until);
void end_loopback_stream_at(LoopbackCapture& capture, core::Instant until);

// Moves chunks from the callback's unbounded channel into the consumer's
// bounded one, waiting for room; ends when either side is gone.
void forward_audio_chunks(core::Receiver<AudioChunk> unbounded, core::Sender<AudioChunk> bounded,
                          std::atomic<std::uint64_t>* handed_over = nullptr);

}  // namespace zolmi::capture
