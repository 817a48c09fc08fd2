/*
 * Drives microphone and loopback capture against a simulated audio host and checks formats,
 * chunks, log lines, error texts and the stop. Free functions (config scoring, sample conversion,
 * the chunk forwarder, the device list) are tested alone. The fixture ties a manual clock, a host
 * paced by that clock and a log collector together, so audio appears when a test advances time.
 * Buffers then travel from the host's stream through the capture into a bounded channel, which the
 * test reads as the consumer. Tests that stop a capture first wait until its chunk counter has
 * caught up, then move the receiver out, because the stop consumes the capture object.
 */
#include "capture/audio_capture.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "capture/audio_devices.hpp"
#include "core/log.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"

namespace zolmi::capture {
namespace {

using namespace std::chrono_literals;
namespace audio = platform::audio;
using audio::ConfigRange;
using audio::SampleFormat;

// Log lines of the capture, collected for assertions. The hook owns what it
// writes to: a line logged while the collector goes away finds it alive.
class LogCollector {
public:
    LogCollector() {
        // The hook receives its own copy of the shared pointer instead of the collector's this.
        core::log::set_hook([lines = lines_](const core::log::Record& record) {
            std::lock_guard lock(lines->mutex);
            lines->records.push_back(record);
        });
    }
    // Clears the hook without restoring an earlier one, so collectors are not meant to be nested.
    ~LogCollector() { core::log::set_hook({}); }
    // Finds records by substring and returns copies in logging order. Callers can index the result
    // after the lock is released, while other threads go on logging.
    std::vector<core::log::Record> matching(std::string_view text) const {
        std::lock_guard lock(lines_->mutex);
        std::vector<core::log::Record> out;
        for (const auto& r : lines_->records) {
            if (r.message.find(text) != std::string::npos) out.push_back(r);
        }
        return out;
    }

private:
    struct Lines {
        std::mutex mutex;
        std::vector<core::log::Record> records;
    };
    // Initialised before the constructor body runs, so the pointer the hook copies is already set.
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

TEST(InputConfigChoice, ScoresRatesAndTies) {
    struct Case {
        ConfigRange range;
        std::uint64_t score;
        std::uint32_t rate;
    };
    // The expected scores add up three costs: the rate's distance from 48000, the channel count's
    // distance from 2, and 10 for any format but F32. A range containing 48000 has no rate cost,
    // otherwise its midpoint is measured. For 8000..44100 the midpoint is 26050, so 48000 - 26050
    // = 21950, plus 10 for U8. The rate to open is 48000 if the range holds it, else the range's
    // maximum.
    const Case cases[] = {
        {{2, 44100, 44100, SampleFormat::F32}, 3900, 44100},
        {{1, 48000, 48000, SampleFormat::I16}, 11, 48000},
        {{2, 8000, 192000, SampleFormat::F32}, 0, 48000},
        {{2, 96000, 192000, SampleFormat::F32}, 96000, 192000},
        {{2, 8000, 44100, SampleFormat::U8}, 21950 + 10, 44100},
        {{6, 48000, 48000, SampleFormat::I32}, 4 + 10, 48000},
        {{2, 44101, 44102, SampleFormat::F32}, 3899, 44102},  // (lo + hi) / 2 halves as integers
    };
    for (const auto& c : cases) {
        EXPECT_EQ(input_config_score(c.range), c.score) << c.range.min_sample_rate << ".." << c.range.max_sample_rate;
        EXPECT_EQ(input_config_rate(c.range), c.rate) << c.range.min_sample_rate << ".." << c.range.max_sample_rate;
    }

    const ConfigRange offered[] = {{2, 44100, 44100, SampleFormat::F32}, {1, 48000, 48000, SampleFormat::I16}};
    // The lower score wins: 11 for the mono 48 kHz range against 3900 for the stereo 44.1 kHz one.
    EXPECT_EQ(choose_input_config(offered), offered[1]);
    // Equal scores keep the host's order.
    const ConfigRange tied[] = {{1, 48000, 48000, SampleFormat::F32}, {3, 48000, 48000, SampleFormat::F32},
                                {2, 48000, 48000, SampleFormat::I16}};
    // The scores are 1, 1 and 10, because one channel too few costs as much as one too many.
    EXPECT_EQ(choose_input_config(tied), tied[0]);
    // An empty list has no winner. The start test below expects an error text for a device like
    // this.
    EXPECT_EQ(choose_input_config({}), std::nullopt);
}

TEST(SampleConversion, IntegerFormatsToFloat) {
    // Signed samples are divided by 2^15 or 2^31, so the minimum maps to exactly -1. Powers of two
    // and these results are exact in float, which is why plain equality works here.
    EXPECT_EQ(sample_to_f32(std::int16_t{-32768}), -1.0f);
    EXPECT_EQ(sample_to_f32(std::int16_t{16384}), 0.5f);
    EXPECT_EQ(sample_to_f32(std::int32_t{std::numeric_limits<std::int32_t>::min()}), -1.0f);
    EXPECT_EQ(sample_to_f32(std::int32_t{1 << 30}), 0.5f);
    // Unsigned formats are centred first: (255 - 128) / 128 = 0.9921875, so full scale stays just
    // below 1.
    EXPECT_EQ(sample_to_f32(std::uint8_t{255}), 0.9921875f);
    EXPECT_EQ(sample_to_f32(std::uint8_t{128}), 0.0f);
    EXPECT_EQ(sample_to_f32(std::uint8_t{0}), -1.0f);
    EXPECT_EQ(sample_to_f32(std::uint16_t{0}), -1.0f);
    EXPECT_EQ(sample_to_f32(std::uint16_t{32768}), 0.0f);

    const std::int16_t raw[] = {-32768, 0, 16384};
    // The buffer is untyped bytes plus a format tag, and the tag decides the sample width: six
    // bytes read as I16 give three floats.
    const audio::InputBuffer i16{SampleFormat::I16, std::as_bytes(std::span(raw))};
    EXPECT_EQ(convert_samples(i16), (std::vector<float>{-1.0f, 0.0f, 0.5f}));
    const float floats[] = {0.25f, -2.0f};
    // Float input passes through unchanged; -2.0 is not clamped to the -1..1 range.
    EXPECT_EQ(convert_samples({SampleFormat::F32, std::as_bytes(std::span(floats))}), (std::vector<float>{0.25f, -2.0f}));

    // These formats exist on the host side but have no conversion. The start test below shows what
    // I8 leads to.
    for (auto format : {SampleFormat::I8, SampleFormat::I64, SampleFormat::U32, SampleFormat::U64, SampleFormat::F64}) {
        EXPECT_FALSE(is_capture_format(format)) << audio::sample_format_name(format);
    }
}

// An empty name stands for a device that reports none. The tone set here is the one the delivery
// test recomputes to check a sample.
audio::DeviceSpec mic(std::string id, std::optional<std::string> name, std::vector<ConfigRange> configs) {
    audio::DeviceSpec spec;
    spec.id = std::move(id);
    spec.name = std::move(name);
    spec.input_configs = std::move(configs);
    spec.signal = {audio::SignalKind::tone, 440.0, 0.5f};
    return spec;
}

audio::DeviceSpec speakers(std::string id, audio::StreamFormat format) {
    audio::DeviceSpec spec;
    spec.id = std::move(id);
    spec.name = "Speakers";
    // Marks the endpoint as output only, so it must not be found as a microphone even when asked
    // for by its exact name.
    spec.input = false;
    spec.input_configs = {};
    spec.output_format = format;
    return spec;
}

// Two microphones share a name; a render endpoint sits between them.
std::shared_ptr<audio::AudioHost> make_host(const core::Clock& clock) {
    audio::HostSpec spec;
    // The first "USB Mic" is mono I16 at 44.1 kHz while the second has the default range, so the
    // format a capture reports tells which of the two was opened.
    spec.devices = {mic("usb", "USB Mic", {{1, 44100, 44100, SampleFormat::I16}}),
                    speakers("spk", {2, 48000, SampleFormat::F32}),
                    mic("unnamed", std::nullopt, {ConfigRange{}}),
                    mic("usb-2", "USB Mic", {ConfigRange{}}),
                    mic("array", "Mic Array", {ConfigRange{}})};
    // The default input comes last in the list, so picking the first device instead of the default
    // would be noticed.
    spec.default_input = "array";
    spec.default_output = "spk";
    // The host keeps time by the address of this clock, so the clock has to outlive it.
    return audio::AudioHost::create(spec, audio::Pacing{&clock});
}

class AudioCaptureTest : public ::testing::Test {
protected:

