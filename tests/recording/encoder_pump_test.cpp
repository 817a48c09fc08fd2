#include "recording/encoder_pump.hpp"
#include "recording/purge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "media_probe.hpp"
#include "platform/faults.hpp"
#include "support/temp_dir.hpp"
#include "wait_until.hpp"

namespace zolmi::recording {
namespace {

using namespace std::chrono_literals;
using capture::AudioChunk;
using capture::CapturedFrame;

constexpr std::uint32_t kFrameWidth = 64;
constexpr std::uint32_t kFrameHeight = 48;

TEST(VideoPath, TimestampsCutPausedTimeOut) {
    Instant now{};
    RecordingClock clock(NowSource([&] { return now; }));
    const Instant origin = Instant{} + 10s;
    now = origin + 500ms;
    clock.pause_recording_clock();
    now = origin + 1500ms;
    clock.resume_recording_clock(true);
    EXPECT_EQ(video_timestamp_us(clock, origin, origin + 2500ms), 1500000);
    EXPECT_EQ(video_timestamp_us(clock, origin, origin + 400ms), 400000);
    EXPECT_EQ(video_timestamp_us(clock, origin, origin - 1s), 0);
    EXPECT_EQ(video_timestamp_us(clock, origin, origin + 300ns), 0);  // below one microsecond
}

TEST(VideoPath, CropIsClampedToTheFrameWithEvenSides) {
    EXPECT_EQ(clamp_crop_to_frame({1910, 0, 100, 100}, 1920, 1080), (capture::CropRect{1910, 0, 10, 100}));
    EXPECT_EQ(clamp_crop_to_frame({100, 100, 1, 1}, 1920, 1080), (capture::CropRect{100, 100, 2, 2}));
    EXPECT_EQ(clamp_crop_to_frame({5000, 5000, 99, 99}, 1920, 1080), (capture::CropRect{1918, 1078, 2, 2}));
    EXPECT_EQ(clamp_crop_to_frame({0, 0, 4000, 4000}, 1920, 1080), (capture::CropRect{0, 0, 1920, 1080}));
}

TEST(VideoPath, ShortBufferIsRefusedWithItsSizes) {
    zolmi::test::TempDir dir;
    auto encoder = open_mp4_encoder(dir / "short.mp4", EncoderSettings{1000000, kFrameWidth, kFrameHeight, 30});
    ASSERT_TRUE(encoder);
    CaptureScaler scaler({kFrameWidth, kFrameHeight});
    RecordingClock clock;
    CapturedFrame frame{std::vector<std::uint8_t>(100), Instant{}, 10, 10};
    auto queued = queue_win_video(**encoder, scaler, std::nullopt, std::move(frame), Instant{}, clock);
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().to_string(), "WGC BGRA buffer too small: got 100 bytes, expected 400 (10×10)");
}

TEST(VideoPath, FramesTooSmallToCropAreRefusedBeforeCropping) {
    zolmi::test::TempDir dir;
    auto encoder = open_mp4_encoder(dir / "tiny.mp4", EncoderSettings{1000000, kFrameWidth, kFrameHeight, 30});
    ASSERT_TRUE(encoder);
    CaptureScaler scaler({kFrameWidth, kFrameHeight});
    RecordingClock clock;
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 4}, {4, 1}, {1, 1}, {0, 6}};
    for (auto [w, h] : sizes) {
        CapturedFrame frame{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0x80), Instant{}, w, h};
        auto queued = queue_win_video(**encoder, scaler, capture::CropRect{0, 0, 100, 100}, std::move(frame),
                                      Instant{}, clock);
        ASSERT_FALSE(queued) << w << "x" << h;
        EXPECT_EQ(queued.error().to_string(), fmt::format("video frame too small to scale: {}x{}", w, h));
    }
}

