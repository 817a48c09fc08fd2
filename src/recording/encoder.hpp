#pragma once

// Fragmented MP4 writer: H.264 video and AAC audio, flushed packet by packet so
// the file can be read (and uploaded) while it grows.
//
// One encoder per recording, owned and driven by the encoder pump alone; it
// takes no lock. Video frames arrive already stamped in microseconds, audio
// frames as planar float stereo at 48 kHz stamped in samples. The encoder
// keeps the audio track continuous: gaps become silence, overlaps are trimmed,
// and with the silent prefill on the track never lags the newest video frame
// by more than two seconds.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "core/error.hpp"

namespace zolmi::recording {

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
// An owned FFmpeg frame.
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// FFmpeg's own text for one of its error numbers.
std::string ffmpeg_error_text(int errnum);

// The rate, format and layout of every audio frame the encoder takes.
inline constexpr int kEncoderSampleRate = 48000;
inline constexpr int kEncoderChannels = 2;

// A key frame at least this often (µs of recording), and with it a fragment:
// every fragment starts with a key frame, and at most a second of the file
// waits for its fragment to be written.
inline constexpr std::int64_t kKeyFrameIntervalUs = 1000000;

struct EncoderSettings {
    std::uint64_t video_bitrate_bps = 0;
    std::uint32_t width = 0;   // even, at least 2
    std::uint32_t height = 0;  // even, at least 2
    std::uint32_t fps = 0;
};

// Where mixed audio frames go. The encoder is the real one; tests record.
class AudioFrameSink {
public:
    virtual ~AudioFrameSink() = default;
    // Takes one planar float stereo 48 kHz frame stamped in samples.
    virtual core::Status push_audio_frame(FramePtr frame) = 0;
    // The position (48 kHz samples) up to which the sink's audio track is
    // already filled; frames before it would only be trimmed. None when the
    // sink does not say.
    virtual std::optional<std::int64_t> audio_filled_until() const { return std::nullopt; }
};

// FFmpeg's one-time set-up (device registration). Later calls do nothing.
void ensure_ffmpeg_initialised();

// Trailer errors that come after all media is already in the file and are
// therefore not fatal to the recording.
bool is_nonfatal_trailer_error(int errnum);

// Converts a BGRA frame to an NV12 frame of the same size: BT.601 colours in
// limited range (as the stream declares them),
// each luma sample from its own pixel and each chroma pair the mean of its
// 2 x 2 pixels. `target` must own its buffers; the source's pixels may be
// borrowed. Returns 0, or AVERROR(EINVAL) for frames of another size or
// format.
int convert_bgra_to_nv12(const AVFrame& source, AVFrame& target);

class Mp4Encoder;

// Asked before every write of `bytes` to the recording file; a failure stands
// for the write failing (the volume that holds the file is full). The
// simulated desktop's volumes answer it; none: only the file system decides.
using WriteGuard = std::function<core::Status(std::uint64_t bytes)>;

// Creates the file, opens both codecs and writes the header. On failure
// everything created so far is released; the file stays on disk.
core::Result<std::unique_ptr<Mp4Encoder>> open_mp4_encoder(const std::filesystem::path& path,
                                                           const EncoderSettings& settings,
                                                           WriteGuard write_guard = {});

class Mp4Encoder final : public AudioFrameSink {
public:
    // The video path's resize scaler, kept while the source geometry stays.
    struct ResizeScaler {
        SwsContext* context = nullptr;
        AVPixelFormat source_format = AV_PIX_FMT_NONE;
        std::uint32_t source_width = 0;
        std::uint32_t source_height = 0;
    };

    ~Mp4Encoder() override;
    Mp4Encoder(const Mp4Encoder&) = delete;
    Mp4Encoder& operator=(const Mp4Encoder&) = delete;

    // Queues the frame's samples on the audio time line and encodes every
    // complete AAC frame. Dropped silently once finished.
    core::Status push_audio_frame(FramePtr frame) override;

    // Converts a BGRA frame of the encoder's size to the encoder's pixel
    // format (`convert_bgra_to_nv12`); the time stamp is kept.
    core::Result<FramePtr> convert_frame(const AVFrame& frame);
    // Converts a BGRA frame of the encoder's size on the encoder's conversion
    // thread and sends it once the next video frame (or `finish`) comes; the
    // frame handed over before it is encoded meanwhile, so conversion and
    // encoding overlap. Frames keep their order with `send_video_frame`'s. A
    // failed conversion fails the next video call with its text (`finish`
    // logs it). Pixels the frame does not own must stay valid until then.
    core::Status send_bgra_frame(FramePtr frame);
    // Sends one frame of the encoder's size and format (time stamp in
    // microseconds), writes the packets that are ready, then advances
    // `last_video_pts` and runs the silent prefill up to two seconds behind it.
    // Dropped once finished.
    core::Status send_video_frame(const AVFrame& frame);

    // Writes every video packet the encoder has ready.
    core::Status drain_video_packets();
    // Appends silence until the audio track reaches `target_us`, when the
    // prefill is on. A failure is logged and turns the prefill off.
    void fill_audio_gap(std::int64_t target_us);
    // Flushes both encoders and writes the trailer. With `end_us`, the last
    // frame lasts until then and silence fills the sound up to it. Runs
    // once; later calls succeed at once.
    core::Status finish(std::optional<std::int64_t> end_us = std::nullopt);

    // The first failed write of the file (its I/O error), kept for good: the
    // muxer is never asked to write again, so what reached the file stays
    // readable up to its last complete fragment.
    const std::optional<core::Error>& write_failure() const { return write_failure_; }

