/*
 * Exercises a simulated audio host whose devices play computed signals, so each delivered sample
 * can be checked against signal_value(). A HostSpec lists the devices, AudioHost::create() runs
 * them against a clock, and stream callbacks pass buffers through a channel to the test. Most
 * stream tests use a manual clock and keep one order: play, wait until the host thread has a timer
 * set, advance the time, then receive. The last test runs on the system clock at ten times normal
 * speed, so it checks stamps and continuity instead of exact delivery times.
 */
#include "platform/audio/audio_host.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.hpp"
#include "platform/desktop/desktop.hpp"
#include "support/manual_clock.hpp"

namespace zolmi::platform::audio {
namespace {

using namespace std::chrono_literals;

// Copies the samples out so that they outlive the callback. The bytes are taken as float, so this
// suits F32 streams alone. samples() counts values over both channels: a 10 ms stereo buffer at 48
// kHz gives 960. memcpy avoids assuming that the byte storage is aligned for float.
std::vector<float> floats_of(const InputBuffer& buffer) {
    std::vector<float> out(buffer.samples());
    std::memcpy(out.data(), buffer.bytes.data(), out.size() * sizeof(float));
    return out;
}

TEST(AudioHostSpec, DevicesComeFromTheDesktopScenarioElseTheBuiltInPair) {
    desktop::Scenario scenario;
    scenario.devices = {{"camera", "cam", "Camera", true},
                        {"microphone", "m1", "Headset", false},
                        {"speaker", "s1", "Speakers", true},
                        {"microphone", "m2", "Array", true}};
    auto spec = HostSpec::from_desktop(desktop::Desktop(scenario));
    // The camera is dropped and the others keep their order: m1, s1, m2. The default input is m2
    // because of its flag, although m1 comes first.
    ASSERT_EQ(spec.devices.size(), 3u);
    EXPECT_EQ(spec.devices[0].id, "m1");
    EXPECT_TRUE(spec.devices[0].input);
    EXPECT_FALSE(spec.devices[1].input);
    EXPECT_EQ(spec.default_input, "m2");
    EXPECT_EQ(spec.default_output, "s1");

    scenario.devices = {{"camera", "cam", "Camera", true}};
    // A scenario with no audio device at all gets the built-in pair, microphone first and speakers
    // second. Other tests here index the built-in devices by that order.
    auto fallback = HostSpec::from_desktop(desktop::Desktop(scenario));
    ASSERT_EQ(fallback.devices.size(), 2u);
    EXPECT_EQ(fallback.default_input, fallback.devices[0].id);
    EXPECT_EQ(fallback.default_output, fallback.devices[1].id);
}

TEST(AudioSignals, ToneSilenceAndSpeechBursts) {
    const Signal tone{SignalKind::tone, 1000.0, 0.5f};
    float peak = 0;
    // At 1000 Hz and 48 kHz a cycle takes 48 samples, so the crest falls exactly on sample 12 and
    // the measured peak can be held to a narrow tolerance. 480 samples cover ten cycles.
    for (std::uint64_t i = 0; i < 480; ++i) peak = std::max(peak, std::abs(signal_value(tone, i, 48000)));
    EXPECT_NEAR(peak, 0.5f, 1e-3);

    for (std::uint64_t i = 0; i < 100; ++i) EXPECT_EQ(signal_value({SignalKind::silence}, i, 48000), 0.0f);

    // Speech: sound inside a syllable, exact zeros in the gap after it.
    const Signal speech{SignalKind::speech, 200.0, 0.4f};
    float voiced = 0;
    // At 48 kHz the first 12000 samples are 250 ms of sound, and the gap runs to sample 19200, at
    // 400 ms. Then the pattern repeats, so sample 19200 + 2400 lies 50 ms into the next syllable.
    for (std::uint64_t i = 0; i < 12000; ++i) voiced = std::max(voiced, std::abs(signal_value(speech, i, 48000)));
    EXPECT_GT(voiced, 0.1f);
    for (std::uint64_t i = 12000; i < 19200; ++i) EXPECT_EQ(signal_value(speech, i, 48000), 0.0f) << i;
    EXPECT_NE(signal_value(speech, 19200 + 2400, 48000), 0.0f);
}

TEST(AudioSignals, RenderedInEachFormatWithSilenceAtMidScale) {
    const Signal silence{SignalKind::silence};
    // Four frames of two channels at one byte each make 8 bytes. In unsigned formats silence is
    // the middle of the range, 128 or 32768; zero would be the most negative level.
    auto u8 = render_signal(silence, 0, 4, 2, 48000, SampleFormat::U8);
    ASSERT_EQ(u8.size(), 8u);
    for (auto b : u8) EXPECT_EQ(static_cast<unsigned>(b), 128u);
    auto u16 = render_signal(silence, 0, 1, 1, 48000, SampleFormat::U16);
    std::uint16_t mid = 0;
    std::memcpy(&mid, u16.data(), 2);
    EXPECT_EQ(mid, 32768);

    const Signal full{SignalKind::tone, 12000.0, 1.0f};  // sample 1 of 48 kHz is the crest
    // Starts at frame 1, a quarter of the way through a four-sample cycle. Full scale must become
    // 32767, since 32768 does not fit in 16 signed bits and would wrap to a negative value.
    auto i16 = render_signal(full, 1, 1, 1, 48000, SampleFormat::I16);
    std::int16_t crest = 0;
    std::memcpy(&crest, i16.data(), 2);
    EXPECT_EQ(crest, 32767);
    EXPECT_EQ(render_signal(full, 0, 3, 2, 48000, SampleFormat::F64).size(), 3u * 2 * 8);
}

class PacedHost : public ::testing::Test {
protected:
    // Must stay declared before the host, which is given its address. Members are destroyed in
    // reverse order, so the host is let go while the clock still exists.
    zolmi::test::ManualClock clock;
    std::shared_ptr<AudioHost> host = AudioHost::create(HostSpec::builtin(), Pacing{&clock});
    const std::string mic_id = HostSpec::builtin().devices[0].id;
};

TEST_F(PacedHost, OneBufferPerPeriodOnTheHostThreadContinuingTheSignal) {
    auto [tx, rx] = core::Channel<std::vector<float>>::unbounded();
    auto mic = host->default_input_device();
    ASSERT_TRUE(mic);
    host->set_signal(mic_id, Signal{SignalKind::tone, 1000.0, 0.5f});
    // The callback runs on the host thread, so it copies the samples and hands them over through
    // the channel instead of touching the test's variables.
    auto stream = mic->build_input_stream({2, 48000}, SampleFormat::F32,
                                          [tx = tx](const InputBuffer& buffer) mutable { (void)tx.try_send(floats_of(buffer)); },
                                          [](const StreamError&) {});
    ASSERT_TRUE(stream) << stream.error().chain();
    ASSERT_TRUE(stream->play());
    // The host thread has to be waiting on the clock before time moves; otherwise the advance
    // could pass before its first timer is set.
    ASSERT_TRUE(clock.wait_for_timers(1));
    // Playing alone delivers nothing: a buffer comes when its period has ended, not when it
    // begins.
    EXPECT_EQ(rx.try_recv().error(), core::RecvError::empty);

    clock.advance(10ms);
    auto first = rx.recv_for(30s);
    ASSERT_TRUE(first);
    // 10 ms at 48000 frames per second is 480 frames, and two channels make 960 samples.
    ASSERT_EQ(first->size(), 480u * 2);
    EXPECT_EQ(host->playing_streams(mic_id), 1u);

    clock.advance(10ms);
    auto second = rx.recv_for(30s);
    ASSERT_TRUE(second);
    // Frame 480 follows frame 479: the signal goes on where it stopped.
    EXPECT_FLOAT_EQ((*second)[0], signal_value(Signal{SignalKind::tone, 1000.0, 0.5f}, 480, 48000));
    EXPECT_FLOAT_EQ((*second)[0], (*second)[1]);  // both channels
}

TEST_F(PacedHost, UnsupportedConfigurationsAndInjectedFailures) {
    auto mic = host->default_input_device();
    ASSERT_TRUE(mic);
    // The device does not take one channel, and this is found when the stream is built, not when
    // it is played. The callbacks can be left empty because none is ever called.
    auto wrong = mic->build_input_stream({1, 48000}, SampleFormat::F32, {}, {});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "The requested stream configuration is not supported by the device.");