// Left half dark, right half bright, and a bright 16 x 16 square at (24, 16)
// inside the dark half: a crop of (16, 8, 32, 32) shows the square in the
// middle of its left half and the bright half in its right half.
TEST(VideoPath, ANonZeroCropTakesItsPixelsFromTheCroppedArea) {
    zolmi::test::TempDir dir;
    const auto path = dir / "crop.mp4";
    auto encoder = open_mp4_encoder(path, EncoderSettings{2000000, 32, 32, 30});
    ASSERT_TRUE(encoder);
    CaptureScaler scaler({32, 32});
    RecordingClock clock;
    constexpr std::uint32_t kW = 64;
    constexpr std::uint32_t kH = 48;
    std::vector<std::uint8_t> pixels(kW * kH * 4);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
            const bool bright = x >= 32 || (x >= 24 && x < 40 && y >= 16 && y < 32);
            std::uint8_t* p = &pixels[(y * kW + x) * 4];
            p[0] = p[1] = p[2] = bright ? 235 : 16;
            p[3] = 255;
        }
    }
    CapturedFrame frame{std::move(pixels), Instant{}, kW, kH};
    ASSERT_TRUE(queue_win_video(**encoder, scaler, capture::CropRect{16, 8, 32, 32}, std::move(frame), Instant{},
                                clock));
    EXPECT_EQ((*encoder)->resized_frame_count(), 0u);  // the crop has the encoder's size
    ASSERT_TRUE((*encoder)->finish());

    const auto gray = test::run_program(
        {"ffmpeg", "-v", "error", "-i", path.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    ASSERT_EQ(gray.exit_code, 0);
    ASSERT_EQ(gray.output.size(), 32u * 32);
    auto luma = [&](int x, int y) { return static_cast<unsigned char>(gray.output[y * 32 + x]); };
    EXPECT_LT(luma(2, 2), 60);     // frame (18, 10): dark
    EXPECT_GT(luma(12, 16), 180);  // frame (28, 24): the square
    EXPECT_LT(luma(4, 28), 60);    // frame (20, 36): dark, below the square
    EXPECT_GT(luma(26, 4), 180);   // frame (42, 12): the bright half
}

// Every pixel of a crop comes from its own place in the captured frame, at
// odd offsets and against the frame's right and bottom edges too, and the
// crop's window is read from the captured pixels in place: the frame's
// picture is a smooth ramp, so the decoded luma shows each pixel's origin.
TEST(VideoPath, ACropCarriesExactlyItsWindowOfTheFrame) {
    constexpr std::uint32_t kW = 71;  // odd, as a window's capture can be
    constexpr std::uint32_t kH = 45;
    constexpr int kSide = 32;
    const auto level = [](std::uint32_t x, std::uint32_t y) { return 20 + 2 * x + 2 * y; };
    const capture::CropRect crops[] = {{0, 0, kSide, kSide}, {1, 3, kSide, kSide}, {kW - kSide, kH - kSide, kSide, kSide}};
    for (const capture::CropRect crop : crops) {
        SCOPED_TRACE(fmt::format("crop at {},{}", crop.x, crop.y));
        zolmi::test::TempDir dir;
        const auto path = dir / "window.mp4";
        auto encoder = open_mp4_encoder(path, EncoderSettings{4000000, kSide, kSide, 30});
        ASSERT_TRUE(encoder);
        CaptureScaler scaler({kSide, kSide});
        RecordingClock clock;
        std::vector<std::uint8_t> pixels(kW * kH * 4);
        for (std::uint32_t y = 0; y < kH; ++y) {
            for (std::uint32_t x = 0; x < kW; ++x) {
                std::uint8_t* p = &pixels[(y * kW + x) * 4];
                p[0] = p[1] = p[2] = static_cast<std::uint8_t>(level(x, y));
                p[3] = 255;
            }
        }
        CapturedFrame frame{std::move(pixels), Instant{}, kW, kH};
        ASSERT_TRUE(queue_win_video(**encoder, scaler, crop, std::move(frame), Instant{}, clock));
        EXPECT_EQ((*encoder)->resized_frame_count(), 0u);
        ASSERT_TRUE((*encoder)->finish());
        encoder->reset();

        // The decoded planes as they are; the luma plane comes first.
        const auto decoded = test::run_program({"ffmpeg", "-v", "error", "-i", path.string(), "-frames:v", "1", "-f",
                                                "rawvideo", "-pix_fmt", "yuv420p", "-"});
        ASSERT_EQ(decoded.exit_code, 0);
        ASSERT_EQ(decoded.output.size(), static_cast<std::size_t>(kSide * kSide * 3 / 2));
        double worst = 0;
        for (int y = 0; y < kSide; ++y) {
            for (int x = 0; x < kSide; ++x) {
                const double expected = 16 + level(crop.x + x, crop.y + y) * 219.0 / 255;
                worst = std::max(worst, std::abs(static_cast<unsigned char>(decoded.output[y * kSide + x]) - expected));
            }
        }
        EXPECT_LE(worst, 3.0);
    }
}

// Records log lines while alive.
class LogLines {
public:
    LogLines() {
        core::log::set_hook([this](const core::log::Record& r) {
            std::lock_guard lock(mutex_);
            records_.push_back(r);
        });
    }
    ~LogLines() { core::log::set_hook({}); }
    bool find_prefix(std::string_view prefix) {
        std::lock_guard lock(mutex_);
        for (const auto& r : records_) {
            if (r.message.starts_with(prefix)) return true;
        }
        return false;
    }
    std::optional<core::log::Record> find(std::string_view message) {
        std::lock_guard lock(mutex_);
        for (const auto& r : records_) {
            if (r.message == message) return r;
        }
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::vector<core::log::Record> records_;
};

// A pump on a small encoder with channels the test feeds by hand. Media is
// stamped on a made-up time line starting at t0; the recording clock's "now"
// is the test's to set, so pauses fall where the test puts them.
class PumpRig {
public:
    explicit PumpRig(std::string id, std::size_t video_capacity = 4096, std::size_t mic_capacity = 4096)
        : recording_id_(std::move(id)), video_capacity_(video_capacity), mic_capacity_(mic_capacity) {
        clock_ = std::make_shared<RecordingClock>(NowSource([this] { return now_.load(); }));
        now_ = t0_;
    }

    void pause_between(std::chrono::milliseconds from, std::chrono::milliseconds to) {
        now_ = t0_ + from;
        clock_->pause_recording_clock();
        now_ = t0_ + to;
        clock_->resume_recording_clock(true);
    }

    // A frame queued before start(), at `at` on the time line.
    void queue_early_frame(std::chrono::microseconds at) { ASSERT_TRUE(video_tx_.try_send(frame_at(at))); }

    // With a write budget, writes past that many bytes fail as on a full disk.
    void start(bool with_mic = true, bool with_system_audio = false, std::optional<std::uint64_t> write_budget = {}) {
        WriteGuard guard;
        if (write_budget) {
            guard = [this, left = *write_budget](std::uint64_t bytes) mutable -> core::Status {
                if (bytes > left) return std::unexpected(core::io_error(ENOSPC));
                left -= bytes;
                return {};
            };
        }
        auto encoder =
            open_mp4_encoder(path(), EncoderSettings{1000000, kFrameWidth, kFrameHeight, 30}, std::move(guard));
        ASSERT_TRUE(encoder) << encoder.error().chain();
        (*encoder)->set_silent_prefill(true);
        auto [stop_tx, stop_rx] = core::Oneshot<void>::make();
        stop_tx_ = std::move(stop_tx);
        EncoderPumpInputs in;
        in.encoder = std::move(*encoder);
        in.recording_id = recording_id_;
        in.output_path = path();
        in.origin = t0_;
        in.video = std::move(video_rx_);
        in.clock = clock_;
        in.video_counters = VideoCounters(clock_->now());
        in.mic_activity = activity_;
        in.mic_silence = [] { return MicSilenceSnapshot{1234, 2, false, true}; };
        if (with_mic) in.mic = std::move(mic_rx_);
        if (with_system_audio) in.system_audio = std::move(sys_rx_);
        in.stop = std::move(stop_rx);
        in.output_size = {kFrameWidth, kFrameHeight};
        in.include_mic = with_mic;
        in.mic_started = with_mic;
        in.on_write_failure = [this](const core::Error& error) {
            std::lock_guard lock(failures_mutex_);
            write_failures_.push_back(error);
        };
        auto task = spawn_encoder_pump(std::move(in));
        ASSERT_TRUE(task);
        pump_ = std::move(*task);
    }

    // Sends the frame at the origin and waits until the pump runs.
    void prime() {
        ASSERT_TRUE(video_tx_.send(frame_at(0ms)));
        ASSERT_TRUE(test::eventually([&] { return activity_->started.load(); }));
    }

    // The recording clock's "now", on the test's time line.
    void set_now(std::chrono::milliseconds at) { now_ = t0_ + at; }
    void end_recording_at(std::chrono::milliseconds at) { clock_->end_recording_at(t0_ + at); }

    void frames(int first, int last) {
        for (int i = first; i < last; ++i) {
            ASSERT_TRUE(video_tx_.send(frame_at(std::chrono::microseconds(i * 1000000LL / 30))));
        }
    }

    // 10 ms chunks of a 440 Hz tone between the two times, from the
    // microphone or from system sound.
    void tone(std::chrono::milliseconds from, std::chrono::milliseconds to, bool system_sound = false) {
        for (auto at = from; at < to; at += 10ms) ASSERT_TRUE((system_sound ? sys_tx_ : mic_tx_).send(tone_chunk(at)));
    }
    // 10 ms chunks of silence from the microphone.
    void silence(std::chrono::milliseconds from, std::chrono::milliseconds to) {
        for (auto at = from; at < to; at += 10ms) {
            AudioChunk chunk = tone_chunk(at);
            std::fill(chunk.samples.begin(), chunk.samples.end(), 0.0f);
            ASSERT_TRUE(mic_tx_.send(std::move(chunk)));
        }
    }
    // The microphone's tone, sent without end until `done`: the pump never
    // finds the sound channel empty for long (a blocked send waits for room).
    // `sent` counts the chunks sent.
    void tone_until(const std::atomic<bool>& done, std::atomic<std::uint64_t>& sent) {
        for (auto at = 0ms; !done.load(); at += 10ms) {
            if (!mic_tx_.send(tone_chunk(at))) return;
            ++sent;
        }
    }

    void wait_for_mic_chunks(std::uint64_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (activity_->chunks.load() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_GE(activity_->chunks.load(), n);
    }

    // False while the video channel is full.
    bool try_frame(int i) { return video_tx_.try_send(frame_at(std::chrono::microseconds(i * 1000000LL / 30))).has_value(); }

    void close_video() { video_tx_.reset(); }
    void close_mic() { mic_tx_.reset(); }
    void close_system_audio() { sys_tx_.reset(); }

    core::Result<std::uint64_t> stop_and_join() {
        stop_tx_.send();
        return join();
    }
    // Bounded: a pump that never ends fails its test instead of hanging it.
    core::Result<std::uint64_t> join() {
        auto joined = pump_.join_for(120s);
        if (!joined) return core::fail("the pump did not end");
        if (!*joined) return std::unexpected(joined->error());
        return **joined;
    }

    std::filesystem::path path() const { return dir_ / "pump.mp4"; }
    std::vector<core::Error> write_failures() {
        std::lock_guard lock(failures_mutex_);
        return write_failures_;
    }
    RecordingClock& clock() { return *clock_; }
    MicActivity& activity() { return *activity_; }

private:
    AudioChunk tone_chunk(std::chrono::milliseconds at) const {
        AudioChunk chunk;
        chunk.sample_rate = 48000;
        chunk.channels = 2;
        chunk.capture_instant = t0_ + at;
        for (int i = 0; i < 480; ++i) {
            const double t = (static_cast<double>(at.count()) / 1000.0) + i / 48000.0;
            const auto v = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * t));
            chunk.samples.push_back(v);
            chunk.samples.push_back(v);
        }
        return chunk;
    }
    CapturedFrame frame_at(std::chrono::nanoseconds at) {
        CapturedFrame f;
        f.width = kFrameWidth;
        f.height = kFrameHeight;
        f.captured_at = t0_ + at;
        f.pixels.resize(kFrameWidth * kFrameHeight * 4);
        const auto shift = static_cast<std::size_t>(at.count() / 1000000);
        for (std::size_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = static_cast<std::uint8_t>(i + shift);
        return f;
    }

    zolmi::test::TempDir dir_;
    std::string recording_id_;
    std::size_t video_capacity_;
    std::size_t mic_capacity_;
    Instant t0_ = std::chrono::steady_clock::now() + 1h;
    std::atomic<Instant> now_{};
    std::shared_ptr<RecordingClock> clock_;
    std::shared_ptr<MicActivity> activity_ = std::make_shared<MicActivity>();
    std::mutex failures_mutex_;
    std::vector<core::Error> write_failures_;
    core::Sender<CapturedFrame> video_tx_;
    core::Receiver<CapturedFrame> video_rx_;
    core::Sender<AudioChunk> mic_tx_;
    core::Receiver<AudioChunk> mic_rx_;
    core::Sender<AudioChunk> sys_tx_;
    core::Receiver<AudioChunk> sys_rx_;
    core::OneshotSender<void> stop_tx_;
    core::Task<core::Result<std::uint64_t>> pump_;

public:
    PumpRig(const PumpRig&) = delete;
    // The channels are made before anything else uses them.
    struct Channels {
        Channels(PumpRig& rig) {
            auto [vtx, vrx] = core::Channel<CapturedFrame>::bounded(rig.video_capacity_);
            rig.video_tx_ = std::move(vtx);
            rig.video_rx_ = std::move(vrx);
            auto [mtx, mrx] = core::Channel<AudioChunk>::bounded(rig.mic_capacity_);
            rig.mic_tx_ = std::move(mtx);
            rig.mic_rx_ = std::move(mrx);
            auto [stx, srx] = core::Channel<AudioChunk>::bounded(4096);
            rig.sys_tx_ = std::move(stx);
            rig.sys_rx_ = std::move(srx);
        }
    } channels_{*this};
};

// Root mean square of both channels between two times of the decoded audio.
double rms_between(const std::vector<float>& stereo, double from_s, double to_s) {
    const auto first = static_cast<std::size_t>(from_s * 48000) * 2;
    const auto last = std::min(stereo.size(), static_cast<std::size_t>(to_s * 48000) * 2);
    if (last <= first) return 0.0;
    double sum = 0;
    for (std::size_t i = first; i < last; ++i) sum += static_cast<double>(stereo[i]) * stereo[i];
    return std::sqrt(sum / static_cast<double>(last - first));
}

double stream_duration(const nlohmann::json& stream) { return std::stod(stream["duration"].get<std::string>()); }

TEST(EncoderPump, PausesDropMediaAndCloseTheGapInTheFile) {
    LogLines log;
    PumpRig rig("pump-pause");
    rig.pause_between(500ms, 1000ms);
    rig.start();
    rig.prime();
    rig.frames(1, 60);
    rig.tone(0ms, 2000ms);
    auto bytes = rig.stop_and_join();
    ASSERT_TRUE(bytes) << bytes.error().chain();
    EXPECT_EQ(*bytes, std::filesystem::file_size(rig.path()));

    const auto probed = test::probe(rig.path());
    const auto video = test::stream_of(probed, "video");
    const auto audio = test::stream_of(probed, "audio");
    EXPECT_EQ(video["nb_read_frames"], "45");  // 15 frames fell into the pause
    EXPECT_NEAR(stream_duration(video), 1.5, 0.1);
    EXPECT_NEAR(stream_duration(audio), 1.5, 0.1);

    auto entry = lookup_recording_registry_entry("pump-pause");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->source_video_frames, 45u);
    EXPECT_EQ(entry->mic_chunks, 150u);
    EXPECT_TRUE(entry->last_source_frame_ms.has_value());
    EXPECT_EQ(entry->mic_silence, (MicSilenceSnapshot{1234, 2, false, true}));
    // The tone runs across the cut without a hole.
    const auto samples = test::decode_audio(rig.path());
    EXPECT_GT(rms_between(samples, 0.1, 0.45), 0.1);
    EXPECT_GT(rms_between(samples, 0.55, 1.4), 0.1);
}

// The recording begins at its origin (when the program said it was
// recording): of the frames the capture queued before it, only the newest is
// kept, the others are counted and dropped; a frame captured after the origin
// is an ordinary frame. Sound recorded before the origin is dropped, sound
// after it is kept.
TEST(EncoderPump, OnlyTheNewestFrameQueuedDuringSetupIsRecorded) {
    LogLines log;
    PumpRig rig("pump-setup");
    for (int i = -3; i <= 1; ++i) rig.queue_early_frame(std::chrono::microseconds(i * 1000000LL / 30));
    rig.tone(-100ms, 100ms);
    rig.start();
    auto bytes = rig.stop_and_join();
    ASSERT_TRUE(bytes) << bytes.error().chain();
    EXPECT_EQ(*bytes, std::filesystem::file_size(rig.path()));
    const auto probed = test::probe(rig.path());
    EXPECT_EQ(test::stream_of(probed, "video")["nb_read_frames"], "2") << probed.dump();
    auto entry = lookup_recording_registry_entry("pump-setup");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->source_video_frames, 2u);
    EXPECT_EQ(entry->mic_chunks, 10u);
    auto discarded = log.find("discarded WGC frames captured during recording setup");
    ASSERT_TRUE(discarded);
    ASSERT_EQ(discarded->fields.size(), 1u);
    EXPECT_EQ(discarded->fields[0].name, "discarded_video");
    EXPECT_EQ(discarded->fields[0].value, "3");
}

