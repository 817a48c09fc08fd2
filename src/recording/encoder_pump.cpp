#include "recording/encoder_pump.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "core/log.hpp"
#include "core/select.hpp"
#include "core/thread.hpp"
#include "recording/audio_lanes.hpp"
#include "recording/intents.hpp"
#include "recording/purge.hpp"
#include "recording/recording_helpers.hpp"

namespace zolmi::recording {
namespace {

constexpr std::string_view kEncoderPumpLogTarget = "zolmi_desktop_lib::recording";
// The one bound on every wait between sources: how long a frame may wait for
// its turn before newer ones pass it, and how much queued sound a frame waits
// behind (the mixer's hold is the same second).
constexpr std::chrono::nanoseconds kSourceWindow = std::chrono::seconds(1);

using core::fail;
using core::Status;

RecordingRegistry<RecordingRegistryEntry>& pump_registry() {
    static RecordingRegistry<RecordingRegistryEntry> registry(
        RecordingRegistry<RecordingRegistryEntry>::Pruning::UnlessPresent);
    return registry;
}

void log_error(std::string_view label, const core::Error& error) {
    core::log::error(kEncoderPumpLogTarget, fmt::format("{}{}", label, error.chain()));
}

FramePtr alloc_frame(AVPixelFormat format, std::uint32_t width, std::uint32_t height, int align) {
    FramePtr frame(av_frame_alloc());
    if (frame == nullptr) return nullptr;
    frame->format = format;
    frame->width = static_cast<int>(width);
    frame->height = static_cast<int>(height);
    if (av_frame_get_buffer(frame.get(), align) < 0) return nullptr;
    return frame;
}

// A BGRA frame over the `area` window of a captured `width`-pixel-wide
// picture, taking the pixels over instead of copying them: the frame's
// buffer frees them with its last reference. The caller has checked that the
// pixels hold the whole picture and that the window lies inside it. Null when
// memory runs out (the pixels are then dropped).
FramePtr view_captured_pixels(std::vector<std::uint8_t>& pixels, std::uint32_t width, const capture::CropRect& area) {
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    if (stride > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
    FramePtr frame(av_frame_alloc());
    auto* owned = new (std::nothrow) std::vector<std::uint8_t>(std::move(pixels));
    if (frame == nullptr || owned == nullptr) {
        delete owned;
        return nullptr;
    }
    frame->buf[0] = av_buffer_create(
        owned->data(), owned->size(), [](void* opaque, std::uint8_t*) { delete static_cast<std::vector<std::uint8_t>*>(opaque); },
        owned, AV_BUFFER_FLAG_READONLY);
    if (frame->buf[0] == nullptr) {
        delete owned;
        return nullptr;
    }
    frame->format = AV_PIX_FMT_BGRA;
    frame->width = static_cast<int>(area.width);
    frame->height = static_cast<int>(area.height);
    frame->data[0] = owned->data() + static_cast<std::size_t>(area.y) * stride + static_cast<std::size_t>(area.x) * 4;
    frame->linesize[0] = static_cast<int>(stride);
    return frame;
}

// Largest absolute value among the finite samples.
float finite_peak(std::span<const float> samples) {
    float peak = 0.0f;
    for (float s : samples) {
        if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
    }
    return peak;
}

std::uint32_t even_at_least_2(std::uint32_t v) {
    v &= ~1u;
    return v < 2 ? 2 : v;
}

// Fits a frame into an encoder of another size; an NV12 encoder keeps the
// picture's shape on a black canvas.
core::Result<FramePtr> resize_to_encoder(Mp4Encoder& encoder, const AVFrame& frame) {
    const auto fw = static_cast<std::uint32_t>(frame.width);
    const auto fh = static_cast<std::uint32_t>(frame.height);
    if (fw < 2 || fh < 2) return fail(fmt::format("video frame too small to scale: {}x{}", fw, fh));
    const std::uint64_t ew = encoder.width();
    const std::uint64_t eh = encoder.height();
    const auto format = static_cast<AVPixelFormat>(frame.format);
    const bool nv12 = encoder.pixel_format() == AV_PIX_FMT_NV12;

    std::uint32_t fit_w = static_cast<std::uint32_t>(ew);
    std::uint32_t fit_h = static_cast<std::uint32_t>(eh);
    std::uint32_t off_x = 0;
    std::uint32_t off_y = 0;
    if (nv12) {
        const std::uint64_t max32 = std::numeric_limits<std::uint32_t>::max();
        if (eh * fw < fh * ew) {
            fit_w = static_cast<std::uint32_t>(std::min<std::uint64_t>((eh * fw + fh / 2) / fh, max32));
            fit_h = static_cast<std::uint32_t>(eh);
        } else {
            fit_w = static_cast<std::uint32_t>(ew);
            fit_h = static_cast<std::uint32_t>(std::min<std::uint64_t>((fh * ew + fw / 2) / fw, max32));
        }
        fit_w = std::min(even_at_least_2(fit_w), even_at_least_2(static_cast<std::uint32_t>(ew)));
        fit_h = std::min(even_at_least_2(fit_h), even_at_least_2(static_cast<std::uint32_t>(eh)));
        off_x = ew > fit_w ? static_cast<std::uint32_t>((ew - fit_w) / 2) & ~1u : 0;
        off_y = eh > fit_h ? static_cast<std::uint32_t>((eh - fit_h) / 2) & ~1u : 0;
    }

    auto& scaler = encoder.resize_scaler();
    if (scaler.context == nullptr || scaler.source_format != format || scaler.source_width != fw ||
        scaler.source_height != fh) {
        core::log::warn(kEncoderPumpLogTarget, "video frame size differs from the encoder's; scaling to fit",
                        {{"frame_width", fw}, {"frame_height", fh}, {"encoder_width", ew}, {"encoder_height", eh}});
        sws_freeContext(scaler.context);
        scaler.context = sws_getContext(frame.width, frame.height, format, static_cast<int>(fit_w),
                                        static_cast<int>(fit_h), encoder.pixel_format(), SWS_BILINEAR, nullptr,
                                        nullptr, nullptr);
        scaler.source_format = format;
        scaler.source_width = fw;
        scaler.source_height = fh;
        if (scaler.context == nullptr) {
            return fail(fmt::format("video resize init {}x{}: {}", fw, fh, ffmpeg_error_text(AVERROR(EINVAL))));
        }
    }
    FramePtr scaled = alloc_frame(encoder.pixel_format(), fit_w, fit_h, 32);
    if (scaled == nullptr) return fail(fmt::format("video resize sws_scale: {}", ffmpeg_error_text(AVERROR(ENOMEM))));
    int rc = sws_scale(scaler.context, frame.data, frame.linesize, 0, frame.height, scaled->data, scaled->linesize);
    if (rc < 0) return fail(fmt::format("video resize sws_scale: {}", ffmpeg_error_text(rc)));
    scaled->pts = frame.pts;
    encoder.count_resized_frame();
    if (!nv12) return scaled;

    FramePtr canvas =
        alloc_frame(AV_PIX_FMT_NV12, static_cast<std::uint32_t>(ew), static_cast<std::uint32_t>(eh), 32);
    if (canvas == nullptr) return fail(fmt::format("video resize sws_scale: {}", ffmpeg_error_text(AVERROR(ENOMEM))));
    for (int row = 0; row < canvas->height; ++row) {
        std::memset(canvas->data[0] + static_cast<std::ptrdiff_t>(row) * canvas->linesize[0], 16,
                    static_cast<std::size_t>(ew));
    }
    for (int row = 0; row < canvas->height / 2; ++row) {
        std::memset(canvas->data[1] + static_cast<std::ptrdiff_t>(row) * canvas->linesize[1], 128,
                    static_cast<std::size_t>(ew));
    }
    for (int plane = 0; plane < 2; ++plane) {
        const std::uint32_t rows = fit_h >> plane;
        for (std::uint32_t row = 0; row < rows; ++row) {
            const auto target_row = static_cast<std::ptrdiff_t>((off_y >> plane) + row);
            std::memcpy(canvas->data[plane] + target_row * canvas->linesize[plane] + off_x,
                        scaled->data[plane] + static_cast<std::ptrdiff_t>(row) * scaled->linesize[plane], fit_w);
        }
    }
    canvas->pts = frame.pts;
    return canvas;
}

}  // namespace

// ---- shared records -------------------------------------------------------

void MicActivity::raise_peak(float peak) {
    if (!(peak > 0.0f)) return;
    const std::uint64_t bits = std::bit_cast<std::uint32_t>(peak);
    std::uint64_t current = peak_bits.load();
    // Non-negative floats order like their bit patterns.
    while (bits > current && !peak_bits.compare_exchange_weak(current, bits)) {
    }
}

float MicActivity::take_peak() {
    return std::bit_cast<float>(static_cast<std::uint32_t>(peak_bits.exchange(0)));
}

void store_recording_registry_entry(const std::string& recording_id, RecordingRegistryEntry entry) {
    pump_registry().store(recording_id, std::move(entry));
}

std::optional<RecordingRegistryEntry> lookup_recording_registry_entry(const std::string& recording_id) {
    return pump_registry().lookup(recording_id);
}

// ---- video path -----------------------------------------------------------

CaptureScaler::~CaptureScaler() { sws_freeContext(context_); }

core::Result<SwsContext*> CaptureScaler::context_for(std::uint32_t width, std::uint32_t height) {
    if (context_ != nullptr && source_width_ == width && source_height_ == height) return context_;
    sws_freeContext(context_);
    context_ = sws_getContext(static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_BGRA,
                              static_cast<int>(output_.width), static_cast<int>(output_.height), AV_PIX_FMT_BGRA,
                              SWS_BILINEAR, nullptr, nullptr, nullptr);
    source_width_ = width;
    source_height_ = height;
    if (context_ == nullptr) {
        return fail(fmt::format("WGC scaler init {}x{}: {}", width, height, ffmpeg_error_text(AVERROR(EINVAL))));
    }
    return context_;
}

capture::CropRect clamp_crop_to_frame(const capture::CropRect& crop, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t max_x = width >= 2 ? width - 2 : 0;
    const std::uint32_t max_y = height >= 2 ? height - 2 : 0;
    capture::CropRect out;
    out.x = std::min(crop.x, max_x);
    out.y = std::min(crop.y, max_y);
    out.width = even_at_least_2(std::min(crop.width, width - out.x));
    out.height = even_at_least_2(std::min(crop.height, height - out.y));
    return out;
}

std::int64_t video_timestamp_us(const RecordingClock& clock, Instant origin, Instant at) {
    if (at <= origin) return 0;
    const auto active = clock.active_time_between(origin, at);
    if (active.count() <= 0) return 0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(active);
    const auto nanos = active - seconds;
    const double us = (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1e6;
    if (std::isnan(us) || us < 1.0) return 0;
    if (us >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(us);
}

Status queue_win_video(Mp4Encoder& encoder, CaptureScaler& scaler, const std::optional<capture::CropRect>& crop,
                       capture::CapturedFrame frame, Instant origin, const RecordingClock& clock) {
    const std::uint32_t w = frame.width;
    const std::uint32_t h = frame.height;
    const std::size_t expected = static_cast<std::size_t>(w) * 4 * h;
    if (frame.pixels.size() < expected) {
        return fail(fmt::format("WGC BGRA buffer too small: got {} bytes, expected {} ({}×{})", frame.pixels.size(),
                                expected, w, h));
    }

    // The crop keeps at least 2 x 2 pixels, which a smaller frame does not have.
    if (crop && (w < 2 || h < 2)) return fail(fmt::format("video frame too small to scale: {}x{}", w, h));
    const capture::CropRect area = crop ? clamp_crop_to_frame(*crop, w, h) : capture::CropRect{0, 0, w, h};
    const OutputSize out = scaler.output();
    FramePtr cropped;
    if (area.width == out.width && area.height == out.height) {
        // Going to the encoder's conversion as it is: the frame reads the
        // cropped window straight from the captured pixels.
        cropped = view_captured_pixels(frame.pixels, w, area);
        if (cropped == nullptr) return fail(fmt::format("WGC sws_scale: {}", ffmpeg_error_text(AVERROR(ENOMEM))));
    } else {
        cropped = alloc_frame(AV_PIX_FMT_BGRA, area.width, area.height, 32);
        if (cropped == nullptr) return fail(fmt::format("WGC sws_scale: {}", ffmpeg_error_text(AVERROR(ENOMEM))));
        const std::size_t row_bytes = static_cast<std::size_t>(area.width) * 4;
        for (std::uint32_t r = 0; r < area.height; ++r) {
            const std::size_t offset = ((static_cast<std::size_t>(area.y) + r) * w + area.x) * 4;
            std::memcpy(cropped->data[0] + static_cast<std::ptrdiff_t>(r) * cropped->linesize[0],
                        &frame.pixels[offset], row_bytes);
        }
    }
    frame.pixels = {};
    cropped->pts = video_timestamp_us(clock, origin, frame.captured_at);

    FramePtr current = std::move(cropped);
    if (area.width != out.width || area.height != out.height) {
        auto context = scaler.context_for(area.width, area.height);
        if (!context) return fail(context.error());
        FramePtr scaled = alloc_frame(AV_PIX_FMT_BGRA, out.width, out.height, 32);
        if (scaled == nullptr) return fail(fmt::format("WGC sws_scale: {}", ffmpeg_error_text(AVERROR(ENOMEM))));
        const int rc = sws_scale(*context, current->data, current->linesize, 0, current->height, scaled->data,
                                 scaled->linesize);
        if (rc < 0) return fail(fmt::format("WGC sws_scale: {}", ffmpeg_error_text(rc)));
        scaled->pts = current->pts;
        current = std::move(scaled);
    }

    if (encoder.finished()) return {};

    FramePtr ready;
    if (static_cast<std::uint32_t>(current->width) == encoder.width() &&
        static_cast<std::uint32_t>(current->height) == encoder.height()) {
        if (current->format != encoder.pixel_format()) return encoder.send_bgra_frame(std::move(current));
        ready = std::move(current);
    } else {
        auto resized = resize_to_encoder(encoder, *current);
        if (!resized) return fail(resized.error());
        ready = std::move(*resized);
    }
    return encoder.send_video_frame(*ready);
}

// ---- the pump -------------------------------------------------------------

namespace {

class Pump {
public:
    explicit Pump(EncoderPumpInputs inputs)
        : in_(std::move(inputs)),
          mic_lane_(new_audio_lane(in_.noise_reduction)),
          loopback_lane_(new_loopback_lane()),
          scaler_(in_.output_size) {}

    core::Result<std::uint64_t> run() {
        open_loopback_dump();
        // An open source is waited for from the start, so sound that a busy
        // machine delivers late is not cut because the other lane ran ahead.
        if (in_.mic) expect_audio_lane(mixer_, kMicLaneIndex);
        if (in_.system_audio) expect_audio_lane(mixer_, kLoopbackLaneIndex);
        // The recording begins at its origin, the instant the program said it
        // was recording: sound is placed from there on at once, and the
        // newest frame captured before it shows from the origin on.
        origin_ = in_.origin;
        take_setup_frames();
        if (in_.mic_activity) in_.mic_activity->started = true;
        main_loop();
        return finish();
    }

    RecordingClock& clock() { return *in_.clock; }

    void open_loopback_dump() {
        const char* folder = std::getenv("ZOLMI_DUMP_LOOPBACK");
        if (folder == nullptr) return;
        const std::filesystem::path path = std::filesystem::path(folder) / "zolmi-loopback-raw.f32";
        dump_ = std::fopen(path.c_str(), "wb");
        if (dump_ == nullptr) {
            core::log::warn(kEncoderPumpLogTarget,
                            fmt::format("loopback dump open failed: {}", core::io_error(errno, path.string()).chain()));
            return;
        }
        std::setvbuf(dump_, nullptr, _IOFBF, 8192);
        core::log::warn(kEncoderPumpLogTarget, "dumping raw loopback PCM", {{"path", path.string()}});
    }

    // Takes every frame queued before the pump started. Of those captured
    // up to the origin only the newest is kept: it shows from the origin on
    // (so a still screen, which sends no frame, still has its picture); the
    // others are dropped and counted. A frame captured after the origin waits
    // for its turn.
    void take_setup_frames() {
        std::optional<capture::CapturedFrame> setup;
        for (;;) {
            auto frame = in_.video.try_recv();
            if (!frame) {
                if (frame.error() == core::RecvError::closed) video_ended_ = true;
                break;
            }
            if (frame->captured_at > origin_) {
                next_frame_ = std::move(*frame);
                break;
            }
            if (setup) ++discarded_video_;
            setup = std::move(*frame);
        }
        if (setup) handle_frame(std::move(*setup), "queue_win_video (first frame): ");
        if (discarded_video_ != 0) {
            core::log::info(kEncoderPumpLogTarget, "discarded WGC frames captured during recording setup",
                            {{"discarded_video", discarded_video_}});
        }
    }

    void count_accepted_frame() {
        auto& counters = in_.video_counters;
        const auto elapsed = clock().now() - counters.created;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        counters.last_frame_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
        ++counters.frames;
    }

    // The next chunk of each sound source, taken from its channel without
    // waiting: the pump looks at one chunk per source to serve them in the
    // order they were recorded.
    struct SoundHeads {
        std::optional<capture::AudioChunk> mic;
        std::optional<capture::AudioChunk> system_audio;
        bool empty() const { return !mic && !system_audio; }
    };

    // A source whose channel closed delivers nothing more: the mix stops
    // waiting for it.
    void close_sound(std::optional<core::Receiver<capture::AudioChunk>>& channel, std::size_t lane_index) {
        channel.reset();
        if (writes_failed_) return;
        auto emitted = end_audio_lane(mixer_, *in_.encoder, lane_index);
        if (notice_write_failure()) return;
        if (!emitted) {
            log_error(lane_index == kMicLaneIndex ? "queue_win_audio mic: " : "queue_win_audio loopback: ",
                      emitted.error());
            return;
        }
        mixed_audio_frames_ += *emitted;
    }

    void fill_sound_heads(SoundHeads& heads) {
        const auto fill = [this](std::optional<core::Receiver<capture::AudioChunk>>& channel,
                                 std::optional<capture::AudioChunk>& head, std::size_t lane_index) {
            if (head || !channel) return;
            auto chunk = channel->try_recv();
            if (chunk) {
                head = std::move(*chunk);
            } else if (chunk.error() == core::RecvError::closed) {
                close_sound(channel, lane_index);
            }
        };
        fill(in_.mic, heads.mic, kMicLaneIndex);
        fill(in_.system_audio, heads.system_audio, kLoopbackLaneIndex);
    }

    // Sound first, then one frame, round after round; the stop signal always
    // comes first. Sound never waits for a frame: the lanes place it by the
    // time it was recorded, whatever the picture does. A frame waits for at
    // most a window of queued sound. Nothing queued: the pump thread (its
    // own, not a shared pool's) sleeps until a source or the stop is ready.
    // Once the video has ended, sound is still taken until the stop signal
    // or the end of every sound channel.
    void main_loop() {
        SoundHeads sound;
        for (;;) {
            if (in_.stop.is_ready()) break;
            const bool served = serve_sound(sound, false, kSourceWindow);
            if (in_.stop.is_ready()) break;
            if (auto frame = next_frame()) {
                handle_frame(std::move(*frame), "queue_win_video: ");
                continue;
            }
            if (served) continue;
            if (video_ended_ && !in_.mic && !in_.system_audio) break;
            (void)core::select({&in_.stop, in_.mic ? &*in_.mic : nullptr,
                                in_.system_audio ? &*in_.system_audio : nullptr,
                                video_ended_ ? nullptr : &in_.video});
        }
        drain(sound);
    }

    // Serves the queued sound of both sources in the order it was recorded,
    // up to `window` of recorded time in this round (none: all of it). True
    // when a chunk was served.
    bool serve_sound(SoundHeads& heads, bool draining, std::optional<std::chrono::nanoseconds> window) {
        bool served = false;
        std::optional<Instant> first;
        for (;;) {
            fill_sound_heads(heads);
            if (heads.empty()) return served;
            const bool mic = heads.mic && (!heads.system_audio ||
                                           heads.mic->capture_instant <= heads.system_audio->capture_instant);
            const Instant at = mic ? heads.mic->capture_instant : heads.system_audio->capture_instant;
            if (window) {
                if (!first) first = at;
                if (at - *first >= *window) return served;
                if (served && in_.stop.is_ready()) return served;
            }
            wait_for_every_hand_over_once_ending();
            if (mic) {
                capture::AudioChunk chunk = std::move(*heads.mic);
                heads.mic.reset();
                if (draining) {
                    drain_mic_chunk(std::move(chunk));
                } else {
                    handle_mic_chunk(std::move(chunk));
                }
            } else {
                capture::AudioChunk chunk = std::move(*heads.system_audio);
                heads.system_audio.reset();
                handle_loopback_chunk(std::move(chunk),
                                      draining ? "queue_win_audio loopback (drain): " : "queue_win_audio loopback: ",
                                      !draining);
            }
            served = true;
        }
    }

    // Once the recording has its end (the stop took it, before it stops the
    // sound devices), each device hands over what it recorded up to the end,
    // one after the other. The mix then waits for every lane until it hands
    // over or closes, instead of passing over one that lies the hold behind
    // another that already handed over: nothing a device recorded is lost to
    // the order of the hand-overs. What is held is bounded by what the
    // devices hand over; the stop signal's flush emits the rest.
    void wait_for_every_hand_over_once_ending() {
        if (ending_ || !clock().recording_end()) return;
        ending_ = true;
        mixer_.hold_samples = std::numeric_limits<std::int64_t>::max();
    }

    // The frame to encode next, without waiting. One that has waited longer
    // than the window is passed over for a newer one when one is queued: a
    // pump that cannot keep up with the capture records the newest pictures,
    // spaced evenly at the pace it keeps, instead of falling further behind.
    std::optional<capture::CapturedFrame> next_frame() {
        for (;;) {
            if (!next_frame_) {
                if (video_ended_) return std::nullopt;
                auto frame = in_.video.try_recv();
                if (!frame) {
                    if (frame.error() == core::RecvError::closed) video_ended_ = true;
                    return std::nullopt;
                }
                next_frame_ = std::move(*frame);
            }
            if (clock().now() - next_frame_->captured_at <= kSourceWindow || video_ended_) {
                return std::exchange(next_frame_, std::nullopt);
            }
            auto newer = in_.video.try_recv();
            if (!newer) {
                if (newer.error() == core::RecvError::closed) video_ended_ = true;
                return std::exchange(next_frame_, std::nullopt);
            }
            // A frame the recording leaves out (after its end, in a pause)
            // takes no place: passing over for it would leave the picture
            // before it out as well.
            if (!recordable(newer->captured_at)) return std::exchange(next_frame_, std::move(*newer));
            ++passed_over_frames_;
            next_frame_ = std::move(*newer);
        }
    }

    // Whether `at` lies at or after the instant the stop took effect.
    bool after_recording_end(Instant at) {
        const auto end = clock().recording_end();
        return end && at >= *end;
    }

    bool recordable(Instant at) { return !clock().leaves_out(at); }

    // Cuts a chunk at the instant the stop took effect; false when nothing
    // of it was recorded before.
    bool cut_at_recording_end(capture::AudioChunk& chunk) {
        const auto end = clock().recording_end();
        if (!end) return true;
        if (chunk.capture_instant >= *end) return false;
        if (chunk.sample_rate == 0 || chunk.channels == 0) return true;
        const auto before_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(*end - chunk.capture_instant).count();
        const auto frames = static_cast<std::uint64_t>(
            static_cast<long double>(before_ns) * chunk.sample_rate / 1'000'000'000.0L);
        const std::uint64_t keep = frames * chunk.channels;
        if (keep < chunk.samples.size()) chunk.samples.resize(static_cast<std::size_t>(keep));
        return !chunk.samples.empty();
    }

    void handle_frame(capture::CapturedFrame frame, std::string_view label) {
        if (clock().is_paused_at(frame.captured_at)) return;
        if (after_recording_end(frame.captured_at)) return;
        // Captured before the origin (it reached the channel late): the
        // picture at the origin is already chosen.
        if (frame.captured_at <= origin_ && video_frames_ != 0) {
            ++discarded_video_;
            return;
        }
        if (writes_failed_) return;
        auto queued = queue_win_video(*in_.encoder, scaler_, in_.crop, std::move(frame), origin_, clock());
        if (notice_write_failure()) return;
        if (!queued) {
            log_error(label, queued.error());
        } else {
            count_accepted_frame();
        }
        ++video_frames_;
    }

    // After each write into the encoder: its first failed file write ends the
    // encoding at once, reported once (no line per frame while the disk stays
    // full). True once writing has failed.
    bool notice_write_failure() {
        if (writes_failed_) return true;
        const auto& failure = in_.encoder->write_failure();
        if (!failure) return false;
        writes_failed_ = true;
        core::log::error(kEncoderPumpLogTarget, "recording file write failed; nothing more is written: " + failure->chain(),
                         {{"recording_id", in_.recording_id}});
        if (in_.on_write_failure) in_.on_write_failure(*failure);
        return true;
    }

    // Mute first; returns false when the chunk fell in a pause.
    bool mute_or_skip_mic(capture::AudioChunk& chunk) {
        if (clock().is_paused_at(chunk.capture_instant)) {
            reset_noise_suppressors(mic_lane_);
            return false;
        }
        const bool muted = clock().mic_muted().load();
        mic_lane_.muted = muted;
        if (muted) {
            ++mic_chunks_muted_;
            std::fill(chunk.samples.begin(), chunk.samples.end(), 0.0f);
        }
        return true;
    }

    // Whether all of the chunk was recorded before the origin; the lane cuts
    // the front of one that spans it.
    bool before_origin(const capture::AudioChunk& chunk) const {
        if (chunk.capture_instant >= origin_) return false;
        if (chunk.sample_rate == 0) return true;
        const std::uint64_t frames = chunk.samples.size() / std::max<std::uint16_t>(chunk.channels, 1);
        const auto length = std::chrono::nanoseconds(
            static_cast<std::int64_t>(static_cast<long double>(frames) * 1e9L / chunk.sample_rate));
        return chunk.capture_instant + length <= origin_;
    }

    void handle_mic_chunk(capture::AudioChunk chunk) {
        // Recorded before the recording began: not part of it.
        if (before_origin(chunk)) return;
        if (!cut_at_recording_end(chunk)) return;
        if (!mute_or_skip_mic(chunk)) return;
        update_mic_level(clock(), chunk.samples);
        if (in_.mic_activity) {
            in_.mic_activity->chunks.fetch_add(1);
            in_.mic_activity->raise_peak(finite_peak(chunk.samples));
        }
        apply_mic_makeup_gain(makeup_, chunk.samples, chunk.channels);
        if (writes_failed_) return;
        auto queued = queue_win_audio(*in_.encoder, mixer_, mic_lane_, kMicLaneIndex, chunk, origin_, clock(),
                                      mixed_audio_frames_);
        if (notice_write_failure()) return;
        if (!queued) log_error("queue_win_audio mic: ", queued.error());
        ++mic_chunks_;
    }

    void handle_loopback_chunk(capture::AudioChunk chunk, std::string_view label, bool dump) {
        if (before_origin(chunk)) return;
        if (!cut_at_recording_end(chunk)) return;
        if (clock().is_paused_at(chunk.capture_instant)) return;
        if (dump && dump_ != nullptr) {
            // Write errors are ignored: the dump is a diagnostic aid.
            (void)std::fwrite(chunk.samples.data(), sizeof(float), chunk.samples.size(), dump_);
        }
        if (writes_failed_) return;
        auto queued = queue_win_audio(*in_.encoder, mixer_, loopback_lane_, kLoopbackLaneIndex, chunk, origin_,
                                      clock(), mixed_audio_frames_);
        if (notice_write_failure()) return;
        if (!queued) log_error(label, queued.error());
        ++loopback_chunks_;
    }

    // After the stop signal: what is still queued, without waiting. Every
    // sound device has handed over its rest by now (the stop waits for that
    // before it signals), so the final mix has all of it.
    void drain(SoundHeads& sound) {
        serve_sound(sound, true, std::nullopt);
        while (auto frame = next_frame()) handle_frame(std::move(*frame), "queue_win_video (drain): ");
        serve_sound(sound, true, std::nullopt);
    }

    void drain_mic_chunk(capture::AudioChunk chunk) {
        if (before_origin(chunk)) return;
        if (!cut_at_recording_end(chunk)) return;
        if (!mute_or_skip_mic(chunk)) return;
        if (writes_failed_) return;
        if (mic_chunks_ % 100 == 0) {
            core::log::info(kEncoderPumpLogTarget, "Windows mic state",
                            {{"mic_muted", mic_lane_.muted},
                             {"mic_chunks", mic_chunks_},
                             {"mic_chunks_muted", mic_chunks_muted_}});
        }
        auto queued = queue_win_audio(*in_.encoder, mixer_, mic_lane_, kMicLaneIndex, chunk, origin_, clock(),
                                      mixed_audio_frames_);
        if (notice_write_failure()) return;
        if (!queued) log_error("queue_win_audio mic (drain): ", queued.error());
        ++mic_chunks_;
    }

    core::Result<std::uint64_t> finish() {
        if (dump_ != nullptr) {
            (void)std::fclose(dump_);  // a failed flush only loses diagnostics
            dump_ = nullptr;
        }
        // Once a write failed the mixer keeps its rest: nothing more reaches the file.
        if (!writes_failed_) {
            auto flushed = flush_mixer(mixer_, *in_.encoder);
            if (!notice_write_failure()) {
                if (!flushed) return fail(flushed.error());
                mixed_audio_frames_ += *flushed;
            }
        }

        if (passed_over_frames_ != 0) {
            core::log::info(kEncoderPumpLogTarget, "frames passed over to keep pace with the capture",
                            {{"passed_over", passed_over_frames_}});
        }
        core::log::info(kEncoderPumpLogTarget, "Windows pump: finalizing encoder",
                        {{"mic_makeup_gain_db", 20.0f * std::log10(makeup_.largest_applied)},
                         {"video_frames", video_frames_},
                         {"mic_chunks", mic_chunks_},
                         {"mic_chunks_muted", mic_chunks_muted_},
                         {"loopback_chunks", loopback_chunks_},
                         {"mixed_audio_frames", mixed_audio_frames_}});

        RecordingRegistryEntry entry;
        entry.source_video_frames = in_.video_counters.frames;
        if (in_.video_counters.frames != 0) entry.last_source_frame_ms = in_.video_counters.last_frame_ms;
        entry.mic_error_code = in_.mic_error_code;
        if (in_.mic_started && in_.mic_silence) entry.mic_silence = in_.mic_silence();
        entry.mic_chunks = mic_chunks_;
        entry.loopback_chunks = loopback_chunks_;
        entry.include_mic = in_.include_mic;
        entry.include_system_audio = in_.include_system_audio;
        entry.mic_started = in_.mic_started;
        store_recording_registry_entry(in_.recording_id, std::move(entry));

        if (writes_failed_) return finish_after_write_failure();
        // The last frame stays on screen until the stop.
        std::optional<std::int64_t> end_us;
        if (const auto end = clock().recording_end()) end_us = video_timestamp_us(clock(), origin_, *end);
        auto finished = in_.encoder->finish(end_us);
        if (notice_write_failure()) return finish_after_write_failure();
        if (!finished) return fail(std::move(finished.error()).context("Mp4Encoder::finish (Windows)"));
        in_.encoder.reset();
        return written_bytes();
    }

    // The file's size, or 0 when it holds no recording: no frame of video
    // reached it, or only its header did (checked as the recovery list does).
    std::uint64_t written_bytes() const {
        if (in_.video_counters.frames == 0 || !mp4_holds_media(in_.output_path)) return 0;
        return file_size_or_zero(in_.output_path);
    }

    // The file keeps what reached it before the failed write; the encoder is
    // closed without writing more, and the result is the file's real size.
    core::Result<std::uint64_t> finish_after_write_failure() {
        (void)in_.encoder->finish();  // fails at its first write: the failure is already reported
        in_.encoder.reset();
        return file_size_or_zero(in_.output_path);
    }

    EncoderPumpInputs in_;
    AudioLane mic_lane_;
    AudioLane loopback_lane_;
    AudioMixer mixer_;
    MakeupGain makeup_;
    CaptureScaler scaler_;
    std::FILE* dump_ = nullptr;
    Instant origin_{};
    bool video_ended_ = false;
    bool ending_ = false;  // the recording has its end: the mix waits for every hand-over
    bool writes_failed_ = false;
    std::uint64_t video_frames_ = 0;
    // A frame taken from the channel that has not had its turn yet.
    std::optional<capture::CapturedFrame> next_frame_;
    std::uint64_t discarded_video_ = 0;
    std::uint64_t passed_over_frames_ = 0;
    std::uint64_t mic_chunks_ = 0;
    std::uint64_t mic_chunks_muted_ = 0;
    std::uint64_t loopback_chunks_ = 0;
    std::uint64_t mixed_audio_frames_ = 0;

public:
    ~Pump() {
        if (dump_ != nullptr) std::fclose(dump_);
    }
};

}  // namespace

core::Result<std::uint64_t> run_encoder_pump(EncoderPumpInputs inputs) {
    if (!inputs.encoder) return fail("encoder pump started without an encoder");
    if (!inputs.clock) return fail("encoder pump started without a recording clock");
    Pump pump(std::move(inputs));
    return pump.run();
}

core::Result<core::Task<core::Result<std::uint64_t>>> spawn_encoder_pump(EncoderPumpInputs inputs) {
    auto shared = std::make_shared<EncoderPumpInputs>(std::move(inputs));
    return core::spawn_thread({.name = "zolmi-pump"}, [shared]() { return run_encoder_pump(std::move(*shared)); });
}

}  // namespace zolmi::recording