    // One buffer of every playing stream.
    void next_buffer(std::size_t streams = 1) {
        // Advancing before the stream has set its timer could let the step pass unnoticed, so the
        // wait comes first. A failed ASSERT leaves this helper but not the calling test.
        ASSERT_TRUE(clock.wait_for_timers(streams));
        // Ten milliseconds are 441 frames at 44.1 kHz and 480 at 48 kHz.
        clock.advance(10ms);
    }

    // Declaration order matters: the host's initialiser uses the clock, and members are destroyed
    // in reverse, so the host goes before the clock it points to.
    test::ManualClock clock;
    std::shared_ptr<audio::AudioHost> host = make_host(clock);
    LogCollector logs;
};

TEST_F(AudioCaptureTest, MicDeliversTimedChunksOfTheChosenDevice) {
    auto capture = start_mic_capture(*host, std::string("USB Mic"));
    ASSERT_TRUE(capture) << capture.error().chain();
    // Two devices carry the name: the first in the host's order is opened.
    EXPECT_EQ(capture->sample_rate, 44100u);
    EXPECT_EQ(capture->channels, 1);
    EXPECT_EQ(capture->device_name, "USB Mic");
    // A device in another format still starts. The difference is logged once, at info level, and
    // left to the consumer of the chunks.
    auto mismatch = logs.matching("mic device does not match 48kHz stereo; the pump resamples and remixes");
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_EQ(mismatch[0].level, core::log::Level::info);

    // Taken before the clock moves, because a chunk carries the time of its first sample and not
    // the time it was delivered.
    const auto t0 = clock.now();
    next_buffer();
    auto chunk = capture->chunks.recv_for(30s);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->capture_instant, t0) << "stamped when its first sample was recorded";
    EXPECT_EQ(chunk->sample_rate, 44100u);
    EXPECT_EQ(chunk->channels, 1);
    EXPECT_EQ(chunk->samples.size(), 441u);
    // The tolerance is one I16 step, since the tone has been rounded to 16 bits on its way.
    EXPECT_NEAR(chunk->samples[1], audio::signal_value({audio::SignalKind::tone, 440.0, 0.5f}, 1, 44100), 1.0 / 32768);