// A still screen sends no frame: the frame captured long before the start
// shows from the origin to the stop, and the sound runs from the origin.
TEST(EncoderPump, AStillScreenShowsItsSetupFrameFromTheOriginToTheStop) {
    PumpRig rig("pump-still");
    rig.queue_early_frame(-3000ms);
    rig.tone(-3000ms, 2000ms);
    rig.end_recording_at(2000ms);
    rig.start();
    auto bytes = rig.stop_and_join();
    ASSERT_TRUE(bytes) << bytes.error().chain();
    const auto probed = test::probe(rig.path());
    const auto video = test::stream_of(probed, "video");
    EXPECT_EQ(video["nb_read_frames"], "1");
    EXPECT_NEAR(stream_duration(test::stream_of(probed, "audio")), 2.0, 0.05);
    EXPECT_EQ(lookup_recording_registry_entry("pump-still")->mic_chunks, 200u);
    EXPECT_GT(rms_between(test::decode_audio(rig.path()), 0.05, 1.95), 0.1);
}

TEST(EncoderPump, NoSetupLineWhenNothingWasQueued) {
    LogLines log;
    PumpRig rig("pump-no-setup");
    rig.queue_early_frame(0us);
    rig.start();
    ASSERT_TRUE(rig.stop_and_join());
    EXPECT_FALSE(log.find("discarded WGC frames captured during recording setup"));
}