    void set_silent_prefill(bool on) { silent_prefill_ = on; }
    bool silent_prefill() const { return silent_prefill_; }
    bool finished() const { return finished_; }

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    AVPixelFormat pixel_format() const { return AV_PIX_FMT_NV12; }
    std::int64_t frame_duration_us() const { return frame_duration_us_; }
    std::optional<std::int64_t> last_video_pts() const { return last_video_pts_; }

    ResizeScaler& resize_scaler() { return resize_scaler_; }
    std::uint64_t resized_frame_count() const { return resized_frame_count_; }
    void count_resized_frame() { ++resized_frame_count_; }

    // Audio queue state, in 48 kHz samples.
    int audio_frame_size() const { return audio_frame_size_; }
    std::optional<std::int64_t> audio_queue_start_pts() const { return audio_queue_start_pts_; }
    std::optional<std::int64_t> audio_queue_end_pts() const { return audio_queue_end_pts_; }
    std::optional<std::int64_t> audio_filled_until() const override { return audio_queue_end_pts_; }
    const std::deque<float>& audio_queue(std::size_t channel) const { return queues_[channel]; }

private:
    friend core::Result<std::unique_ptr<Mp4Encoder>> open_mp4_encoder(const std::filesystem::path&,
                                                                      const EncoderSettings&, WriteGuard);
    Mp4Encoder() = default;

    // The muxer's output, through the encoder's own file descriptor.
    static int write_output(void* opaque, std::uint8_t* data, int size);
    static std::int64_t seek_output(void* opaque, std::int64_t offset, int whence);
    void close_output();

    core::Status drain_audio_packets();
    core::Status drain_packets(AVCodecContext* codec, AVPacket* packet, int stream_index, const char* kind);
    // Rescales a packet from its codec's time base and hands it to the muxer.
    core::Status write_packet(AVPacket& packet, AVRational codec_time_base, const char* kind);
    // Writes the video packet held before this one, now that its duration is
    // known, and holds this one.
    core::Status hold_video_packet(AVPacket& packet);
    core::Status write_held_video_packet();
    core::Status write_audio_packet(AVPacket& packet);
    // The AAC encoder starts with packets of priming only (its delay, 1024
    // samples), stamped before the first sound. An MP4 without an edit list
    // plays them as sound, and the fragmented file's muxer writes none: every
    // sound would come that much late. They are left out, so the first
    // packet in the file holds the first sound at its own time (a decoder
    // starting there fades that first frame in).
    bool drop_priming_packet(AVPacket& packet);
    core::Status write_pending_audio_packet();
    // The held frame and any waiting sound, at the end.
    core::Status flush_held_packets();
    void append_silence(std::int64_t n);
    core::Status encode_ready_audio_frames();
    FramePtr pop_audio_frame(int n);
    core::Status send_audio_frame(const AVFrame& frame);
    core::Status encode_video_frame(const AVFrame& frame);
    // An NV12 frame of the encoder's size from the pool, owning its buffer.
    core::Result<FramePtr> new_nv12_frame();
    // Waits for the frame on the conversion thread, if any, and encodes it.
    core::Status encode_held_frame();
    // `encode_held_frame` after the failure of a frame encoded ahead of sound.
    core::Status encode_converted_frame();
    // Encodes the frame on the conversion thread when sound from `audio_pts`
    // (48 kHz samples) on would pass it by more than the muxer can reorder;
    // its failure waits for the next video call.
    void encode_held_frame_before(std::int64_t audio_pts);
    core::Status take_held_frame_failure();
    void stop_conversion_thread();

    struct Conversion;
    std::shared_ptr<Conversion> conversion_;
    // The time stamp of the frame handed to the conversion thread and not
    // encoded yet.
    std::optional<std::int64_t> held_pts_;
    std::optional<core::Error> held_frame_failure_;

    // Audio side.
    std::optional<std::int64_t> audio_queue_start_pts_;
    std::optional<std::int64_t> audio_queue_end_pts_;
    std::deque<float> queues_[kEncoderChannels];
    int audio_frame_size_ = 0;
    std::int64_t audio_priming_left_ = 0;  // samples of priming still to leave out
    AVCodecContext* audio_codec_ = nullptr;
    int audio_stream_index_ = 1;
    AVRational audio_time_base_{1, kEncoderSampleRate};
    AVPacket* audio_packet_ = nullptr;

    std::optional<std::int64_t> last_video_pts_;
    // The next frame at or after this time (µs) is made a key frame.
    std::optional<std::int64_t> next_key_frame_pts_;
    // The last video packet, written once the next one (or the end) gives
    // its duration.
    AVPacket* held_video_ = nullptr;
    bool held_video_ready_ = false;
    // Sound packets waiting for the first frame to be written.
    std::deque<AVPacket*> pending_audio_;
    bool audio_waits_for_video_ = true;

    // Video side.
    AVCodecContext* video_codec_ = nullptr;
    int video_stream_index_ = 0;
    AVRational video_time_base_{1, 1000000};
    std::uint64_t resized_frame_count_ = 0;
    AVPacket* video_packet_ = nullptr;
    ResizeScaler resize_scaler_;
    // Buffers of converted NV12 frames, and their row length in bytes.
    AVBufferPool* nv12_pool_ = nullptr;
    std::size_t nv12_stride_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;

    AVFormatContext* output_ = nullptr;
    int fd_ = -1;
    WriteGuard write_guard_;
    std::optional<core::Error> write_failure_;
    std::int64_t frame_duration_us_ = 1000000;
    bool finished_ = false;
    bool silent_prefill_ = false;
    bool header_written_ = false;  // only a complete open has anything to finish
};

}  // namespace zolmi::recording
