#pragma once

// Audio lanes and the mixer of a recording.
//
// Each sound source (microphone, system sound) has a lane that turns its
// device chunks into 48 kHz planar float stereo, optionally denoises the
// microphone, places the samples on the recording's time line (48 kHz samples
// since the first video frame, paused time removed) at the time the device
// recorded them, and adds them into the mixer. The mixer hands 1024-sample
// frames through a soft limiter to the encoder as soon as every lane that is
// still delivering has delivered that far, or once they lie the hold behind
// the newest lane: it holds at most that much sound while it waits for a lane
// that lags (a late delivery, a busy machine, a silent device).
//
// Everything here runs on the encoder pump and is not locked; only the
// microphone level fields are shared (atomics read by the state ticker).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "capture/audio_chunk.hpp"
#include "core/error.hpp"
#include "recording/denoise.hpp"
#include "recording/encoder.hpp"
#include "recording/recording_clock.hpp"

struct SwrContext;

namespace zolmi::recording {

inline constexpr std::size_t kMicLaneIndex = 0;
inline constexpr std::size_t kLoopbackLaneIndex = 1;
inline constexpr std::int64_t kMixFrameSamples = 1024;
// A chunk this close to where its lane left off (5 ms) continues the lane:
// stamp jitter and resampler rounding never break the sound. Further off, the
// chunk goes to its recorded time.
inline constexpr std::int64_t kLaneJitterSamples = 240;
// How far (1 s) the mix waits for a lane that lags behind the newest one. A
// lane further behind (a loopback device with nothing playing, a device held
// back) holds the others back no further: the mix runs this far behind the
// newest lane, so what the late lane still delivers lands within it.
inline constexpr std::int64_t kMixerHoldSamples = 48000;

struct SwrContextDeleter {
    void operator()(SwrContext* context) const;
};

struct AudioLane {
    // Position (48 kHz samples) just after the last chunk the lane placed.
    std::optional<std::int64_t> next_pts;
    // Left and right suppressors; mic lane with noise reduction only.
    std::unique_ptr<std::array<Denoiser, 2>> noise_suppressors;
    bool muted = false;
    // A device rate whose resampler could not be created or run.
    std::optional<std::uint32_t> failed_rate;
    std::unique_ptr<SwrContext, SwrContextDeleter> resampler;
    std::uint32_t resampler_rate = 0;
    std::string label;
    // Times the lane went back to its chunks' recorded time (a device gap,
    // lost sound, or drift beyond the jitter allowance).
    std::uint64_t resync_count = 0;
};

// The microphone lane ("mic").
AudioLane new_audio_lane(bool noise_reduction);
// The system-sound lane ("loopback"): never denoised.
AudioLane new_loopback_lane();

struct AudioMixer {
    // Per lane: the position just after the newest sample it added.
    std::array<std::optional<std::int64_t>, 2> lane_ends;
    // Position of the oldest sample held: the start of the next frame.
    std::optional<std::int64_t> base;
    // Equal length; element i holds position base + i.
    std::deque<float> left;
    std::deque<float> right;
    float limiter_gain = 1.0f;
    // How far the mix may lag behind the newest lane while it waits for a
    // lagging one: bounds both the wait and the sound held.
    std::int64_t hold_samples = kMixerHoldSamples;
    // Lanes waited for before their first chunk (see expect_audio_lane).
    std::array<bool, 2> expected{};
    // Lanes that will deliver nothing more (see end_audio_lane).
    std::array<bool, 2> ended{};
};

// The lane's source is open: the mix waits for its first chunk as for any
// lagging lane, never more than the hold behind the newest lane.
// Without this call a lane is waited for only once it has delivered.
void expect_audio_lane(AudioMixer& mixer, std::size_t lane_index);
// The lane's source has ended (its channel closed): the mix no longer waits
// for it, while it still waits, as before, for the lanes that are open (a
// stop ends the lanes one after the other; each hands over its rest). Emits
// what is ready; returns how many frames.
core::Result<std::uint64_t> end_audio_lane(AudioMixer& mixer, AudioFrameSink& encoder, std::size_t lane_index);

// Places one chunk of the lane on the time line and emits every frame the
// mixer has ready. The chunk's time is its capture instant (when the device
// recorded its first sample) measured from `origin` (the first video frame's
// capture time) with paused time removed; sound recorded before the origin is
// dropped. Within the jitter allowance a chunk continues its lane; otherwise
// it lands at its recorded time: a gap the device left becomes silence of its
// length, and sound the lane already placed is not added twice. Frames
// emitted are added to `mixed_frames`.
core::Status queue_win_audio(AudioFrameSink& encoder, AudioMixer& mixer, AudioLane& lane, std::size_t lane_index,
                             const capture::AudioChunk& chunk, Instant origin, const RecordingClock& clock,
                             std::uint64_t& mixed_frames);

// After a chunk captured during a pause: clears the suppressors' signal
// buffers, keeping their noise estimate.
void reset_noise_suppressors(AudioLane& lane);

// Pushes every complete frame all lanes still delivering have covered, and
// every one lying more than the hold behind the newest lane; returns how many.
core::Result<std::uint64_t> emit_mixed_frames(AudioMixer& mixer, AudioFrameSink& encoder);
// At the end of the recording: emits everything held, the last frame short.
core::Result<std::uint64_t> flush_mixer(AudioMixer& mixer, AudioFrameSink& encoder);

// Scales an interleaved stereo block so it stays within 0.98 of full scale:
// the gain drops at once where needed and recovers slowly across blocks.
void apply_soft_limiter(AudioMixer& mixer, std::span<float> interleaved, float peak);

struct MakeupGain {
    float gain = 1.0f;
    float largest_applied = 1.0f;
};
// Lifts a quiet microphone toward -18 dBFS RMS, by at most 8 times, never
// pushing a chunk's peak above 0.99 and never attenuating.
void apply_mic_makeup_gain(MakeupGain& state, std::span<float> samples, std::uint16_t channels);

// The meter scale: 60 dB mapped onto 0..1 from the chunk's finite peak.
float peak_to_meter_level(std::span<const float> samples);
// Raises the clock's microphone level (level x 1000, a running maximum the
// state ticker takes) and sets its input-detected flag at level 0.08 or more.
void update_mic_level(RecordingClock& clock, std::span<const float> samples);

}  // namespace zolmi::recording