// A pump that fell behind (its thread held) finds both sound sources queued
// far ahead: it serves them in the order they were recorded, so neither is
// passed by the other and both reach the file for the whole span.
TEST(EncoderPump, QueuedSoundIsServedInTheOrderItWasRecorded) {
    PumpRig rig("pump-order");
    rig.start(true, true);
    rig.prime();
    auto held = platform::hold_threads_named("zolmi-pump", 1500ms);
    ASSERT_TRUE(held) << held.error().chain();
    // A thread the pump starts (the encoder's conversion thread, on the first
    // frame) bears the pump's name until it names itself, so it may be held too.
    ASSERT_GE(*held, 1u);
    // All of the microphone first, then all of the system sound: the order
    // they reach the pump is not the order they were recorded.
    rig.silence(0ms, 1500ms);
    rig.tone(0ms, 1500ms, /*system_sound=*/true);
    rig.frames(1, 45);
    rig.wait_for_mic_chunks(150);
    auto bytes = rig.stop_and_join();
    ASSERT_TRUE(bytes) << bytes.error().chain();
    const auto samples = test::decode_audio(rig.path());
    for (double at = 0.05; at < 1.4; at += 0.1) EXPECT_GT(rms_between(samples, at, at + 0.1), 0.1) << "at " << at << " s";
    EXPECT_EQ(lookup_recording_registry_entry("pump-order")->loopback_chunks, 150u);
}