    DeviceSpec failures;
    failures.fail_configs = "configs broke";
    failures.fail_play = "play broke";
    // The failures reach the handle obtained earlier, so devices are looked up anew on use. Each
    // one hits its own call: with both set, building still succeeds, and the play failure shows up
    // only in play().
    host->set_failures(mic_id, failures);
    EXPECT_EQ(mic->supported_input_configs().error().to_string(), "configs broke");
    auto stream = mic->build_input_stream({2, 48000}, SampleFormat::F32, {}, {});
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->play().error().to_string(), "play broke");

    host->fail_enumeration("enumeration broke");
    EXPECT_EQ(host->input_devices().error().to_string(), "enumeration broke");
    host->set_default_input(std::nullopt);
    EXPECT_FALSE(host->default_input_device());
}

TEST_F(PacedHost, UnpluggingReportsDeviceLostOnceAndStopsTheData) {
    // Written by callbacks on the host thread and read by the test, hence the mutex. It is shared
    // so that the callbacks can keep it alive on their own.
    struct Seen {
        std::mutex mutex;
        std::vector<StreamError> errors;
        std::size_t buffers = 0;
    };
    auto seen = std::make_shared<Seen>();
    // Carries 0 for a data buffer and 1 for an error, so the test can wait for either and see
    // which came.
    auto [tx, rx] = core::Channel<int>::unbounded();
    auto mic = host->default_input_device();
    auto stream = mic->build_input_stream(
        {2, 48000}, SampleFormat::F32,
        [seen, tx = tx](const InputBuffer&) mutable {
            std::lock_guard lock(seen->mutex);
            ++seen->buffers;
            (void)tx.try_send(0);
        },
        [seen, tx = tx](const StreamError& error) mutable {
            std::lock_guard lock(seen->mutex);
            seen->errors.push_back(error);
            (void)tx.try_send(1);
        });
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->play());
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(10ms);
    ASSERT_EQ(rx.recv_for(30s), 0);

    host->remove_device(mic_id);
    // The error arrives without the clock being advanced: removing the device wakes the host
    // thread instead of leaving the loss to the next period.
    ASSERT_EQ(rx.recv_for(30s), 1);
    ASSERT_TRUE(clock.wait_for_timers(1));
    // Five periods pass, enough for five more buffers or a repeated error if the stream were still
    // active. The wait that follows lets the host thread deal with them before the counts are
    // read.
    clock.advance(50ms);
    ASSERT_TRUE(clock.wait_for_timers(1));  // parked again without delivering
    {
        std::lock_guard lock(seen->mutex);
        ASSERT_EQ(seen->errors.size(), 1u);
        EXPECT_EQ(seen->errors[0].kind, StreamErrorKind::device_not_available);
        EXPECT_EQ(seen->errors[0].message, kDeviceNotAvailableText);
        EXPECT_EQ(seen->buffers, 1u);
    }
    // The handle outlives the device, but asking it for its name now fails.
    EXPECT_FALSE(mic->name());
    EXPECT_FALSE(host->default_input_device());

    // Releasing the stream releases its callbacks too.
    std::weak_ptr<Seen> watch = seen;
    // Drops the test's own reference, leaving those captured by the two callbacks. The weak
    // pointer is checked right after the stream is destroyed, so both callbacks must be gone by
    // then and not released later by the host thread.
    seen.reset();
    { auto released = std::move(*stream); }
    EXPECT_TRUE(watch.expired());
}

