#include "recording/audio_lanes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <fmt/format.h>

#include "core/log.hpp"
#include "recording/recording_helpers.hpp"

namespace zolmi::recording {

namespace {

constexpr std::string_view kAudioLanesLogTarget = "zolmi_desktop_lib::recording";
constexpr std::uint32_t kTargetRate = kEncoderSampleRate;
constexpr float kLimiterCeiling = 0.98f;
constexpr float kLimiterRecoveryPerBlock = 0.0133333345f;
constexpr std::int64_t kGapFillStep = 48 * kMixFrameSamples;  // silence is queued about a second at a time

using core::fail;

// Recording time in 48 kHz samples, truncated.
std::int64_t to_samples(std::chrono::nanoseconds active_time) {
    if (active_time.count() <= 0) return 0;
    const auto seconds = active_time.count() / 1000000000;
    const auto nanos = active_time.count() % 1000000000;
    const double samples =
        (static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9) * static_cast<double>(kTargetRate);
    if (std::isnan(samples) || samples < 1.0) return 0;
    if (samples >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(samples);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

// Converts both planes to 48 kHz with the lane's resampler, building it on
// the first chunk at this rate.
core::Status resample_planes(AudioLane& lane, std::uint32_t rate, std::vector<float>& left,
                             std::vector<float>& right) {
    if (!lane.resampler || lane.resampler_rate != rate) {
        if (!lane.resampler) {
            core::log::info(kAudioLanesLogTarget, "resampling audio lane to encoder rate",
                            {{"lane", lane.label}, {"source_rate", rate}, {"target_rate", kTargetRate}});
        } else {
            core::log::info(kAudioLanesLogTarget, "audio device rate changed; rebuilding resampler",
                            {{"lane", lane.label}, {"from", lane.resampler_rate}, {"to", rate}});
        }
        lane.resampler.reset();
        lane.resampler_rate = 0;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;  // FFmpeg 5.1 takes it non-const
        SwrContext* created = nullptr;
        int rc = swr_alloc_set_opts2(&created, &stereo, AV_SAMPLE_FMT_FLTP, static_cast<int>(kTargetRate), &stereo,
                                     AV_SAMPLE_FMT_FLTP, static_cast<int>(rate), 0, nullptr);
        std::unique_ptr<SwrContext, SwrContextDeleter> resampler(created);
        if (rc >= 0) rc = swr_init(resampler.get());
        if (rc < 0) {
            lane.failed_rate = rate;
            return fail(
                fmt::format("create audio resampler {}->{}: {}", rate, kTargetRate, ffmpeg_error_text(rc)));
        }
        lane.resampler = std::move(resampler);
        lane.resampler_rate = rate;
    }

    const std::size_t frames = std::min(left.size(), right.size());
    const std::int64_t delay = swr_get_delay(lane.resampler.get(), kTargetRate);
    const std::int64_t converted =
        (static_cast<std::int64_t>(frames) * kTargetRate + rate - 1) / rate;  // ceil(m x 48000 / r)
    const std::int64_t capacity =
        std::min<std::int64_t>((delay > 0 ? delay : 0) + converted + 16, std::numeric_limits<int>::max());
    std::vector<float> out_left(static_cast<std::size_t>(capacity));
    std::vector<float> out_right(static_cast<std::size_t>(capacity));
    std::uint8_t* out_planes[2] = {reinterpret_cast<std::uint8_t*>(out_left.data()),
                                   reinterpret_cast<std::uint8_t*>(out_right.data())};
    const std::uint8_t* in_planes[2] = {reinterpret_cast<const std::uint8_t*>(left.data()),
                                        reinterpret_cast<const std::uint8_t*>(right.data())};
    const int produced = swr_convert(lane.resampler.get(), out_planes, static_cast<int>(capacity), in_planes,
                                     static_cast<int>(frames));
    if (produced < 0) {
        lane.resampler.reset();
        lane.resampler_rate = 0;
        lane.failed_rate = rate;
        return fail(fmt::format("resample audio {}->{}: {}", rate, kTargetRate, ffmpeg_error_text(produced)));
    }
    out_left.resize(static_cast<std::size_t>(produced));
    out_right.resize(static_cast<std::size_t>(produced));
    left = std::move(out_left);
    right = std::move(out_right);
    return {};
}

// Where the chunk's first sample was recorded on the time line; negative
// for sound recorded before the origin.
std::int64_t recorded_position(const capture::AudioChunk& chunk, Instant origin, const RecordingClock& clock) {
    if (chunk.capture_instant < origin) return -to_samples(origin - chunk.capture_instant);
    return to_samples(clock.active_time_between(origin, chunk.capture_instant));
}

// Position of the chunk on the lane: where the lane left off while the chunk's
// recorded time agrees within the jitter allowance, otherwise its recorded
// time, so the lane never keeps an offset from the picture.
std::int64_t place_chunk(AudioLane& lane, std::int64_t recorded, bool discontinuity) {
    if (!lane.next_pts) return recorded;
    const std::int64_t next = *lane.next_pts;
    const std::int64_t drift = saturating_sub(recorded, next);
    if (!discontinuity && drift >= -kLaneJitterSamples && drift <= kLaneJitterSamples) return next;
    if (lane.resync_count < std::numeric_limits<std::uint64_t>::max()) ++lane.resync_count;
    core::log::info(kAudioLanesLogTarget, "audio lane returned to its recorded time",
                    {{"lane", lane.label},
                     {"drift_samples", drift},
                     {"drift_ms", static_cast<std::int64_t>(static_cast<__int128>(drift) * 1000 / kTargetRate)},
                     {"resyncs", lane.resync_count}});
    return recorded;
}

// Takes `count` samples from the front of the queues into a limited frame
// stamped at the base, and advances the base.
core::Result<FramePtr> take_mixed_frame(AudioMixer& mixer, std::int64_t count) {
    FramePtr frame(av_frame_alloc());
    if (frame == nullptr) return fail(ffmpeg_error_text(AVERROR(ENOMEM)));
    frame->nb_samples = static_cast<int>(count);
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = kEncoderSampleRate;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    int rc = av_channel_layout_copy(&frame->ch_layout, &stereo);
    if (rc >= 0) rc = av_frame_get_buffer(frame.get(), 0);
    if (rc < 0) return fail(ffmpeg_error_text(rc));
    const std::int64_t base = mixer.base.value_or(0);
    frame->pts = base;

    std::vector<float> block(static_cast<std::size_t>(count) * 2, 0.0f);
    float peak = 0.0f;
    const auto take = [&](std::deque<float>& queue, std::size_t channel) {
        const std::size_t available = std::min(queue.size(), static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < available; ++i) {
            const float sample = queue[i];
            block[i * 2 + channel] = sample;
            if (!std::isnan(sample)) peak = std::max(peak, std::fabs(sample));
        }
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(available));
    };
    take(mixer.left, 0);
    take(mixer.right, 1);
    apply_soft_limiter(mixer, block, peak);

    float* left = reinterpret_cast<float*>(frame->extended_data[0]);
    float* right = reinterpret_cast<float*>(frame->extended_data[1]);
    for (std::int64_t i = 0; i < count; ++i) {
        left[i] = block[static_cast<std::size_t>(i) * 2];
        right[i] = block[static_cast<std::size_t>(i) * 2 + 1];
    }
    mixer.base = saturating_add(base, count);
    return frame;
}

// A lane's chunk lands `target` past everything the mixer holds (a lane
// that was silent, such as system sound with nothing playing). The silence
// in between is queued one second at a time and emitted as it becomes ready,
// and what the encoder's audio track already covers (its own silent
// prefill) is skipped rather than mixed, so a long gap costs neither memory
// nor encoder time.
core::Status advance_over_gap(AudioMixer& mixer, AudioFrameSink& encoder, std::size_t lane_index,
                              std::int64_t target, std::uint64_t& mixed_frames) {
    auto& lane_end = mixer.lane_ends[lane_index];
    for (;;) {
        const std::int64_t held_end = saturating_add(*mixer.base, static_cast<std::int64_t>(mixer.left.size()));
        if (held_end >= target) return {};
        if (mixer.left.empty()) {
            const std::optional<std::int64_t> filled = encoder.audio_filled_until();
            if (filled && *filled > *mixer.base) {
                const std::int64_t skip_to = std::min(*filled, target);
                // The limiter recovers as it would have over the silent blocks.
                const std::int64_t blocks = saturating_sub(skip_to, *mixer.base) / kMixFrameSamples;
                const double recovered =
                    static_cast<double>(mixer.limiter_gain) + static_cast<double>(blocks) * kLimiterRecoveryPerBlock;
                mixer.limiter_gain = static_cast<float>(std::min(recovered, 1.0));
                mixer.base = skip_to;
                lane_end = lane_end ? std::max(*lane_end, skip_to) : skip_to;
                continue;
            }
        }
        // Short of the target, fill to a whole number of frames so that the
        // queue can empty and the encoder's end can be skipped to.
        std::size_t size = mixer.left.size() + static_cast<std::size_t>(kGapFillStep);
        size -= size % static_cast<std::size_t>(kMixFrameSamples);
        const std::int64_t step = std::min(saturating_sub(target, held_end),
                                           static_cast<std::int64_t>(size - mixer.left.size()));
        size = mixer.left.size() + static_cast<std::size_t>(step);
        mixer.left.resize(size, 0.0f);
        mixer.right.resize(size, 0.0f);
        const std::int64_t filled_end = saturating_add(held_end, step);
        lane_end = lane_end ? std::max(*lane_end, filled_end) : filled_end;
        core::Result<std::uint64_t> emitted = emit_mixed_frames(mixer, encoder);
        if (!emitted) return std::unexpected(std::move(emitted.error()));
        mixed_frames += *emitted;
    }
}

}  // namespace

void SwrContextDeleter::operator()(SwrContext* context) const { swr_free(&context); }

AudioLane new_audio_lane(bool noise_reduction) {
    AudioLane lane;
    lane.label = "mic";
    if (noise_reduction) {
        lane.noise_suppressors = std::make_unique<std::array<Denoiser, 2>>();
        core::log::info(kAudioLanesLogTarget, "microphone noise reduction enabled for this recording",
                        {{"lane", lane.label}, {"latency_samples", Denoiser::kLatencySamples}});
    }
    return lane;
}

AudioLane new_loopback_lane() {
    AudioLane lane;
    lane.label = "loopback";
    return lane;
}

void expect_audio_lane(AudioMixer& mixer, std::size_t lane_index) {
    if (lane_index < mixer.expected.size()) mixer.expected[lane_index] = true;
}

core::Result<std::uint64_t> end_audio_lane(AudioMixer& mixer, AudioFrameSink& encoder, std::size_t lane_index) {
    if (lane_index < mixer.ended.size()) mixer.ended[lane_index] = true;
    return emit_mixed_frames(mixer, encoder);
}

core::Status queue_win_audio(AudioFrameSink& encoder, AudioMixer& mixer, AudioLane& lane, std::size_t lane_index,
                             const capture::AudioChunk& chunk, Instant origin, const RecordingClock& clock,
                             std::uint64_t& mixed_frames) {
    const std::size_t n = chunk.samples.size();
    const std::size_t channels = std::max<std::size_t>(chunk.channels, 1);
    const std::uint32_t rate = chunk.sample_rate;
    if (n == 0 || rate == 0 || n < channels) return {};

    // A mono device feeds both sides; channels past the second are dropped.
    std::vector<float> left = extract_channel_plane(chunk.samples, channels, 0);
    std::vector<float> right = extract_channel_plane(chunk.samples, channels, std::min<std::size_t>(1, channels - 1));

    if (rate != kTargetRate) {
        if (lane.failed_rate == rate) return {};
        core::Status resampled = resample_planes(lane, rate, left, right);
        if (!resampled) return resampled;
    }

    if (lane.noise_suppressors) {
        (*lane.noise_suppressors)[0].denoise_plane(left);
        (*lane.noise_suppressors)[1].denoise_plane(right);
    }
    // Muting after the suppressors also silences what they still hold.
    if (lane.muted) {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
    }

    const std::size_t k = std::min(left.size(), right.size());
    if (k == 0) return {};
    const auto count = static_cast<std::int64_t>(k);

    std::int64_t position =
        place_chunk(lane, recorded_position(chunk, origin, clock), chunk.discontinuity);
    const std::int64_t chunk_end = saturating_add(position, count);
    // What the lane already placed, what came before the origin and what the
    // mix has already emitted (a lane that lagged beyond the hold) is cut
    // from the front; the rest keeps its place.
    std::int64_t from = std::max<std::int64_t>(position, 0);
    if (lane.next_pts) from = std::max(from, *lane.next_pts);
    lane.next_pts = lane.next_pts ? std::max(*lane.next_pts, chunk_end) : chunk_end;
    // The mix starts at the origin: sound a source recorded after it is
    // placed there even when another source delivered first.
    if (!mixer.base) mixer.base = 0;
    from = std::max(from, *mixer.base);
    if (from < chunk_end) {
        if (from - *mixer.base > static_cast<std::int64_t>(mixer.left.size())) {
            core::Status crossed = advance_over_gap(mixer, encoder, lane_index, from, mixed_frames);
            if (!crossed) return crossed;
        }
        // The emission while crossing may have moved the base past `from`.
        from = std::max(from, *mixer.base);
    }
    if (from < chunk_end) {
        const auto skip = static_cast<std::size_t>(from - position);
        const auto offset = static_cast<std::size_t>(from - *mixer.base);
        const std::size_t placed = k - skip;
        const std::size_t needed = offset + placed;
        if (mixer.left.size() < needed) mixer.left.resize(needed, 0.0f);
        if (mixer.right.size() < needed) mixer.right.resize(needed, 0.0f);
        for (std::size_t i = 0; i < placed; ++i) {
            mixer.left[offset + i] += left[skip + i];
            mixer.right[offset + i] += right[skip + i];
        }
        auto& lane_end = mixer.lane_ends[lane_index];
        lane_end = lane_end ? std::max(*lane_end, chunk_end) : chunk_end;
    }

    core::Result<std::uint64_t> emitted = emit_mixed_frames(mixer, encoder);
    if (!emitted) return std::unexpected(std::move(emitted.error()));
    mixed_frames += *emitted;
    return {};
}

void reset_noise_suppressors(AudioLane& lane) {
    if (!lane.noise_suppressors) return;
    for (Denoiser& denoiser : *lane.noise_suppressors) denoiser.reset();
}

core::Result<std::uint64_t> emit_mixed_frames(AudioMixer& mixer, AudioFrameSink& encoder) {
    std::optional<std::int64_t> newest;
    for (const auto& end : mixer.lane_ends) {
        if (end) newest = newest ? std::max(*newest, *end) : *end;
    }
    if (!newest) return 0;
    // The mix goes as far as every lane still delivering has come (one
    // expected but not yet started has come as far as the mix's start), and
    // never stays more than the hold behind the newest lane: a lane that lags
    // further is silence there, and what it delivers later lands within the
    // hold.
    std::int64_t ready = *newest;
    for (std::size_t lane = 0; lane < mixer.lane_ends.size(); ++lane) {
        if (mixer.ended[lane]) continue;
        const std::optional<std::int64_t>& end = mixer.lane_ends[lane];
        const std::optional<std::int64_t> reached = end ? end : (mixer.expected[lane] ? mixer.base : std::nullopt);
        if (reached) ready = std::min(ready, *reached);
    }
    ready = std::max(ready, saturating_sub(*newest, std::max<std::int64_t>(mixer.hold_samples, 0)));

    std::uint64_t pushed = 0;
    if (mixer.left.size() < static_cast<std::size_t>(kMixFrameSamples)) return pushed;
    while (saturating_add(mixer.base.value_or(0), kMixFrameSamples) <= ready) {
        core::Result<FramePtr> frame = take_mixed_frame(mixer, kMixFrameSamples);
        if (!frame) return std::unexpected(std::move(frame.error()));
        core::Status sent = encoder.push_audio_frame(std::move(*frame));
        if (!sent) return std::unexpected(std::move(sent.error()));
        ++pushed;
        if (mixer.left.size() < static_cast<std::size_t>(kMixFrameSamples)) break;
    }
    return pushed;
}

core::Result<std::uint64_t> flush_mixer(AudioMixer& mixer, AudioFrameSink& encoder) {
    std::optional<std::int64_t> newest;
    for (const auto& end : mixer.lane_ends) {
        if (end) newest = newest ? std::max(*newest, *end) : *end;
    }
    if (newest) {
        for (auto& end : mixer.lane_ends) {
            if (end) end = newest;
        }
    }
    // Nothing more comes: no lane is waited for.
    mixer.ended.fill(true);
    core::Result<std::uint64_t> pushed = emit_mixed_frames(mixer, encoder);
    if (!pushed) return pushed;
    if (!mixer.left.empty()) {
        core::Result<FramePtr> frame = take_mixed_frame(mixer, static_cast<std::int64_t>(mixer.left.size()));
        if (!frame) return std::unexpected(std::move(frame.error()));
        core::Status sent = encoder.push_audio_frame(std::move(*frame));
        if (!sent) return std::unexpected(std::move(sent.error()));
        ++*pushed;
    }
    return pushed;
}

void apply_soft_limiter(AudioMixer& mixer, std::span<float> interleaved, float peak) {
    const float target = peak > kLimiterCeiling ? kLimiterCeiling / peak : 1.0f;
    const float gain = mixer.limiter_gain;
    const float start = std::min(target, gain);
    float end = target;
    if (!(target < gain)) {
        const float raised = gain + kLimiterRecoveryPerBlock;
        end = std::isnan(raised) ? target : std::min(target, raised);
    }
    const std::size_t pairs = interleaved.size() / 2;
    const float step = pairs > 1 ? (end - start) / static_cast<float>(pairs - 1) : 0.0f;
    for (std::size_t i = 0; i < pairs; ++i) {
        const float factor = start + static_cast<float>(i) * step;
        interleaved[i * 2] = std::clamp(interleaved[i * 2] * factor, -1.0f, 1.0f);
        interleaved[i * 2 + 1] = std::clamp(interleaved[i * 2 + 1] * factor, -1.0f, 1.0f);
    }
    mixer.limiter_gain = end;
}

void apply_mic_makeup_gain(MakeupGain& state, std::span<float> samples, std::uint16_t channels) {
    const std::size_t n = samples.size();
    if (n == 0) return;
    double sum_of_squares = 0.0;
    float peak = 0.0f;
    for (float sample : samples) {
        if (!std::isfinite(sample)) continue;
        sum_of_squares += static_cast<double>(sample) * static_cast<double>(sample);
        peak = std::max(peak, std::fabs(sample));
    }
    const double rms = std::sqrt(sum_of_squares / static_cast<double>(n));

    if (rms > static_cast<double>(0.003f)) {
        const float target = static_cast<float>(std::clamp(0.125 / rms, 1.0, 8.0));
        const std::size_t frames = n / std::max<std::size_t>(channels, 1);
        // Per 3840 frames (80 ms at 48 kHz): up by 6 %, down by 11 %.
        const float t = static_cast<float>(frames) / 3840.0f;
        if (state.gain < target) {
            state.gain = std::min(state.gain * std::pow(1.06f, t), target);
        } else {
            state.gain = std::max({state.gain * std::pow(0.89f, t), target, 1.0f});
        }
    }

    const float headroom = peak > 0.0f ? std::max(0.99f / peak, 1.0f) : 8.0f;
    const float applied = std::min({state.gain, headroom, 8.0f});
    if (applied > 1.0f) {
        for (float& sample : samples) sample *= applied;
    }
    state.largest_applied = std::max(state.largest_applied, applied);
}

float peak_to_meter_level(std::span<const float> samples) {
    float peak = 0.0f;
    for (float sample : samples) {
        if (std::isfinite(sample)) peak = std::max(peak, std::fabs(sample));
    }
    peak = std::min(peak, 1.0f);
    if (!(peak > 0.0f)) return 0.0f;
    return std::clamp((20.0f * std::log10(peak) + 60.0f) / 60.0f, 0.0f, 1.0f);
}

void update_mic_level(RecordingClock& clock, std::span<const float> samples) {
    const float meter = peak_to_meter_level(samples);
    if (meter >= 0.08f) clock.input_detected().store(true);
    const float scaled = std::round(meter * 1000.0f);
    std::uint32_t value = 0;
    if (scaled > 4294967040.0f) {
        value = std::numeric_limits<std::uint32_t>::max();
    } else if (scaled > 0.0f) {
        value = static_cast<std::uint32_t>(scaled);
    }
    std::atomic<std::uint32_t>& level = clock.mic_level_milli();
    std::uint32_t current = level.load();
    while (current < value && !level.compare_exchange_weak(current, value)) {
    }
}

}  // namespace zolmi::recording