// The first frame comes late (a busy machine, or a screen that sends nothing
// until it changes): the sound from the origin on does not wait for it and
// none of it is dropped, however long the wait; sound recorded before the
// origin is.
TEST(EncoderPump, SoundDoesNotWaitForALateFirstFrame) {
    PumpRig rig("pump-late-first-frame", 4096, /*mic_capacity=*/1);
    rig.start();
    // Each send waits for room: the pump takes sound while no frame has come.
    rig.tone(-20ms, 1500ms);
    rig.frames(45, 60);
    auto bytes = rig.stop_and_join();
    ASSERT_TRUE(bytes) << bytes.error().chain();
    EXPECT_EQ(lookup_recording_registry_entry("pump-late-first-frame")->mic_chunks, 150u);
    const auto samples = test::decode_audio(rig.path());
    for (double at = 0.02; at < 1.4; at += 0.1) EXPECT_GT(rms_between(samples, at, at + 0.1), 0.1) << "at " << at << " s";
}

// Video packet times of the file, in seconds.
std::vector<double> video_times_s(const std::filesystem::path& file) {
    const auto out = test::run_program({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                        "packet=pts_time", "-of", "csv=p=0", file.string()});
    std::vector<double> times;
    std::istringstream lines(out.output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) times.push_back(std::stod(line));
    }
    std::sort(times.begin(), times.end());
    return times;
}