    next_buffer();
    auto second = capture->chunks.recv_for(30s);
    ASSERT_TRUE(second);
    // The second chunk starts where the first ended, one buffer length later.
    EXPECT_EQ(second->capture_instant, t0 + 10ms);
    EXPECT_TRUE(test::eventually([&] { return capture->chunk_counter->load() == 2; }));  // counted after the send
}

TEST_F(AudioCaptureTest, DefaultMicAt48kStereo) {
    auto capture = start_mic_capture(*host, std::nullopt);
    ASSERT_TRUE(capture) << capture.error().chain();
    EXPECT_EQ(capture->device_name, "Mic Array");
    EXPECT_EQ(capture->sample_rate, 48000u);
    EXPECT_EQ(capture->channels, 2);
    // The device name is a field of the record and not part of its text, so it is checked
    // separately.
    auto line = logs.matching("Windows mic capture at 48kHz stereo f32");
    ASSERT_EQ(line.size(), 1u);
    ASSERT_EQ(line[0].fields.size(), 1u);
    EXPECT_EQ(line[0].fields[0].value, "Mic Array");
}

TEST_F(AudioCaptureTest, StartFailuresCarryTheirTexts) {
    struct Case {
        std::string name;
        std::function<void(audio::AudioHost&)> arrange;
        std::optional<std::string> device;
        std::string chain;
    };
    // Turns a setter for one failure field into a host change aimed at the default microphone
    // "array".
    auto fail_array = [](auto setter) {
        return [setter](audio::AudioHost& h) {
            audio::DeviceSpec failures;
            setter(failures);
            h.set_failures("array", failures);
        };
    };
    // The cases follow a start from device lookup through configs, format and building to playing.
    // Each expected chain reads "step: cause" where the host supplied a cause. "Speakers" exists
    // but is an output, so it gets the same answer as an unknown name.
    const Case cases[] = {
        {"unknown name", [](audio::AudioHost&) {}, "Nope", "requested mic device not found: Nope"},
        {"render endpoint by name", [](audio::AudioHost&) {}, "Speakers", "requested mic device not found: Speakers"},
        {"enumeration", [](audio::AudioHost& h) { h.fail_enumeration("host gone"); }, "USB Mic",
         "enumerate input devices: host gone"},
        {"no default", [](audio::AudioHost& h) { h.set_default_input(std::nullopt); }, std::nullopt,
         "no default input device available"},
        {"configs", fail_array([](auto& f) { f.fail_configs = "busy"; }), std::nullopt, "enumerate input configs: busy"},
        {"no configs", [](audio::AudioHost& h) { h.add_device(mic("array", "Mic Array", {})); }, std::nullopt,
         "device exposes no input configs"},
        {"i8 format",
         [](audio::AudioHost& h) { h.add_device(mic("array", "Mic Array", {{2, 48000, 48000, SampleFormat::I8}})); },
         std::nullopt, "build_input_stream: unsupported sample format: i8"},
        {"build", fail_array([](auto& f) { f.fail_build = "exclusive mode"; }), std::nullopt,
         "build_input_stream: exclusive mode"},
        {"play", fail_array([](auto& f) { f.fail_play = "0x88890004"; }), std::nullopt,
         "start mic audio stream: 0x88890004"},
    };
    for (const auto& c : cases) {
        // A new host for each case keeps one injected failure from showing up in the next.
        auto fresh = make_host(clock);
        c.arrange(*fresh);
        auto capture = start_mic_capture(*fresh, c.device);
        ASSERT_FALSE(capture) << c.name;
        EXPECT_EQ(capture.error().chain(), c.chain) << c.name;
        // Matters most for the play case, where a stream had already been built when the start
        // failed.
        EXPECT_EQ(fresh->playing_streams("array"), 0u) << c.name;
    }
}

TEST_F(AudioCaptureTest, StopDiscardsLaterBuffersAndEndsTheChannelAfterQueuedChunks) {
    auto capture = start_mic_capture(*host, std::nullopt);
    ASSERT_TRUE(capture);
    next_buffer();
    // Without this wait the stop could overtake a buffer still being delivered and discard it, and
    // the count at the end would vary.
    ASSERT_TRUE(test::eventually([&] { return capture->chunk_counter->load() == 1; }));
    next_buffer();
    ASSERT_TRUE(test::eventually([&] { return capture->chunk_counter->load() == 2; }));
    // The receiver is taken out first so that it survives the capture, which the stop takes over.
    auto chunks = std::move(capture->chunks);
    const auto stopped_at = clock.now();
    stop_mic_capture(std::move(*capture));
    EXPECT_EQ(logs.matching("Windows mic capture stopped").size(), 1u);
    EXPECT_EQ(host->playing_streams("array"), 0u);

    std::size_t received = 0;
    for (;;) {
        // Queued chunks come out before the closed error. A timeout would leave the loop too, but
        // the check on the error would then fail.
        auto chunk = chunks.recv_for(30s);
        if (!chunk) {
            EXPECT_EQ(chunk.error(), core::RecvError::closed);
            break;
        }
        EXPECT_LE(chunk->capture_instant, stopped_at);
        ++received;
    }
    EXPECT_EQ(received, 2u);
}

// A consumer that empties its channel without waiting once the stop has
// returned (as the encoder pump does) must find every delivered chunk there
// and the channel ended, not a forwarder still on its way. With more chunks
// than the channel holds, the consumer takes while the stop runs (as the pump
// does until its stop signal) and the rest reaches it.
TEST_F(AudioCaptureTest, WhenTheStopReturnsTheConsumerHoldsEveryDeliveredChunkAndTheEnd) {
    // One size that fits into the channel and one that overflows it by eight.
    for (const std::size_t delivered : {std::size_t{2}, kAudioChunkChannelCapacity + 8}) {
        SCOPED_TRACE(delivered);
        auto capture = start_mic_capture(*host, std::nullopt);
        ASSERT_TRUE(capture);
        for (std::size_t i = 0; i < delivered; ++i) next_buffer();
        // The counter reaches the full number although nobody is receiving yet, so counting does
        // not wait for room in the bounded channel.
        ASSERT_TRUE(test::eventually([&] { return capture->chunk_counter->load() == delivered; }));
        auto chunks = std::move(capture->chunks);
        std::size_t received = 0;
        if (delivered <= kAudioChunkChannelCapacity) {
            stop_mic_capture(std::move(*capture));
        } else {
            std::atomic<bool> stopped = false;
            // With more chunks than room, the stop waits for the consumer, so it needs a thread of
            // its own while this one receives.
            std::thread stopper([&] {
                stop_mic_capture(std::move(*capture));
                stopped = true;
            });
            // Takes just the surplus of eight; what remains fits into the channel, so the stop can
            // finish without further help.
            while (!stopped.load() && received < delivered - kAudioChunkChannelCapacity) {
                if (chunks.recv_for(1ms)) ++received;
            }
            stopper.join();
        }
        for (;;) {
            // Does not wait. A chunk or the end that arrives after the stop has returned would
            // show as empty instead of closed and fail the test.
            auto chunk = chunks.try_recv();
            if (!chunk) {
                EXPECT_EQ(chunk.error(), core::RecvError::closed);
                break;
            }
            ++received;
        }
        EXPECT_EQ(received, delivered);
    }
}

// On a starved machine the consumer can be slower than the hand-over's
// wait: as long as it keeps taking, the stop waits on and nothing is lost.
// Here the chunks beyond the channel's room take longer than that wait.
TEST_F(AudioCaptureTest, AConsumerThatKeepsTakingSlowlyGetsEveryChunkPastTheWait) {
    constexpr std::size_t kBeyond = 6;
    // Each gap is a quarter of the wait, but six chunks take 6 / 4 = 1.5 waits. A limit on the
    // whole hand-over would lose chunks here, while a limit on each pause does not.
    const auto pace = kAudioHandOverWait / 4;
    const std::size_t delivered = kAudioChunkChannelCapacity + kBeyond;
    auto capture = start_mic_capture(*host, std::nullopt);
    ASSERT_TRUE(capture);
    for (std::size_t i = 0; i < delivered; ++i) next_buffer();
    ASSERT_TRUE(test::eventually([&] { return capture->chunk_counter->load() == delivered; }));
    auto chunks = std::move(capture->chunks);
    std::atomic<bool> stopped = false;
    std::thread stopper([&] {
        stop_mic_capture(std::move(*capture));
        stopped = true;
    });
    std::size_t received = 0;
    // Goes on taking until the stop returns; what still sits in the channel is drained after the
    // join.
    while (!stopped.load()) {
        std::this_thread::sleep_for(pace);  // paces the consumer; the stop is what is waited for
        if (chunks.try_recv()) ++received;
    }
    stopper.join();
    while (chunks.try_recv()) ++received;
    EXPECT_EQ(received, delivered);
}

TEST_F(AudioCaptureTest, StreamErrorsAreLoggedAndTheCaptureStays) {
    auto capture = start_mic_capture(*host, std::nullopt);
    ASSERT_TRUE(capture);
    host->report_stream_error("array", {audio::StreamErrorKind::backend, "glitch"});
    host->remove_device("array");
    const std::string lost = std::string("audio mic stream error: ") + std::string(audio::kDeviceNotAvailableText);
    // Waits for the second error alone and relies on the two being logged in the order they were
    // reported.
    ASSERT_TRUE(test::eventually([&] { return !logs.matching(lost).empty(); }));
    auto glitch = logs.matching("audio mic stream error: glitch");
    ASSERT_EQ(glitch.size(), 1u);
    EXPECT_EQ(glitch[0].level, core::log::Level::error);
    auto unplugged = logs.matching(lost);
    ASSERT_EQ(unplugged.size(), 1u);
    // A lost device is a warning, while a backend failure is logged as an error.
    EXPECT_EQ(unplugged[0].level, core::log::Level::warn);

    // The capture stays in place: its channel is open until the stop.
    EXPECT_EQ(capture->chunks.try_recv().error(), core::RecvError::empty);
    stop_mic_capture(std::move(*capture));
}

TEST_F(AudioCaptureTest, LoopbackCapturesTheDefaultOutput) {
    auto capture = start_loopback_capture(*host);
    ASSERT_TRUE(capture) << capture.error().chain();
    EXPECT_EQ(capture->sample_rate, 48000u);
    EXPECT_EQ(capture->channels, 2);
    EXPECT_EQ(logs.matching("Windows loopback capture started").size(), 1u);
    // Searches for the start of the longer message expected further down, so this also rules out
    // that line.
    EXPECT_TRUE(logs.matching("loopback device sample rate is not 48kHz").empty());
    next_buffer();
    auto chunk = capture->chunks.recv_for(30s);
    ASSERT_TRUE(chunk);
    // 480 frames of two channels, counted as single samples.
    EXPECT_EQ(chunk->samples.size(), 960u);
    stop_loopback_capture(std::move(*capture));
    EXPECT_EQ(logs.matching("Windows loopback capture stopped").size(), 1u);

    // Reusing the id "spk" replaces the device, and it stays the default output, now at 44.1 kHz.
    host->add_device(speakers("spk", {2, 44100, SampleFormat::F32}));
    auto resampled = start_loopback_capture(*host);
    ASSERT_TRUE(resampled);
    EXPECT_EQ(logs.matching("loopback device sample rate is not 48kHz; the pump resamples it").size(), 1u);
}

TEST_F(AudioCaptureTest, LoopbackStartFailures) {
    audio::DeviceSpec failures;
    failures.fail_output_config = "no mix format";
    host->set_failures("spk", failures);
    EXPECT_EQ(start_loopback_capture(*host).error().chain(), "default_output_config (loopback): no mix format");
    // Clears the config failure, which would otherwise end the start before it reaches play.
    failures = {};
    failures.fail_play = "denied";
    host->set_failures("spk", failures);
    EXPECT_EQ(start_loopback_capture(*host).error().chain(), "start loopback audio stream: denied");
    // The play failure is still set on "spk", but without a default output no device is reached.
    host->set_default_output(std::nullopt);
    EXPECT_EQ(start_loopback_capture(*host).error().chain(), "no default output device available for loopback");
}

TEST(ForwardAudioChunks, WaitsForRoomAndEndsWithEitherSide) {
    auto [in_tx, in_rx] = core::Channel<AudioChunk>::unbounded();
    auto [out_tx, out_rx] = core::Channel<AudioChunk>::bounded(kAudioChunkChannelCapacity);
    // The sample rate field serves as a sequence number, so the receiving loop can check the
    // order.
    for (std::uint32_t i = 0; i < 40; ++i) ASSERT_TRUE(in_tx.try_send(AudioChunk{{}, {}, i, 1}));
    // Dropping the sender ends the input. The 40 queued chunks must still come through before the
    // output closes.
    in_tx.reset();
    // The thread owns both channel ends, so the output closes when the forwarder returns. The
    // lambda is mutable because it moves its captures on.
    std::thread forwarder([rx = std::move(in_rx), tx = std::move(out_tx)]() mutable {
        forward_audio_chunks(std::move(rx), std::move(tx));
    });
    for (std::uint32_t i = 0; i < 40; ++i) {
        auto chunk = out_rx.recv_for(30s);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->sample_rate, i);
        EXPECT_LE(out_rx.size(), kAudioChunkChannelCapacity);
    }
    EXPECT_EQ(out_rx.recv_for(30s).error(), core::RecvError::closed);
    forwarder.join();