TEST_F(PacedHost, LoopbackOfTheDefaultOutputInItsMixFormat) {
    auto speakers = host->default_output_device();
    ASSERT_TRUE(speakers);
    // The speakers do not count as an input, yet an input stream can be built on them. That stream
    // records what they play, and here it asks for the same format as their mix.
    EXPECT_FALSE(speakers->supports_input());
    auto mix = speakers->default_output_config();
    ASSERT_TRUE(mix);
    EXPECT_EQ(*mix, (StreamFormat{2, 48000, SampleFormat::F32}));
    auto [tx, rx] = core::Channel<std::vector<float>>::unbounded();
    auto stream = speakers->build_input_stream(
        {2, 48000}, SampleFormat::F32, [tx = tx](const InputBuffer& b) mutable { (void)tx.try_send(floats_of(b)); }, {});
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->play());
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(10ms);
    auto buffer = rx.recv_for(30s);
    ASSERT_TRUE(buffer);
    float peak = 0;
    for (float x : *buffer) peak = std::max(peak, std::abs(x));
    EXPECT_GT(peak, 0.2f);  // the built-in speakers play a 0.25 tone
}

// Speakers that play nothing: their loopback delivers no buffer at all, as
// the system's does; once they play again, buffers come stamped when they
// were recorded.
TEST_F(PacedHost, SpeakersPlayingNothingDeliverNothingUntilTheyPlayAgain) {
    auto speakers = host->default_output_device();
    ASSERT_TRUE(speakers);
    host->set_render_playing(speakers->id(), false);
    struct Stamped {
        std::vector<float> samples;
        core::Instant recorded_at;
    };
    auto [tx, rx] = core::Channel<Stamped>::unbounded();
    auto stream = speakers->build_input_stream(
        {2, 48000}, SampleFormat::F32,
        [tx = tx](const InputBuffer& b) mutable { (void)tx.try_send(Stamped{floats_of(b), b.recorded_at}); }, {});
    ASSERT_TRUE(stream);
    const core::Instant started = clock.now();
    ASSERT_TRUE(stream->play());
    // Three periods pass in silence, 30 ms in all. Waiting before each step keeps the host thread
    // in pace with the clock.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clock.wait_for_timers(1));
        clock.advance(10ms);
    }
    ASSERT_TRUE(clock.wait_for_timers(1));
    host->set_render_playing(speakers->id(), true);
    clock.advance(10ms);
    auto buffer = rx.recv_for(30s);
    ASSERT_TRUE(buffer);
    // Stamped in its own period (the host thread may take the last silent
    // periods only now), and the signal begins where nothing was played.
    EXPECT_GE(buffer->recorded_at, started);
    // A stamp marks the start of a period, so the buffer due at 40 ms was recorded from 30 ms on.
    EXPECT_LE(buffer->recorded_at, started + 30ms);
    // The silent periods do not use up the signal: it starts at frame 0, not at frame 1440 as it
    // would after three played periods.
    EXPECT_FLOAT_EQ(buffer->samples[0], signal_value(HostSpec::builtin().devices[1].signal, 0, 48000));
}