// A pump that fell behind the capture passes over frames that waited more
// than a second when newer ones are queued: the newest pictures are recorded,
// never fewer and fewer of them.
TEST(EncoderPump, FramesThatWaitedPastTheWindowArePassedOverForNewerOnes) {
    LogLines log;
    PumpRig rig("pump-pass-over");
    rig.set_now(3000ms);
    // 0 .. 2.97 s, all waiting at 3 s.
    for (int i = 0; i < 90; ++i) rig.queue_early_frame(std::chrono::microseconds(i * 1000000LL / 30));
    rig.start(false);
    auto bytes = rig.stop_and_join();
    ASSERT_TRUE(bytes) << bytes.error().chain();
    const auto times = video_times_s(rig.path());
    ASSERT_EQ(times.size(), 1u + 30u);
    EXPECT_DOUBLE_EQ(times.front(), 0.0);
    // After the first, only the frames captured within the last second, to the newest.
    EXPECT_NEAR(times[1], 60.0 / 30, 0.002);
    EXPECT_NEAR(times.back(), 89.0 / 30, 0.002);
    auto passed = log.find("frames passed over to keep pace with the capture");
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->fields[0].value, "59");
}

// A pump far behind finds the newest queued frames left out of the recording
// (captured after its end, or in a pause): it does not pass over the last
// picture before them for them, or the file would end, or reach the pause,
// on a picture long gone.
TEST(EncoderPump, FramesAreNotPassedOverForFramesTheRecordingLeavesOut) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> end;
        std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> pause;
        int last_before;  // the last frame before what is left out
    };
    for (const Case& c : {Case{"pump-pass-over-end", 2000ms, std::nullopt, 59},
                          Case{"pump-pass-over-pause", std::nullopt, std::pair{1500ms, 2500ms}, 44}}) {
        SCOPED_TRACE(c.name);
        PumpRig rig(c.name);
        if (c.pause) rig.pause_between(c.pause->first, c.pause->second);
        rig.set_now(3000ms);
        if (c.end) rig.end_recording_at(*c.end);
        for (int i = 0; i < 90; ++i) rig.queue_early_frame(std::chrono::microseconds(i * 1000000LL / 30));
        rig.start(false);
        auto bytes = rig.stop_and_join();
        ASSERT_TRUE(bytes) << bytes.error().chain();
        const auto times = video_times_s(rig.path());
        ASSERT_GE(times.size(), 2u);
        EXPECT_DOUBLE_EQ(times.front(), 0.0);
        EXPECT_NEAR(times[1], c.last_before / 30.0, 0.002);
    }
}

// A stop before any frame reached the pump ends it at once, though the video
// source is still open; the file's header alone counts as nothing written.
TEST(EncoderPump, AStopBeforeTheFirstFrameEndsThePumpWithNothingWritten) {
    PumpRig rig("pump-empty");
    rig.start();
    auto bytes = rig.stop_and_join();
    ASSERT_TRUE(bytes) << bytes.error().chain();
    EXPECT_EQ(*bytes, 0u);
    EXPECT_GT(std::filesystem::file_size(rig.path()), 0u);
    EXPECT_FALSE(mp4_holds_media(rig.path()));
}

// The disk fills up after about 60 KB: the pump reports the failed write
// once, encodes nothing more (and logs no line per frame), and its result is
// the real size of a file that still plays up to its last whole fragment.
TEST(EncoderPump, AFailedWriteIsReportedOnceAndTheFileKeepsWhatWasWritten) {
    LogLines log;
    PumpRig rig("pump-disk-full");
    rig.start(true, false, 60000);
    rig.prime();
    int sent = 1;
    for (; sent < 30 * 60 && rig.write_failures().empty(); sent += 15) {
        rig.frames(sent, sent + 15);
        rig.tone(std::chrono::milliseconds(sent * 1000 / 30), std::chrono::milliseconds((sent + 15) * 1000 / 30));
        std::this_thread::sleep_for(5ms);  // lets the pump catch up before more is queued
    }
    ASSERT_TRUE(test::eventually([&] { return !rig.write_failures().empty(); }));
    rig.frames(sent, sent + 60);  // the disk stays full
    auto bytes = rig.stop_and_join();
    ASSERT_TRUE(bytes) << bytes.error().chain();
    EXPECT_EQ(*bytes, std::filesystem::file_size(rig.path()));
    EXPECT_LE(*bytes, 60000u);

    const auto failures = rig.write_failures();
    ASSERT_EQ(failures.size(), 1u);
    const auto* io = failures[0].find<core::IoError>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind, core::IoErrorKind::StorageFull);
    EXPECT_TRUE(log.find("recording file write failed; nothing more is written: " + failures[0].chain()));
    EXPECT_FALSE(log.find_prefix("queue_win_video"));
    const auto probed = test::probe(rig.path());
    EXPECT_GT(std::stoi(test::stream_of(probed, "video")["nb_read_frames"].get<std::string>()), 0);
}