    // A consumer that goes away ends the forwarder.
    auto [tx2, rx2] = core::Channel<AudioChunk>::unbounded();
    // Room for one chunk means the second has to wait. The sender tx2 stays alive to the end of
    // the test, so a finished input cannot be what ends this forwarder.
    auto [otx2, orx2] = core::Channel<AudioChunk>::bounded(1);
    std::thread second([rx = std::move(rx2), tx = std::move(otx2)]() mutable {
        forward_audio_chunks(std::move(rx), std::move(tx));
    });
    ASSERT_TRUE(tx2.try_send(AudioChunk{}));
    ASSERT_TRUE(tx2.try_send(AudioChunk{}));
    { auto gone = std::move(orx2); }
    // Returns once the forwarder has noticed the missing receiver; otherwise the test would hang
    // here.
    second.join();
}

TEST(ListInputDevices, RowsInHostOrderWithDefaultFlags) {
    audio::HostSpec spec;
    // The render endpoint and the microphone without a name are both left out of the expected
    // rows.
    spec.devices = {mic("a", "Headset", {ConfigRange{}}), speakers("spk", {}), mic("b", std::nullopt, {ConfigRange{}}),
                    mic("c", "Array", {ConfigRange{}}), mic("d", "Headset", {ConfigRange{}})};
    spec.default_input = "d";
    auto host = audio::AudioHost::create(spec);
    auto rows = list_input_devices(*host);
    ASSERT_TRUE(rows);
    // The default's name is shared: both rows carry the flag.
    EXPECT_EQ(*rows, (std::vector<InputDeviceInfo>{{"Headset", true}, {"Array", false}, {"Headset", true}}));

    // Having no default is no error for the list, unlike for a start without a device name; no row
    // is flagged.
    host->set_default_input(std::nullopt);
    rows = list_input_devices(*host);
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) EXPECT_FALSE(row.is_default) << row.name;

    host->fail_enumeration("host gone");
    EXPECT_EQ(list_input_devices(*host).error().chain(), "enumerate input devices: host gone");

    // A host without devices gives a successful, empty list, which callers can tell from a failed
    // enumeration.
    auto empty = audio::AudioHost::create(audio::HostSpec{});
    auto none = list_input_devices(*empty);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace zolmi::capture
