#include "recording/audio_lanes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

#include "core/log.hpp"
#include "media_probe.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::recording {
namespace {


// Keeps every frame the mixer emits.
class RecordingSink : public AudioFrameSink {
public:
    struct Frame {
        std::int64_t pts;
        std::vector<float> left;
        std::vector<float> right;
    };
    core::Status push_audio_frame(FramePtr frame) override {
        Frame kept{frame->pts, {}, {}};
        const auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
        const auto* right = reinterpret_cast<const float*>(frame->extended_data[1]);
        kept.left.assign(left, left + frame->nb_samples);
        kept.right.assign(right, right + frame->nb_samples);
        frames.push_back(std::move(kept));
        return {};
    }
    std::vector<Frame> frames;
};

// Collects log records while alive; any thread may log meanwhile.
class LogCapture {
public:
    LogCapture() {
        core::log::set_level(core::log::Level::info);
        core::log::set_hook([this](const core::log::Record& record) {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        });
    }
    ~LogCapture() { core::log::set_hook(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<core::log::Record> find(std::string_view message) const {
        std::lock_guard lock(mutex_);
        std::vector<core::log::Record> found;
        for (const auto& record : records_) {
            if (record.message == message) found.push_back(record);
        }
        return found;
    }
    static std::string field(const core::log::Record& record, std::string_view name) {
        for (const auto& field : record.fields) {
            if (field.name == name) return field.value;
        }
        return "<missing>";
    }
private:
    mutable std::mutex mutex_;
    std::vector<core::log::Record> records_;
};

capture::AudioChunk chunk(std::size_t frames, std::uint32_t rate, std::uint16_t channels, float value = 0.1f) {
    return capture::AudioChunk{std::vector<float>(frames * channels, value), {}, rate, channels};
}

// Recording time of a position in 48 kHz samples (rounded up, so the lane's
// truncation gives the position back).
std::chrono::nanoseconds at_sample(std::int64_t samples) {
    return std::chrono::nanoseconds((samples * 1000000000 + 47999) / 48000);
}

// The recording's origin; chunks are stamped relative to it.
const Instant kOrigin = Instant{} + std::chrono::hours(1);

capture::AudioChunk captured_at(capture::AudioChunk c, std::int64_t at) {
    c.capture_instant = kOrigin + at_sample(at);
    return c;
}

struct Pump {
    RecordingSink sink;
    AudioMixer mixer;
    AudioLane mic = new_audio_lane(false);
    AudioLane loopback = new_loopback_lane();
    RecordingClock clock;
    std::uint64_t mixed = 0;

    core::Status mic_chunk(const capture::AudioChunk& c, std::int64_t at) {
        return queue_win_audio(sink, mixer, mic, kMicLaneIndex, captured_at(c, at), kOrigin, clock, mixed);
    }
    core::Status loopback_chunk(const capture::AudioChunk& c, std::int64_t at) {
        return queue_win_audio(sink, mixer, loopback, kLoopbackLaneIndex, captured_at(c, at), kOrigin, clock, mixed);
    }
};

// The mix, sample by sample from position 0, as the sink received it
// (frames must follow each other without holes or overlaps).
std::vector<float> mixed_left(const RecordingSink& sink) {
    std::vector<float> out;
    for (const auto& frame : sink.frames) {
        EXPECT_EQ(frame.pts, static_cast<std::int64_t>(out.size())) << "frames follow each other";
        out.insert(out.end(), frame.left.begin(), frame.left.end());
    }
    return out;
}

// A chunk whose every sample tells which 480-sample chunk of its source it is.
capture::AudioChunk numbered(std::int64_t index, float scale) {
    return chunk(480, 48000, 2, scale * static_cast<float>(1 + index % 50) / 50.0f);
}

TEST(AudioLanes, ALateButCompleteDeliveryLandsAtItsRecordedTime) {
    // One source holds back 0.6 s of its chunks, then delivers them at once;
    // the other keeps going meanwhile. Each lane in turn is the late one.
    for (const std::size_t late : {kMicLaneIndex, kLoopbackLaneIndex}) {
        SCOPED_TRACE(late == kMicLaneIndex ? "microphone late" : "system sound late");
        Pump pump;
        auto deliver = [&](std::size_t lane, std::int64_t index) {
            // Distinct scales keep the two sources apart in the sum.
            const float scale = lane == kMicLaneIndex ? 0.25f : 0.5f;
            return lane == kMicLaneIndex ? pump.mic_chunk(numbered(index, scale), index * 480)
                                         : pump.loopback_chunk(numbered(index, scale), index * 480);
        };
        const std::size_t other = late == kMicLaneIndex ? kLoopbackLaneIndex : kMicLaneIndex;
        constexpr std::int64_t kChunks = 400;  // 4 s
        std::int64_t late_next = 0;
        for (std::int64_t i = 0; i < kChunks; ++i) {
            ASSERT_TRUE(deliver(other, i));
            // Chunks 100 to 159 of the late source come only with chunk 160 of the other.
            if (i >= 100 && i < 160) continue;
            while (late_next <= i) ASSERT_TRUE(deliver(late, late_next++));
        }
        ASSERT_TRUE(flush_mixer(pump.mixer, pump.sink));
        const std::vector<float> mix = mixed_left(pump.sink);
        ASSERT_EQ(mix.size(), static_cast<std::size_t>(kChunks * 480));
        for (std::size_t at = 0; at < mix.size(); ++at) {
            const auto index = static_cast<std::int64_t>(at / 480);
            const float expected = numbered(index, 0.25f).samples[0] + numbered(index, 0.5f).samples[0];
            ASSERT_FLOAT_EQ(mix[at], expected) << "sample " << at;
        }
        EXPECT_EQ(pump.mic.resync_count + pump.loopback.resync_count, 0u);
    }
}

TEST(AudioLanes, JitterKeepsTheLaneGoingAndAGapBecomesSilenceOfItsLength) {
    LogCapture logs;
    Pump pump;
    ASSERT_TRUE(pump.mic_chunk(chunk(480, 48000, 2, 0.5f), 0));
    // Stamped 200 samples late, then 240 early of where the lane stands: jitter.
    ASSERT_TRUE(pump.mic_chunk(chunk(480, 48000, 2, 0.5f), 480 + 200));
    ASSERT_TRUE(pump.mic_chunk(chunk(480, 48000, 2, 0.5f), 960 - 240));
    EXPECT_EQ(pump.mic.next_pts, 1440);
    EXPECT_TRUE(logs.find("audio lane returned to its recorded time").empty());

    // The device delivered nothing for 1000 samples.
    ASSERT_TRUE(pump.mic_chunk(chunk(480, 48000, 2, 0.5f), 1440 + 1000));
    // It lost 100 samples and says so: that small gap is kept exactly too.
    capture::AudioChunk after_loss = chunk(480, 48000, 2, 0.5f);
    after_loss.discontinuity = true;
    ASSERT_TRUE(pump.mic_chunk(after_loss, 2920 + 100));
    // Stamped 1000 samples before where the lane stands: the sound it already
    // placed is not added twice, the rest lands at its time.
    ASSERT_TRUE(pump.mic_chunk(chunk(1480, 48000, 2, 0.5f), 3500 - 1000));
    EXPECT_EQ(pump.mic.resync_count, 3u);
    const auto returned = logs.find("audio lane returned to its recorded time");
    ASSERT_EQ(returned.size(), 3u);
    EXPECT_EQ(LogCapture::field(returned[0], "lane"), "mic");
    EXPECT_EQ(LogCapture::field(returned[0], "drift_samples"), "1000");
    EXPECT_EQ(LogCapture::field(returned[0], "drift_ms"), "20");

    ASSERT_TRUE(flush_mixer(pump.mixer, pump.sink));
    const std::vector<float> mix = mixed_left(pump.sink);
    ASSERT_EQ(mix.size(), 3980u);
    for (std::size_t at = 0; at < mix.size(); ++at) {
        const bool silent = (at >= 1440 && at < 2440) || (at >= 2920 && at < 3020);
        ASSERT_EQ(mix[at], silent ? 0.0f : 0.5f) << "sample " << at;
    }
}

TEST(AudioLanes, SoundRecordedBeforeTheOriginIsCut) {
    Pump pump;
    capture::AudioChunk straddling = chunk(480, 48000, 2, 0.5f);
    straddling.capture_instant = kOrigin - at_sample(240);
    ASSERT_TRUE(queue_win_audio(pump.sink, pump.mixer, pump.mic, kMicLaneIndex, straddling, kOrigin, pump.clock,
                                pump.mixed));
    ASSERT_TRUE(flush_mixer(pump.mixer, pump.sink));
    ASSERT_EQ(mixed_left(pump.sink).size(), 240u) << "only what was recorded from the origin on";
}

TEST(AudioLanes, TheMixWaitsForALaggingLaneButNotBeyondTheHold) {
    constexpr std::int64_t kHold = kMixerHoldSamples;
    // The system sound delivers 0.1 s, then nothing: the microphone goes on.
    Pump pump;
    std::size_t most_held = 0;
    std::int64_t at = 0;
    for (; at < 4800; at += 480) {
        ASSERT_TRUE(pump.loopback_chunk(chunk(480, 48000, 2, 0.5f), at));
        ASSERT_TRUE(pump.mic_chunk(chunk(480, 48000, 2, 0.25f), at));
    }
    for (; at < 4800 + kHold - 480; at += 480) {
        ASSERT_TRUE(pump.mic_chunk(chunk(480, 48000, 2, 0.25f), at));
        most_held = std::max(most_held, pump.mixer.left.size());
    }
    EXPECT_EQ(*pump.mixer.base, 4096) << "waits while the system sound may still come";
    for (; at < 12 * 48000; at += 480) {
        ASSERT_TRUE(pump.mic_chunk(chunk(480, 48000, 2, 0.25f), at));
        most_held = std::max(most_held, pump.mixer.left.size());
    }
    EXPECT_LE(most_held, static_cast<std::size_t>(kHold + 2 * kMixFrameSamples)) << "memory stays bounded";
    // The mix runs the hold behind the newest lane, never further.
    const std::int64_t base = *pump.mixer.base;
    EXPECT_LE(base, at - kHold);
    EXPECT_GT(base, at - kHold - kMixFrameSamples);

    // The device hands over its last 1.5 s late: what lies within the hold
    // lands at its recorded time; only what the mix had already emitted is lost.
    for (std::int64_t late = at - 72000; late < at; late += 480) {
        ASSERT_TRUE(pump.loopback_chunk(chunk(480, 48000, 2, 0.5f), late));
    }
    ASSERT_TRUE(pump.loopback_chunk(chunk(480, 48000, 2, 0.5f), at));
    ASSERT_TRUE(pump.mic_chunk(chunk(480, 48000, 2, 0.25f), at));
    ASSERT_TRUE(flush_mixer(pump.mixer, pump.sink));
    const std::vector<float> mix = mixed_left(pump.sink);
    ASSERT_EQ(mix.size(), static_cast<std::size_t>(at + 480));
    for (std::size_t i = 0; i < mix.size(); ++i) {
        const bool both = i < 4800 || i >= static_cast<std::size_t>(base);
        ASSERT_FLOAT_EQ(mix[i], both ? 0.75f : 0.25f) << "sample " << i;
    }
}

TEST(AudioLanes, AnExpectedLaneThatNeverStartsHoldsTheMixOnlyUpToTheHold) {
    struct Case {
        const char* name;
        bool expected;
        bool ended;
        std::int64_t held;  // samples of microphone held before the first frame goes out
    };
    // Expected: the first frame goes once the microphone is the hold past its end.
    constexpr std::int64_t kPastTheHold = (kMixerHoldSamples + kMixFrameSamples + 511) / 512 * 512;
    for (const Case& c : {Case{"not expected", false, false, 1024}, Case{"expected", true, false, kPastTheHold},
                          Case{"expected, then its source ended", true, true, 1024}}) {
        SCOPED_TRACE(c.name);
        Pump pump;
        if (c.expected) expect_audio_lane(pump.mixer, kLoopbackLaneIndex);
        if (c.ended) {
            ASSERT_TRUE(end_audio_lane(pump.mixer, pump.sink, kLoopbackLaneIndex));
        }
        std::int64_t at = 0;
        while (pump.sink.frames.empty() && at < 20 * 48000) {
            ASSERT_TRUE(pump.mic_chunk(chunk(512, 48000, 2, 0.25f), at));
            at += 512;
        }
        EXPECT_EQ(at, c.held);
    }
}

// Keeps only what a long gap test needs: each frame's position and length,
// whether it was silent, and the most the mixer held while it pushed.
class GapSink : public AudioFrameSink {
public:
    explicit GapSink(const AudioMixer& mixer) : mixer_(mixer) {}
    core::Status push_audio_frame(FramePtr frame) override {
        most_held = std::max(most_held, mixer_.left.size());
        const auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
        const auto* right = reinterpret_cast<const float*>(frame->extended_data[1]);
        bool silent = true;
        for (int i = 0; i < frame->nb_samples; ++i) silent = silent && left[i] == 0.0f && right[i] == 0.0f;
        frames.push_back({frame->pts, frame->nb_samples, silent});
        return {};
    }
    // As the encoder with its silent prefill: its track reaches at least `prefilled`.
    std::optional<std::int64_t> audio_filled_until() const override {
        if (!prefilled) return std::nullopt;
        const std::int64_t pushed = frames.empty() ? 0 : frames.back().pts + frames.back().samples;
        return std::max(*prefilled, pushed);
    }

    struct Frame {
        std::int64_t pts;
        int samples;
        bool silent;
    };
    std::vector<Frame> frames;
    std::size_t most_held = 0;
    std::optional<std::int64_t> prefilled;

private:
    const AudioMixer& mixer_;
};

// System sound that stays silent for 30 minutes, then plays again, as the
// only lane: the silence is queued in bounded steps, and what the encoder
// already covers is not mixed again.
TEST(AudioLanes, ALongSilenceOnTheOnlyLaneIsCrossedInBoundedMemory) {
    constexpr std::int64_t kGap = 30LL * 60 * 48000;
    for (bool prefill : {false, true}) {
        SCOPED_TRACE(prefill ? "encoder prefilled the gap" : "encoder without prefill");
        AudioMixer mixer;
        GapSink sink(mixer);
        if (prefill) sink.prefilled = kGap - 2 * 48000;  // the prefill trails the video by 2 s
        AudioLane loopback = new_loopback_lane();
        RecordingClock clock;
        std::uint64_t mixed = 0;
        auto queue = [&](std::int64_t at) {
            return queue_win_audio(sink, mixer, loopback, kLoopbackLaneIndex, captured_at(chunk(480, 48000, 2, 0.5f), at),
                                   kOrigin, clock, mixed);
        };
        ASSERT_TRUE(queue(0));
        ASSERT_TRUE(queue(kGap));
        EXPECT_LE(sink.most_held, static_cast<std::size_t>(2 * 48000 + 1024));
        EXPECT_LT(mixer.left.size(), 1024u);
        EXPECT_EQ(mixed, sink.frames.size());
        ASSERT_FALSE(sink.frames.empty());
        EXPECT_FALSE(sink.frames.front().silent);  // the first chunk
        // Frames follow each other without holes up to the new chunk, which
        // is still held (less than a frame).
        std::int64_t next = sink.frames.front().pts;
        for (const auto& frame : sink.frames) {
            if (frame.pts != next) {
                ASSERT_TRUE(prefill) << "hole at " << next;
                EXPECT_EQ(frame.pts, kGap - 2 * 48000);  // skipped straight to the encoder's end
            }
            next = frame.pts + frame.samples;
        }
        EXPECT_EQ(*mixer.base, next);
        EXPECT_EQ(next + static_cast<std::int64_t>(mixer.left.size()), kGap + 480);
        if (prefill) {
            // About one second of silence before the queue empties, then the
            // two seconds the prefill trails: not thirty minutes of frames.
            EXPECT_LE(sink.frames.size(), 48u + 94u);
        }
    }
}

TEST(AudioLanes, PausedTimeIsCutOutOfThePosition) {
    Instant now = kOrigin;
    Pump pump;
    RecordingClock clock([&] { return now; });
    now = kOrigin + std::chrono::seconds(1);
    clock.pause_recording_clock();
    now = kOrigin + std::chrono::seconds(3);
    clock.resume_recording_clock(true);
    capture::AudioChunk late = chunk(480, 48000, 2);
    late.capture_instant = kOrigin + std::chrono::seconds(4);
    ASSERT_TRUE(queue_win_audio(pump.sink, pump.mixer, pump.loopback, kLoopbackLaneIndex, late, kOrigin, clock,
                                pump.mixed));
    EXPECT_EQ(pump.loopback.next_pts, 2 * 48000 + 480) << "4 s after the origin with 2 s paused";
    ASSERT_TRUE(flush_mixer(pump.mixer, pump.sink));
    const std::vector<float> mix = mixed_left(pump.sink);
    ASSERT_EQ(mix.size(), 2u * 48000 + 480);
    EXPECT_EQ(mix[2 * 48000 - 1], 0.0f);
    EXPECT_EQ(mix[2 * 48000], 0.1f);
}

TEST(AudioLanes, MonoDeviceFeedsBothSidesAndExtraChannelsAreDropped) {
    Pump pump;
    capture::AudioChunk mono = chunk(1024, 48000, 1);
    for (std::size_t i = 0; i < mono.samples.size(); ++i) mono.samples[i] = static_cast<float>(i) / 2048.0f;
    mono.samples[5] = std::numeric_limits<float>::quiet_NaN();
    mono.samples[6] = std::numeric_limits<float>::infinity();
    ASSERT_TRUE(pump.mic_chunk(mono, 0));
    ASSERT_EQ(pump.sink.frames.size(), 1u) << "one lane alone emits as soon as 1024 samples are held";
    EXPECT_EQ(pump.sink.frames[0].left, pump.sink.frames[0].right);
    EXPECT_EQ(pump.sink.frames[0].left[4], 4.0f / 2048.0f);
    EXPECT_EQ(pump.sink.frames[0].left[5], 0.0f) << "not a number enters the mix as 0";
    EXPECT_EQ(pump.sink.frames[0].left[6], 0.0f) << "infinity enters the mix as 0";
    EXPECT_EQ(pump.mixed, 1u);

    capture::AudioChunk six = chunk(1024, 48000, 6);
    for (std::size_t i = 0; i < six.samples.size(); ++i) six.samples[i] = static_cast<float>(i % 6) / 10.0f;
    ASSERT_TRUE(pump.mic_chunk(six, 1024));
    ASSERT_EQ(pump.sink.frames.size(), 2u);
    for (float sample : pump.sink.frames[1].left) ASSERT_EQ(sample, 0.0f);
    for (float sample : pump.sink.frames[1].right) ASSERT_EQ(sample, 0.1f);

    // Too short to hold one frame of every channel, or no rate: nothing happens.
    ASSERT_TRUE(pump.mic_chunk(capture::AudioChunk{{0.5f}, {}, 48000, 2}, 4096));
    ASSERT_TRUE(pump.mic_chunk(capture::AudioChunk{{0.5f, 0.5f}, {}, 0, 2}, 4096));
    EXPECT_EQ(pump.mic.next_pts, 2048);
}

TEST(AudioLanes, ResamplerIsBuiltPerRateAndAFailedRateIsRemembered) {
    LogCapture logs;
    Pump pump;
    ASSERT_TRUE(pump.mic_chunk(chunk(441, 44100, 1), 0));
    auto started = logs.find("resampling audio lane to encoder rate");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(LogCapture::field(started[0], "source_rate"), "44100");
    EXPECT_EQ(LogCapture::field(started[0], "target_rate"), "48000");
    EXPECT_EQ(LogCapture::field(started[0], "lane"), "mic");

    ASSERT_TRUE(pump.mic_chunk(chunk(480, 48000, 1), 480));
    ASSERT_TRUE(pump.mic_chunk(chunk(441, 44100, 1), 960));
    EXPECT_TRUE(logs.find("audio device rate changed; rebuilding resampler").empty());
    ASSERT_TRUE(pump.mic_chunk(chunk(320, 32000, 1), 1440));
    auto changed = logs.find("audio device rate changed; rebuilding resampler");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(LogCapture::field(changed[0], "from"), "44100");
    EXPECT_EQ(LogCapture::field(changed[0], "to"), "32000");

    // A rate FFmpeg cannot take fails once and is then dropped silently.
    const std::uint32_t impossible = 3000000000u;
    auto failed = pump.mic_chunk(chunk(480, impossible, 2), 2000);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("create audio resampler 3000000000->48000: "))
        << failed.error().to_string();
    EXPECT_EQ(pump.mic.failed_rate, impossible);
    const auto next = pump.mic.next_pts;
    EXPECT_TRUE(pump.mic_chunk(chunk(480, impossible, 2), 2000));
    EXPECT_EQ(pump.mic.next_pts, next);
    EXPECT_TRUE(pump.mic_chunk(chunk(480, 48000, 2), 2000));
    EXPECT_NE(pump.mic.next_pts, next) << "other rates keep working";
}

TEST(AudioLanes, MixerWaitsForEveryLaneAndAddsThemWithoutScaling) {
    Pump pump;
    ASSERT_TRUE(pump.loopback_chunk(chunk(512, 48000, 2, 0.25f), 0));
    ASSERT_TRUE(pump.mic_chunk(chunk(2048, 48000, 2, 0.25f), 0));
    EXPECT_TRUE(pump.sink.frames.empty()) << "the loopback lane has delivered only 512 samples";
    ASSERT_TRUE(pump.loopback_chunk(chunk(512, 48000, 2, 0.25f), 512));
    ASSERT_EQ(pump.sink.frames.size(), 1u);
    EXPECT_EQ(pump.sink.frames[0].pts, 0);
    EXPECT_FLOAT_EQ(pump.sink.frames[0].left[0], 0.5f) << "lanes are added without scaling";
    EXPECT_EQ(pump.mixed, pump.sink.frames.size());
}

TEST(AudioLanes, FlushEmitsEverythingHeldWithAShortLastFrame) {
    Pump pump;
    ASSERT_TRUE(pump.loopback_chunk(chunk(400, 48000, 2, 0.25f), 0));
    ASSERT_TRUE(pump.mic_chunk(chunk(1500, 48000, 2, 0.25f), 0));
    EXPECT_TRUE(pump.sink.frames.empty());
    auto flushed = flush_mixer(pump.mixer, pump.sink);
    ASSERT_TRUE(flushed);
    EXPECT_EQ(*flushed, 2u);
    ASSERT_EQ(pump.sink.frames.size(), 2u);
    EXPECT_EQ(pump.sink.frames[0].left.size(), 1024u);
    EXPECT_EQ(pump.sink.frames[1].left.size(), 476u);
    EXPECT_EQ(pump.sink.frames[1].pts, 1024);
    EXPECT_TRUE(pump.mixer.left.empty());
}

TEST(AudioLanes, MutedMicWithNoiseReductionIsSilentAtOnce) {
    LogCapture logs;
    Pump pump;
    pump.mic = new_audio_lane(true);
    ASSERT_EQ(logs.find("microphone noise reduction enabled for this recording").size(), 1u);
    ASSERT_TRUE(pump.mic_chunk(chunk(4096, 48000, 2, 0.5f), 0));
    pump.mic.muted = true;
    ASSERT_TRUE(pump.mic_chunk(chunk(2048, 48000, 2, 0.5f), 4096));
    const auto& sink = pump.sink;
    AudioLane& mic = pump.mic;
    ASSERT_EQ(sink.frames.size(), 6u);
    // The first 4096 samples are the denoised (delayed) tone; from the muted
    // chunk on everything is zero, also what the suppressor still held.
    EXPECT_NE(sink.frames[3].left[1023], 0.0f);
    for (std::size_t f = 4; f < 6; ++f) {
        for (float sample : sink.frames[f].left) ASSERT_EQ(sample, 0.0f);
    }

    reset_noise_suppressors(mic);
    EXPECT_EQ((*mic.noise_suppressors)[0].fill_count(), 0u);
}

TEST(AudioLanes, SoftLimiterDropsAtOnceAndRecoversSlowly) {
    AudioMixer mixer;
    std::vector<float> loud(2 * 100, 1.25f);
    apply_soft_limiter(mixer, loud, 1.25f);
    for (float sample : loud) ASSERT_FLOAT_EQ(sample, 0.98f);
    EXPECT_FLOAT_EQ(mixer.limiter_gain, 0.784f);

    std::vector<float> quiet(2 * 100, 0.5f);
    apply_soft_limiter(mixer, quiet, 0.5f);
    EXPECT_FLOAT_EQ(quiet.front(), 0.5f * 0.784f);
    EXPECT_NEAR(quiet.back(), 0.5f * 0.7973f, 1e-4f);
    EXPECT_NEAR(mixer.limiter_gain, 0.7973f, 1e-4f);

    // Below the ceiling with full gain nothing changes; a single pair uses the start gain.
    AudioMixer fresh;
    std::vector<float> pair{0.9f, -0.9f};
    apply_soft_limiter(fresh, pair, 0.9f);
    EXPECT_EQ(pair, (std::vector<float>{0.9f, -0.9f}));
    EXPECT_FLOAT_EQ(fresh.limiter_gain, 1.0f);
}

TEST(AudioLanes, MakeupGainRaisesQuietMicsWithoutClipping) {
    // 480 stereo frames, RMS 0.01, peak 0.05.
    std::vector<float> quiet(960, 0.0f);
    const float spike = 0.05f;
    const float rest = std::sqrt((0.01f * 0.01f * 960 - spike * spike) / 959);
    for (std::size_t i = 0; i < quiet.size(); ++i) quiet[i] = i == 0 ? spike : (i % 2 ? rest : -rest);
    const std::vector<float> before = quiet;
    MakeupGain state;
    apply_mic_makeup_gain(state, quiet, 2);
    EXPECT_NEAR(state.gain, 1.0073f, 1e-4f);
    EXPECT_NEAR(state.largest_applied, 1.0073f, 1e-4f);
    EXPECT_NEAR(quiet[0], spike * 1.0073f, 1e-5f);

    // A loud peak caps the boost at 0.99 / peak.
    state.gain = 8.0f;
    std::vector<float> peaky(960, 0.01f);
    peaky[3] = 0.9f;
    apply_mic_makeup_gain(state, peaky, 2);
    EXPECT_NEAR(peaky[3], 0.99f, 1e-5f);
    EXPECT_NEAR(state.largest_applied, 1.1f, 1e-5f);

    // Never attenuates: a loud chunk stays as it is.
    MakeupGain fresh;
    std::vector<float> loud(960, 0.5f);
    apply_mic_makeup_gain(fresh, loud, 2);
    EXPECT_EQ(loud[0], 0.5f);
    EXPECT_FLOAT_EQ(fresh.gain, 1.0f);
    // Silence and an empty chunk change nothing.
    std::vector<float> silent(960, 0.0f);
    apply_mic_makeup_gain(fresh, silent, 2);
    apply_mic_makeup_gain(fresh, std::span<float>(), 2);
    EXPECT_FLOAT_EQ(fresh.gain, 1.0f);
}

TEST(AudioLanes, MeterScaleAndLevelUpdate) {
    struct Case {
        std::vector<float> samples;
        float level;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const Case& c : {Case{{1.0f}, 1.0f}, Case{{-2.0f}, 1.0f}, Case{{std::pow(10.0f, -1.5f)}, 0.5f},
                          Case{{0.001f}, 0.0f}, Case{{0.0001f}, 0.0f}, Case{{}, 0.0f}, Case{{0.0f, 0.0f}, 0.0f},
                          Case{{nan, inf, -0.1f}, 40.0f / 60.0f}}) {
        EXPECT_NEAR(peak_to_meter_level(c.samples), c.level, 1e-6f);
    }

    RecordingClock clock;
    // Peak 10^(-2.77) gives a level just under 0.08.
    update_mic_level(clock, std::vector<float>{std::pow(10.0f, -2.77f)});
    EXPECT_FALSE(clock.input_detected().load());
    EXPECT_EQ(clock.mic_level_milli().load(), 77u);
    update_mic_level(clock, std::vector<float>{std::pow(10.0f, -1.5f)});
    EXPECT_TRUE(clock.input_detected().load());
    EXPECT_EQ(clock.mic_level_milli().load(), 500u);
    update_mic_level(clock, std::vector<float>{0.001f});
    EXPECT_EQ(clock.mic_level_milli().load(), 500u) << "the level is a running maximum";
}

TEST(AudioLanes, ResampledMonoToneKeepsFrequencyAndLevelThroughAac) {
    zolmi::test::TempDir dir;
    const auto path = dir / "tone.mp4";
    auto opened = open_mp4_encoder(path, EncoderSettings{1000000, 320, 240, 30});
    ASSERT_TRUE(opened) << opened.error().chain();
    Mp4Encoder& encoder = **opened;

    AudioMixer mixer;
    AudioLane mic = new_audio_lane(false);
    RecordingClock clock;
    std::uint64_t mixed = 0;
    constexpr double kFrequency = 1000.0;
    constexpr double kAmplitude = 0.5;
    constexpr std::size_t kChunk = 441;  // 10 ms at 44.1 kHz
    for (std::size_t c = 0; c < 150; ++c) {
        capture::AudioChunk tone{std::vector<float>(kChunk), {}, 44100, 1};
        for (std::size_t i = 0; i < kChunk; ++i) {
            const double t = static_cast<double>(c * kChunk + i) / 44100.0;
            tone.samples[i] = static_cast<float>(kAmplitude * std::sin(2 * M_PI * kFrequency * t));
        }
        tone.capture_instant = kOrigin + std::chrono::milliseconds(10 * c);
        ASSERT_TRUE(queue_win_audio(encoder, mixer, mic, kMicLaneIndex, tone, kOrigin, clock, mixed));
    }
    ASSERT_TRUE(flush_mixer(mixer, encoder));
    ASSERT_TRUE(encoder.finish());
    opened->reset();

    const auto audio = test::stream_of(test::probe(path), "audio");
    ASSERT_TRUE(audio.is_object());
    EXPECT_EQ(audio["codec_name"], "aac");
    EXPECT_EQ(audio["sample_rate"], "48000");
    EXPECT_EQ(audio["channels"], 2);
    EXPECT_NEAR(std::stod(audio["duration"].get<std::string>()), 1.5, 0.03);

    const std::vector<float> decoded = test::decode_audio(path);
    ASSERT_GT(decoded.size(), 2u * 48000);
    // Measure the middle second of the left channel: rising zero crossings
    // give the frequency, RMS gives the level.
    const std::size_t from = 12000, to = 12000 + 48000;
    int crossings = 0;
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) {
        const float previous = decoded[(i - 1) * 2], current = decoded[i * 2];
        if (previous < 0.0f && current >= 0.0f) ++crossings;
        sum += static_cast<double>(current) * current;
        EXPECT_NEAR(decoded[i * 2 + 1], current, 0.02f) << "both sides carry the mono microphone";
    }
    EXPECT_NEAR(crossings, 1000, 2);
    EXPECT_NEAR(std::sqrt(sum / 48000), kAmplitude / std::sqrt(2.0), 0.01);
}

}  // namespace
}  // namespace zolmi::recording