TEST(EncoderPump, MutedMicIsEncodedAsSilenceAndCounted) {
    LogLines log;
    PumpRig rig("pump-mute");
    rig.start();
    rig.prime();
    rig.frames(1, 30);
    rig.tone(0ms, 1000ms);
    rig.wait_for_mic_chunks(100);
    rig.clock().mic_muted() = true;
    rig.frames(30, 60);
    rig.tone(1000ms, 2000ms);
    ASSERT_TRUE(rig.stop_and_join());

    const auto samples = test::decode_audio(rig.path());
    EXPECT_GT(rms_between(samples, 0.2, 0.8), 0.1);
    EXPECT_LT(rms_between(samples, 1.2, 1.9), 1e-3);
    auto finalizing = log.find("Windows pump: finalizing encoder");
    ASSERT_TRUE(finalizing);
    EXPECT_EQ(finalizing->fields.at(2).name, "mic_chunks");
    EXPECT_EQ(finalizing->fields.at(2).value, "200");
    EXPECT_EQ(finalizing->fields.at(3).name, "mic_chunks_muted");
    EXPECT_EQ(finalizing->fields.at(3).value, "100");
    // The ticker's share: chunks counted in the main loop, the peak after muting.
    EXPECT_GE(rig.activity().chunks.load(), 100u);
    EXPECT_NEAR(rig.activity().take_peak(), 0.3, 0.01);
}

// Stopping closes the video channel before the stop signal comes; sound
// still queued or still arriving then must reach the file.
TEST(EncoderPump, SoundAfterTheVideoEndsIsDrainedIntoTheFile) {
    PumpRig rig("pump-drain");
    rig.start();
    rig.prime();
    rig.frames(1, 60);
    rig.tone(0ms, 1000ms);
    rig.close_video();
    rig.tone(1000ms, 2000ms);
    rig.close_mic();
    auto bytes = rig.stop_and_join();
    ASSERT_TRUE(bytes) << bytes.error().chain();

    const auto samples = test::decode_audio(rig.path());
    EXPECT_GT(rms_between(samples, 1.0, 1.95), 0.1);  // the last second of the tone
    const auto audio = test::stream_of(test::probe(rig.path()), "audio");
    EXPECT_GT(stream_duration(audio), 1.95);
    EXPECT_EQ(lookup_recording_registry_entry("pump-drain")->mic_chunks, 200u);
}

// Both devices held back when the stop comes: the stop ends the recording,
// then each device hands over what it recorded, the microphone first. The
// system sound, more than the mixer's hold behind by then, is still mixed in
// whole: the stop's mix waits for every hand-over.
TEST(EncoderPump, TheStopsMixWaitsForEveryDevicesHandOver) {
    PumpRig rig("pump-hand-overs");
    rig.start(true, true);
    rig.prime();
    rig.frames(1, 30);
    rig.silence(0ms, 1000ms);
    rig.tone(0ms, 1000ms, /*system_sound=*/true);
    // Held from 1 s; the stop at 2.5 s.
    rig.set_now(2500ms);
    rig.end_recording_at(2500ms);
    rig.silence(1000ms, 2500ms);
    rig.wait_for_mic_chunks(250);
    rig.close_mic();
    rig.tone(1000ms, 2500ms, /*system_sound=*/true);
    rig.close_system_audio();
    auto bytes = rig.stop_and_join();
    ASSERT_TRUE(bytes) << bytes.error().chain();

    const auto samples = test::decode_audio(rig.path());
    for (double at = 0.05; at < 2.35; at += 0.1) EXPECT_GT(rms_between(samples, at, at + 0.1), 0.1) << "at " << at << " s";
}