// A buffer as a stream callback saw it.
struct Delivered {
    // The samples are copied out of the callback's buffer. The discontinuity flag has a default,
    // so a test that does not look at it can leave it out.
    std::vector<float> samples;
    core::Instant recorded_at;
    bool discontinuity = false;
};

TEST_F(PacedHost, AHeldDeviceDeliversLateWithItsOwnStampsAndLosesOnlyBeyondItsBacklog) {
    const Signal tone{SignalKind::tone, 1000.0, 0.5f};
    struct Case {
        const char* name;
        std::chrono::milliseconds hold;
        std::uint32_t backlog_ms;
        std::size_t delivered;  // buffers that come when the hold ends
        std::size_t lost;       // the oldest, overwritten in the device
    };
    // A 50 ms hold keeps back five buffers, and a 2000 ms backlog has room for them. A 100 ms hold
    // keeps back ten, but a 30 ms backlog holds three, so the seven oldest are lost.
    for (const Case& c : {Case{"within the backlog", 50ms, 2000, 5, 0}, Case{"beyond the backlog", 100ms, 30, 3, 7}}) {
        SCOPED_TRACE(c.name);
        DeviceSpec spec = HostSpec::builtin().devices[0];
        spec.signal = tone;
        spec.backlog_ms = c.backlog_ms;
        auto paced = AudioHost::create(HostSpec{{spec}, spec.id, std::nullopt}, Pacing{&clock});
        auto [tx, rx] = core::Channel<Delivered>::unbounded();
        auto stream = paced->default_input_device()->build_input_stream(
            {2, 48000}, SampleFormat::F32,
            [tx = tx](const InputBuffer& b) mutable {
                (void)tx.try_send(Delivered{floats_of(b), b.recorded_at, b.discontinuity});
            },
            {});
        ASSERT_TRUE(stream);
        const core::Instant started = clock.now();
        ASSERT_TRUE(stream->play());
        ASSERT_TRUE(clock.wait_for_timers(1));
        // The clock has not moved since play(), so the hold starts with the first period and
        // covers a whole number of them.
        paced->hold_device(spec.id, c.hold);
        for (auto held = 0ms; held < c.hold; held += 10ms) {
            ASSERT_TRUE(clock.wait_for_timers(1));
            clock.advance(10ms);
        }
        for (std::size_t i = 0; i < c.delivered; ++i) {
            auto buffer = rx.recv_for(30s);
            ASSERT_TRUE(buffer) << i;
            // In the second case the first buffer to arrive has index 7: stamped 70 ms after the
            // start, beginning at frame 3360 and marked as a discontinuity. Indexes 8 and 9 follow
            // it without the mark.
            const std::size_t index = c.lost + i;  // the buffer's place in the device's time
            EXPECT_EQ(buffer->recorded_at, started + std::chrono::milliseconds(10 * static_cast<std::int64_t>(index)))
                << i;
            EXPECT_EQ(buffer->discontinuity, c.lost != 0 && i == 0) << i;
            // The signal goes on in real time: lost buffers are missing from it.
            EXPECT_FLOAT_EQ(buffer->samples[0], signal_value(tone, index * 480, 48000)) << i;
        }
        // Then one buffer per period again, at its own time.
        ASSERT_TRUE(clock.wait_for_timers(1));
        // The backlog came in one go and is now used up; the next buffer needs another full
        // period.
        EXPECT_EQ(rx.try_recv().error(), core::RecvError::empty);
        clock.advance(10ms);
        auto after = rx.recv_for(30s);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->recorded_at, started + c.hold);
        EXPECT_FALSE(after->discontinuity);
    }
}