TEST(EncoderPump, ABacklogOfSoundDoesNotStopTheVideo) {
    // A machine too busy for the sound to keep up: the sound channel is kept
    // full, so it is never empty when the pump looks. A frame must still be
    // taken (a video channel of one frame shows when: the next one fits).
    PumpRig rig("pump-backlog", 1);
    rig.start();
    rig.prime();
    std::atomic<bool> done = false;
    std::atomic<std::uint64_t> sent = 0;
    std::thread feeder([&] { rig.tone_until(done, sent); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;  // a bound, not a goal
    // A backlog first, so the frame arrives behind it.
    while (sent.load() < rig.activity().chunks.load() + 100 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    while (!rig.try_frame(1)) std::this_thread::yield();
    bool taken = false;
    while (!(taken = rig.try_frame(2)) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    done = true;
    feeder.join();
    EXPECT_TRUE(taken) << "no frame was taken while the sound kept coming";
    ASSERT_TRUE(rig.stop_and_join());
}

TEST(EncoderPump, QueuedMediaIsEncodedAfterTheStopSignal) {
    PumpRig rig("pump-stop");
    rig.start();
    rig.prime();
    rig.frames(1, 60);
    rig.tone(0ms, 2000ms);
    auto bytes = rig.stop_and_join();  // everything is still queued when the stop comes
    ASSERT_TRUE(bytes);
    const auto probed = test::probe(rig.path());
    EXPECT_EQ(test::stream_of(probed, "video")["nb_read_frames"], "60");
    EXPECT_NEAR(stream_duration(test::stream_of(probed, "audio")), 2.0, 0.1);
}

TEST(EncoderPump, VideoThatEndsBeforeAnyFrameFinishesAnEmptyFile) {
    PumpRig rig("pump-empty");
    rig.close_video();
    rig.start(false);
    auto bytes = rig.join();  // no stop signal needed
    ASSERT_TRUE(bytes) << bytes.error().chain();
    EXPECT_EQ(*bytes, 0u);  // the file's header is no recording
    EXPECT_GT(std::filesystem::file_size(rig.path()), 0u);
    EXPECT_EQ(lookup_recording_registry_entry("pump-empty")->source_video_frames, 0u);
    EXPECT_FALSE(lookup_recording_registry_entry("pump-empty")->last_source_frame_ms);
    EXPECT_FALSE(lookup_recording_registry_entry("pump-empty")->mic_silence);
}

TEST(EncoderPump, LoopbackDumpHoldsTheRawSystemSoundOfTheMainLoopOutsidePauses) {
    zolmi::test::TempDir dump;
    ASSERT_EQ(setenv("ZOLMI_DUMP_LOOPBACK", dump.path().c_str(), 1), 0);
    PumpRig rig("pump-dump");
    rig.pause_between(500ms, 700ms);
    rig.start(false, true);
    rig.prime();
    rig.frames(1, 30);
    rig.tone(0ms, 1000ms, true);
    // Most of the first second goes through the main loop before the stop;
    // what is still queued at the stop is drained without being dumped.
    constexpr std::uintmax_t kChunkBytes = 480 * 2 * 4;
    const auto file = dump / "zolmi-loopback-raw.f32";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto dumped_now = [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        return ec ? std::uintmax_t{0} : size;
    };
    while (dumped_now() < 75 * kChunkBytes && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    rig.tone(1000ms, 1200ms, true);
    auto bytes = rig.stop_and_join();
    unsetenv("ZOLMI_DUMP_LOOPBACK");
    ASSERT_TRUE(bytes);
    const auto entry = lookup_recording_registry_entry("pump-dump");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->loopback_chunks, 100u);  // 120 chunks, 20 of them in the pause
    const auto dumped = std::filesystem::file_size(file);
    EXPECT_EQ(dumped % kChunkBytes, 0u);
    EXPECT_GE(dumped, 75 * kChunkBytes);
    EXPECT_LE(dumped, 100 * kChunkBytes);
}

TEST(VideoPath, FrameOfAnotherShapeIsFittedOnBlackInTheMiddle) {
    LogLines log;
    zolmi::test::TempDir dir;
    const auto path = dir / "fit.mp4";
    auto encoder = open_mp4_encoder(path, EncoderSettings{3500000, 1920, 1080, 30});
    ASSERT_TRUE(encoder);
    CaptureScaler scaler({1000, 1000});  // the capture keeps the frame's size
    RecordingClock clock;
    CapturedFrame frame{std::vector<std::uint8_t>(1000 * 1000 * 4, 0xFF), Instant{}, 1000, 1000};
    ASSERT_TRUE(queue_win_video(**encoder, scaler, std::nullopt, std::move(frame), Instant{}, clock));
    EXPECT_EQ((*encoder)->resized_frame_count(), 1u);
    ASSERT_TRUE((*encoder)->finish());
    EXPECT_TRUE(log.find("video frame size differs from the encoder's; scaling to fit"));

    const auto gray = test::run_program({"ffmpeg", "-v", "error", "-i", path.string(), "-frames:v", "1", "-f",
                                         "rawvideo", "-pix_fmt", "gray", "-"});
    ASSERT_EQ(gray.exit_code, 0);
    ASSERT_EQ(gray.output.size(), 1920u * 1080);
    auto luma = [&](int x, int y) { return static_cast<unsigned char>(gray.output[y * 1920 + x]); };
    // 1000 x 1000 becomes 1080 x 1080 at x = 420 on black.
    EXPECT_LT(luma(300, 540), 40);
    EXPECT_GT(luma(430, 540), 200);
    EXPECT_GT(luma(1490, 540), 200);
    EXPECT_LT(luma(1620, 540), 40);
    EXPECT_GT(luma(960, 5), 200);
}

}  // namespace
}  // namespace zolmi::recording