// A stop while the device is held: every buffer complete by the stop's
// instant comes at once, with its own stamp; nothing recorded after it.
TEST_F(PacedHost, AStopDuringAHoldDeliversWhatWasRecordedBeforeItsInstant) {
    DeviceSpec spec = HostSpec::builtin().devices[0];
    auto paced = AudioHost::create(HostSpec{{spec}, spec.id, std::nullopt}, Pacing{&clock});
    auto [tx, rx] = core::Channel<Delivered>::unbounded();
    auto stream = paced->default_input_device()->build_input_stream(
        {2, 48000}, SampleFormat::F32,
        [tx = tx](const InputBuffer& b) mutable { (void)tx.try_send(Delivered{floats_of(b), b.recorded_at}); }, {});
    ASSERT_TRUE(stream);
    const core::Instant started = clock.now();
    ASSERT_TRUE(stream->play());
    ASSERT_TRUE(clock.wait_for_timers(1));
    // Far longer than the 100 ms the clock moves below, so the hold is still in force at the stop
    // and cannot be what releases the buffers.
    paced->hold_device(spec.id, 1000ms);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(clock.wait_for_timers(1));
        clock.advance(10ms);
    }
    // The stop instant lies in the past, as the clock stands at 100 ms. Seven buffers were
    // complete by 75 ms, the last ending at 70 ms; the eighth spans 70 to 80 ms and is left out.
    // They are read without waiting, so they must be in the channel when this call returns.
    stream->stop_after(started + 75ms);
    std::vector<core::Instant> stamps;
    while (auto buffer = rx.try_recv()) stamps.push_back(buffer->recorded_at);
    ASSERT_EQ(stamps.size(), 7u);
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        EXPECT_EQ(stamps[i], started + std::chrono::milliseconds(10 * static_cast<std::int64_t>(i))) << i;
    }
    EXPECT_EQ(paced->playing_streams(spec.id), 0u);
}

TEST(AudioHostPacing, RealTimeOrFasterOnTheSystemClock) {
    // Ten times real time: 10 ms buffers every millisecond, each holding the
    // signal from its own stamp on. A thread starved past the device's
    // backlog loses buffers, as a real device would; the next one says so.
    auto host = AudioHost::create(HostSpec::builtin(), Pacing{&core::Clock::system(), 10.0});
    // At 300 Hz a cycle is 160 samples, so 480 frames hold exactly three and each buffer begins at
    // the same phase. The samples can then be compared by index even if the first buffer received
    // was not the first one recorded.
    const Signal tone{SignalKind::tone, 300.0, 0.5f};
    host->set_signal(HostSpec::builtin().devices[0].id, tone);
    auto [tx, rx] = core::Channel<Delivered>::unbounded();
    auto stream = host->default_input_device()->build_input_stream(
        {2, 48000}, SampleFormat::F32,
        [tx = tx](const InputBuffer& b) mutable { (void)tx.try_send(Delivered{floats_of(b), b.recorded_at, b.discontinuity}); },
        {});
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->play());
    std::optional<core::Instant> first;
    // One before the first index, so the first buffer, at index 0, passes the same continuity
    // check as the rest.
    std::int64_t previous = -1;
    for (int i = 0; i < 20; ++i) {
        auto buffer = rx.recv_for(30s);
        ASSERT_TRUE(buffer);
        if (!first) first = buffer->recorded_at;
        // Stamps are in system time, where a 10 ms buffer takes 1 ms at this speed, so whole
        // milliseconds count buffers. The next check makes sure that the division dropped nothing.
        const auto index = (buffer->recorded_at - *first) / 1ms;
        EXPECT_EQ(buffer->recorded_at - *first, index * 1ms);
        if (!buffer->discontinuity) {
            EXPECT_EQ(index, previous + 1) << i;
        }
        previous = index;
        std::uint64_t frame = static_cast<std::uint64_t>(index) * 480;
        // Samples are interleaved, so a step of two stays on the first channel while the frame
        // number rises by one.
        for (std::size_t s = 0; s < buffer->samples.size(); s += 2, ++frame) {
            ASSERT_FLOAT_EQ(buffer->samples[s], signal_value(tone, frame, 48000)) << frame;
        }
    }
}

}  // namespace
}  // namespace zolmi::platform::audio
