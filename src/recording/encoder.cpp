#include "recording/encoder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include <fmt/format.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/cpu_id.h>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "recording/recording_helpers.hpp"

namespace zolmi::recording {

namespace {

constexpr std::string_view kEncoderLogTarget = "zolmi_desktop_lib::encoder";
constexpr std::int64_t kMaxPrefillStep = 48000;  // one second of silence per step
// Silence fills in behind the video only past the time the mixer may still
// wait for a lagging sound lane (five seconds): sound that a busy machine
// delivers late but whole is placed, not trimmed against silence.
constexpr std::int64_t kPrefillLagUs = 6000000;
// Longer than the audio's usual lag behind the video (AAC delay, sound
// chunks), so normal recordings keep their order and A/V alignment; far
// shorter than the one-second fragments.
constexpr std::int64_t kMaxInterleaveDelayUs = 250000;
// How far sound may run past the frame on the conversion thread before that
// frame is encoded ahead of it. The muxer writes what it holds once the span
// passes the interleave window, and takes the file's zero from the first
// packet it writes: a frame that came later than that much sound would land
// before the zero (or out of the order the muxer allows). Half the window
// leaves room for the AAC frame and the codec's delay.
constexpr std::int64_t kHeldFrameSoundLeadUs = kMaxInterleaveDelayUs / 2;
// How much sound waits for the first frame to be written before it goes on
// alone.
constexpr std::int64_t kMaxPendingSoundUs = 2000000;

using core::fail;
using core::Status;

struct DictionaryGuard {
    AVDictionary* dictionary = nullptr;
    ~DictionaryGuard() { av_dict_free(&dictionary); }
};

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    while (i < text.size()) {
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return false;
            code = (code << 6) | (byte(i + k) & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
            (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string sample_format_name(int format) {
    const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
    return name ? name : fmt::format("unknown({})", format);
}

std::string layout_text(const AVChannelLayout& layout) {
    char buffer[128] = {};
    if (av_channel_layout_describe(&layout, buffer, sizeof buffer) < 0) return "unknown";
    return buffer;
}

// The muxer's write buffer.
constexpr int kOutputBufferBytes = 32768;

// The encoder's own key-frame limit in frames: ten seconds at the nominal
// rate, so it never comes before the timed key frames at any usual rate.
std::uint64_t key_frame_backstop_frames(std::uint32_t fps) {
    return std::min<std::uint64_t>(10ull * fps, static_cast<std::uint64_t>(std::numeric_limits<int>::max()));
}

}  // namespace

std::string ffmpeg_error_text(int errnum) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(errnum, buffer, sizeof buffer);
    return buffer;
}

void ensure_ffmpeg_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { avdevice_register_all(); });
}

bool is_nonfatal_trailer_error(int errnum) {
    return errnum == 110 || errnum == -110 || errnum == 300 || errnum == -300;
}

int convert_bgra_to_nv12(const AVFrame& source, AVFrame& target) {
    const int width = source.width;
    const int height = source.height;
    if (source.format != AV_PIX_FMT_BGRA || target.format != AV_PIX_FMT_NV12 || width <= 0 || height <= 0 ||
        target.width != width || target.height != height || target.buf[0] == nullptr ||
        source.data[0] == nullptr || target.data[0] == nullptr || target.data[1] == nullptr) {
        return AVERROR(EINVAL);
    }
    // The converter trusts the rows it is given; a frame whose rows or buffer
    // are shorter than its size says is refused instead of read past its end.
    const std::int64_t row_bytes = static_cast<std::int64_t>(width) * 4;
    const std::int64_t chroma_bytes = (static_cast<std::int64_t>(width) + 1) / 2 * 2;
    if (std::abs(static_cast<std::int64_t>(source.linesize[0])) < row_bytes || target.linesize[0] < width ||
        target.linesize[1] < chroma_bytes) {
        return AVERROR(EINVAL);
    }
    if (source.buf[0] != nullptr && source.linesize[0] > 0) {
        const std::uint8_t* begin = source.buf[0]->data;
        const std::uint8_t* end = begin + source.buf[0]->size;
        const std::int64_t span = static_cast<std::int64_t>(source.linesize[0]) * (height - 1) + row_bytes;
        if (source.data[0] < begin || source.data[0] > end || span > end - source.data[0]) return AVERROR(EINVAL);
    }
    static std::once_flag cpu_probe;
    // The CPU's features are probed once, before any thread converts.
    std::call_once(cpu_probe, [] { libyuv::InitCpuFlags(); });
    // libyuv's "ARGB" is the byte order B, G, R, A: the capture's BGRA.
    const int rc = libyuv::ARGBToNV12(source.data[0], source.linesize[0], target.data[0], target.linesize[0],
                                      target.data[1], target.linesize[1], width, height);
    return rc == 0 ? 0 : AVERROR(EINVAL);
}

core::Result<std::unique_ptr<Mp4Encoder>> open_mp4_encoder(const std::filesystem::path& path,
                                                           const EncoderSettings& settings,
                                                           WriteGuard write_guard) {
    ensure_ffmpeg_initialised();

    const std::string& native_path = path.native();
    if (!is_valid_utf8(native_path)) return fail("encoder output path is not valid UTF-8");

    std::unique_ptr<Mp4Encoder> encoder(new Mp4Encoder());
    encoder->width_ = settings.width;
    encoder->height_ = settings.height;

    // Output: the MP4 muxer and its file.
    int rc = avformat_alloc_output_context2(&encoder->output_, nullptr, "mp4", native_path.c_str());
    if (rc < 0 || encoder->output_ == nullptr) {
        return fail(fmt::format("create output context: {}", ffmpeg_error_text(rc < 0 ? rc : AVERROR(ENOMEM))));
    }
    AVFormatContext* output = encoder->output_;
    // The muxer holds packets back until every track has one to interleave
    // with, by default for up to ten seconds. The audio can lag the video by
    // two seconds (the silent prefill) or more (no sound yet), and all that
    // while the video stayed out of the file: the first fragment came seconds
    // late, and a crash lost it. Interleave only over a short window.
    output->max_interleave_delta = kMaxInterleaveDelayUs;
    // The file is written through our own descriptor so the first failed
    // write (a full disk) is known at once and nothing is written after it.
    encoder->fd_ = ::open(native_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (encoder->fd_ < 0) return fail(fmt::format("create output context: {}", ffmpeg_error_text(AVERROR(errno))));
    encoder->write_guard_ = std::move(write_guard);
    auto* io_buffer = static_cast<unsigned char*>(av_malloc(kOutputBufferBytes));
    if (io_buffer == nullptr) return fail(fmt::format("create output context: {}", ffmpeg_error_text(AVERROR(ENOMEM))));
    output->pb = avio_alloc_context(io_buffer, kOutputBufferBytes, 1, encoder.get(), nullptr, &Mp4Encoder::write_output,
                                    &Mp4Encoder::seek_output);
    if (output->pb == nullptr) {
        av_free(io_buffer);
        return fail(fmt::format("create output context: {}", ffmpeg_error_text(AVERROR(ENOMEM))));
    }
    output->flags |= AVFMT_FLAG_CUSTOM_IO;
    const bool global_header = (output->oformat->flags & AVFMT_GLOBALHEADER) != 0;

    // Video codec: the hardware encoder where there is one, else x264 tuned
    // for the lowest latency.
    DictionaryGuard video_options;
    const AVCodec* video_codec = avcodec_find_encoder_by_name("h264_videotoolbox");
    if (video_codec != nullptr) {
        av_dict_set(&video_options.dictionary, "realtime", "true", 0);
        av_dict_set(&video_options.dictionary, "constant_bit_rate", "false", 0);
    } else {
        video_codec = avcodec_find_encoder_by_name("libx264");
        if (video_codec != nullptr) {
            // Key frames come by time (`encode_video_frame` asks for them);
            // the frame count is only a backstop far beyond that.
            const std::string gop = std::to_string(key_frame_backstop_frames(settings.fps));
            av_dict_set(&video_options.dictionary, "preset", "ultrafast", 0);
            av_dict_set(&video_options.dictionary, "tune", "zerolatency", 0);
            av_dict_set(&video_options.dictionary, "g", gop.c_str(), 0);
            av_dict_set(&video_options.dictionary, "keyint_min", gop.c_str(), 0);
            // A key frame asked for is an IDR frame: a reader can start there.
            av_dict_set(&video_options.dictionary, "forced-idr", "1", 0);
        }
    }
    if (video_codec == nullptr) {
        return fail(
            "no H.264 encoder available (looked for h264_videotoolbox, libx264). Reinstall ffmpeg with "
            "--enable-videotoolbox or --enable-libx264.");
    }

    encoder->video_codec_ = avcodec_alloc_context3(video_codec);
    AVCodecContext* video = encoder->video_codec_;
    if (video == nullptr) return fail(ffmpeg_error_text(AVERROR(ENOMEM)));
    video->thread_count = 2;
    video->thread_type = 0;
    if (video->codec_type != AVMEDIA_TYPE_VIDEO) return fail(ffmpeg_error_text(AVERROR(EINVAL)));

    if (global_header) video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    video->width = static_cast<int>(settings.width);
    video->height = static_cast<int>(settings.height);
    video->pix_fmt = AV_PIX_FMT_NV12;
    video->time_base = encoder->video_time_base_;
    video->framerate = AVRational{static_cast<int>(settings.fps), 1};
    constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    video->bit_rate = static_cast<std::int64_t>(std::min(settings.video_bitrate_bps, kInt64Max));
    std::uint64_t tripled = 0;
    if (__builtin_mul_overflow(settings.video_bitrate_bps, std::uint64_t{3}, &tripled)) {
        video->rc_max_rate = std::numeric_limits<std::int64_t>::max();
    } else {
        video->rc_max_rate = static_cast<std::int64_t>(std::min(tripled / 2, kInt64Max));
    }
    video->gop_size = static_cast<int>(key_frame_backstop_frames(settings.fps));
    // What the converter makes (`convert_bgra_to_nv12`): BT.601 matrix,
    // limited range, from the desktop's sRGB pixels. Said in the stream so a
    // player does not guess BT.709 for HD sizes and shift every colour.
    video->color_range = AVCOL_RANGE_MPEG;
    video->colorspace = AVCOL_SPC_SMPTE170M;
    video->color_primaries = AVCOL_PRI_BT709;
    video->color_trc = AVCOL_TRC_IEC61966_2_1;

    // Options the encoder does not take stay in the dictionary and are dropped.
    rc = avcodec_open2(video, video_codec, &video_options.dictionary);
    if (rc < 0) return fail(fmt::format("video encoder open: {}", ffmpeg_error_text(rc)));

    AVStream* video_stream = avformat_new_stream(output, nullptr);
    if (video_stream == nullptr) return fail(ffmpeg_error_text(AVERROR(ENOMEM)));
    video_stream->time_base = encoder->video_time_base_;
    encoder->video_stream_index_ = video_stream->index;
    rc = avcodec_parameters_from_context(video_stream->codecpar, video);
    if (rc < 0) return fail(ffmpeg_error_text(rc));

    // The converted frames come from a pool: a frame's pixels are taken over
    // by the encoder when it is sent, so the same few buffers serve the whole
    // recording instead of fresh pages for every frame. Rows are aligned for
    // the vector code; sizes stay within int, as the conversion takes them.
    const std::uint64_t nv12_stride = (std::uint64_t{settings.width} + 63) / 64 * 64;
    const std::uint64_t nv12_bytes = nv12_stride * (std::uint64_t{settings.height} + (settings.height + 1) / 2) + 64;
    if (settings.width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
        settings.height > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
        nv12_stride > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
        nv12_bytes > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        return fail(fmt::format("BGRA → NV12 converter init: {}", ffmpeg_error_text(AVERROR(EINVAL))));
    }
    encoder->nv12_stride_ = static_cast<std::size_t>(nv12_stride);
    encoder->nv12_pool_ = av_buffer_pool_init(static_cast<std::size_t>(nv12_bytes), nullptr);
    if (encoder->nv12_pool_ == nullptr) {
        return fail(fmt::format("BGRA → NV12 converter init: {}", ffmpeg_error_text(AVERROR(ENOMEM))));
    }

    encoder->video_packet_ = av_packet_alloc();
    encoder->held_video_ = av_packet_alloc();
    if (encoder->video_packet_ == nullptr || encoder->held_video_ == nullptr) {
        return fail(ffmpeg_error_text(AVERROR(ENOMEM)));
    }

    // Audio codec: FFmpeg's AAC at 48 kHz stereo.
    const AVCodec* audio_codec = avcodec_find_encoder_by_name("aac");
    if (audio_codec == nullptr) return fail("aac encoder not available in this ffmpeg build");
    encoder->audio_codec_ = avcodec_alloc_context3(audio_codec);
    AVCodecContext* audio = encoder->audio_codec_;
    if (audio == nullptr) return fail(ffmpeg_error_text(AVERROR(ENOMEM)));
    audio->thread_count = 2;
    audio->thread_type = 0;
    if (audio->codec_type != AVMEDIA_TYPE_AUDIO) return fail(ffmpeg_error_text(AVERROR(EINVAL)));

    if (global_header) audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    audio->sample_rate = kEncoderSampleRate;
    audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    rc = av_channel_layout_copy(&audio->ch_layout, &stereo);
    if (rc < 0) return fail(ffmpeg_error_text(rc));
    audio->bit_rate = 320000;
    audio->time_base = encoder->audio_time_base_;

    rc = avcodec_open2(audio, audio_codec, nullptr);
    if (rc < 0) return fail(fmt::format("audio encoder open: {}", ffmpeg_error_text(rc)));
    if (audio->frame_size <= 0) return fail("AAC encoder reported a zero frame_size");
    encoder->audio_frame_size_ = audio->frame_size;
    encoder->audio_priming_left_ = std::max(audio->initial_padding, 0);

    AVStream* audio_stream = avformat_new_stream(output, nullptr);
    if (audio_stream == nullptr) return fail(ffmpeg_error_text(AVERROR(ENOMEM)));
    audio_stream->time_base = encoder->audio_time_base_;
    encoder->audio_stream_index_ = audio_stream->index;
    rc = avcodec_parameters_from_context(audio_stream->codecpar, audio);
    if (rc < 0) return fail(ffmpeg_error_text(rc));

    encoder->audio_packet_ = av_packet_alloc();
    if (encoder->audio_packet_ == nullptr) return fail(ffmpeg_error_text(AVERROR(ENOMEM)));

    // Fragments at every key frame (at least every second), no index at the
    // end, a flush after every packet: the file is usable at every moment.
    DictionaryGuard muxer_options;
    // Fragments are cut only at video key frames (one every
    // `kKeyFrameIntervalUs`), never by duration: the muxer would cut on
    // whichever track crossed the duration first, and the fragment after such
    // a cut starts without a key frame.
    av_dict_set(&muxer_options.dictionary, "movflags", "+frag_keyframe+empty_moov+default_base_moof+skip_trailer",
                0);
    av_dict_set(&muxer_options.dictionary, "flush_packets", "1", 0);
    rc = avformat_write_header(output, &muxer_options.dictionary);
    if (rc < 0) {
        std::string text = fmt::format("write MP4 header with options: {}", ffmpeg_error_text(rc));
        // A write the file refused keeps its cause, so a full disk is told as such.
        if (encoder->write_failure_) return fail(core::Error(*encoder->write_failure_).context(std::move(text)));
        return fail(std::move(text));
    }
    encoder->header_written_ = true;

    core::log::debug(kEncoderLogTarget, "MP4 encoder initialised (fragmented)",
                     {{"path", native_path},
                      {"width", settings.width},
                      {"height", settings.height},
                      {"fps", settings.fps},
                      {"video_bitrate_bps", settings.video_bitrate_bps},
                      {"sample_rate", kEncoderSampleRate},
                      {"audio_channels", kEncoderChannels}});

    encoder->frame_duration_us_ = 1000000 / static_cast<std::int64_t>(std::max<std::uint32_t>(settings.fps, 1));
    return encoder;
}

Mp4Encoder::~Mp4Encoder() {
    if (header_written_ && !finished_) {
        Status finished = finish();
        if (!finished) {
            core::log::warn(kEncoderLogTarget, fmt::format("Mp4Encoder dropped without explicit finish; trailer write failed: {}",
                                                    finished.error().to_string()));
        }
    }
    stop_conversion_thread();
    // Frames still out keep their buffers; the pool goes with the last.
    av_buffer_pool_uninit(&nv12_pool_);
    sws_freeContext(resize_scaler_.context);
    avcodec_free_context(&video_codec_);
    avcodec_free_context(&audio_codec_);
    av_packet_free(&video_packet_);
    av_packet_free(&audio_packet_);
    av_packet_free(&held_video_);
    for (AVPacket*& pending : pending_audio_) av_packet_free(&pending);
    close_output();
    if (output_ != nullptr) avformat_free_context(output_);
}

void Mp4Encoder::close_output() {
    if (output_ != nullptr && output_->pb != nullptr) {
        avio_flush(output_->pb);
        av_freep(&output_->pb->buffer);
        avio_context_free(&output_->pb);
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

int Mp4Encoder::write_output(void* opaque, std::uint8_t* data, int size) {
    auto& encoder = *static_cast<Mp4Encoder*>(opaque);
    if (encoder.write_failure_) return AVERROR(EIO);
    if (size <= 0) return 0;
    if (encoder.write_guard_) {
        if (auto allowed = encoder.write_guard_(static_cast<std::uint64_t>(size)); !allowed) {
            encoder.write_failure_ = std::move(allowed.error()).context("write recording file");
            return AVERROR(ENOSPC);
        }
    }
    int written = 0;
    while (written < size) {
        const ssize_t n = ::write(encoder.fd_, data + written, static_cast<std::size_t>(size - written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            encoder.write_failure_ = core::io_error(error, "write recording file");
            return AVERROR(error);
        }
        written += static_cast<int>(n);
    }
    return written;
}

std::int64_t Mp4Encoder::seek_output(void* opaque, std::int64_t offset, int whence) {
    auto& encoder = *static_cast<Mp4Encoder*>(opaque);
    if (whence == AVSEEK_SIZE) {
        struct stat info {};
        if (::fstat(encoder.fd_, &info) != 0) return AVERROR(errno);
        return info.st_size;
    }
    const off_t at = ::lseek(encoder.fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

Status Mp4Encoder::drain_packets(AVCodecContext* codec, AVPacket* packet, int stream_index, const char* kind) {
    for (;;) {
        // No packet ready, end of stream or a codec error: nothing more to write now.
        if (avcodec_receive_packet(codec, packet) < 0) return {};
        packet->stream_index = stream_index;
        if (stream_index < 0 || static_cast<unsigned>(stream_index) >= output_->nb_streams) {
            av_packet_unref(packet);
            return fail(fmt::format("{} stream missing", kind));
        }
        if (packet->size == 0) {
            av_packet_unref(packet);
            return fail(fmt::format("{} write_interleaved: {}", kind, ffmpeg_error_text(AVERROR_INVALIDDATA)));
        }
        if (stream_index == audio_stream_index_ && drop_priming_packet(*packet)) continue;
        Status written = stream_index == video_stream_index_ ? hold_video_packet(*packet) : write_audio_packet(*packet);
        if (!written) return written;
    }
}

bool Mp4Encoder::drop_priming_packet(AVPacket& packet) {
    if (audio_priming_left_ <= 0 || packet.duration <= 0 || packet.duration > audio_priming_left_) return false;
    audio_priming_left_ -= packet.duration;
    av_packet_unref(&packet);
    return true;
}

Status Mp4Encoder::write_packet(AVPacket& packet, AVRational codec_time_base, const char* kind) {
    // The muxer may have changed the stream's time base when it wrote the header.
    av_packet_rescale_ts(&packet, codec_time_base, output_->streams[packet.stream_index]->time_base);
    const int rc = av_interleaved_write_frame(output_, &packet);
    av_packet_unref(&packet);
    if (rc < 0) return fail(fmt::format("{} write_interleaved: {}", kind, ffmpeg_error_text(rc)));
    return {};
}

Status Mp4Encoder::hold_video_packet(AVPacket& packet) {
    // The muxer ends a fragment with the duration its last sample carries
    // and starts the next fragment where that ends, whatever the next
    // sample's own time. So a packet waits for its successor, which gives
    // its exact duration: a fragment starts at its first frame's own time,
    // and a frame before a capture gap lasts until the next one.
    if (held_video_ready_) {
        std::int64_t gap = 0;
        if (packet.dts != AV_NOPTS_VALUE && held_video_->dts != AV_NOPTS_VALUE &&
            !__builtin_sub_overflow(packet.dts, held_video_->dts, &gap) && gap > 0) {
            held_video_->duration = gap;
        }
        Status written = write_held_video_packet();
        if (!written) {
            av_packet_unref(&packet);
            return written;
        }
    }
    av_packet_move_ref(held_video_, &packet);
    held_video_ready_ = true;
    return {};
}

Status Mp4Encoder::write_held_video_packet() {
    if (!held_video_ready_) return {};
    held_video_ready_ = false;
    // Without a successor (the end, or sound waiting too long for the first
    // frame's successor) a frame gets one frame's time: shorter than the gap
    // it stands for, so the next fragment's first frame keeps its own
    // presentation time.
    if (held_video_->duration <= 0) held_video_->duration = frame_duration_us_;
    const std::int64_t video_dts = held_video_->dts;
    // Sound from before the first frame goes first, in time order as the
    // muxer would interleave them.
    Status status;
    while (status && !pending_audio_.empty() && pending_audio_.front()->dts != AV_NOPTS_VALUE &&
           av_compare_ts(pending_audio_.front()->dts, audio_time_base_, video_dts, video_time_base_) < 0) {
        status = write_pending_audio_packet();
    }
    Status written = write_packet(*held_video_, video_time_base_, "video");
    audio_waits_for_video_ = false;
    if (!status) return status;
    if (!written) return written;
    while (!pending_audio_.empty()) {
        Status flushed = write_pending_audio_packet();
        if (!flushed) return flushed;
    }
    return {};
}

Status Mp4Encoder::write_pending_audio_packet() {
    AVPacket* front = pending_audio_.front();
    pending_audio_.pop_front();
    Status written = write_packet(*front, audio_time_base_, "audio");
    av_packet_free(&front);
    return written;
}

Status Mp4Encoder::write_audio_packet(AVPacket& packet) {
    // The muxer takes the file's zero from the first packet it writes, so
    // until the first frame is written the sound waits here (a frame waits
    // for its successor). Bounded: sound that has waited that long goes on
    // with the frame, or alone.
    if (audio_waits_for_video_) {
        AVPacket* copy = av_packet_alloc();
        if (copy == nullptr) {
            av_packet_unref(&packet);
            return fail(fmt::format("audio write_interleaved: {}", ffmpeg_error_text(AVERROR(ENOMEM))));
        }
        av_packet_move_ref(copy, &packet);
        pending_audio_.push_back(copy);
        const std::int64_t first = pending_audio_.front()->dts;
        const std::int64_t last = pending_audio_.back()->dts;
        if (first == AV_NOPTS_VALUE || last == AV_NOPTS_VALUE ||
            av_rescale(last - first, 1000000, kEncoderSampleRate) < kMaxPendingSoundUs) {
            return {};
        }
        if (held_video_ready_) return write_held_video_packet();
        audio_waits_for_video_ = false;
        while (!pending_audio_.empty()) {
            Status flushed = write_pending_audio_packet();
            if (!flushed) return flushed;
        }
        return {};
    }
    return write_packet(packet, audio_time_base_, "audio");
}

Status Mp4Encoder::flush_held_packets() {
    Status status = write_held_video_packet();
    while (!pending_audio_.empty()) {
        Status flushed = write_pending_audio_packet();
        if (status && !flushed) status = flushed;
    }
    return status;
}

Status Mp4Encoder::drain_video_packets() {
    return drain_packets(video_codec_, video_packet_, video_stream_index_, "video");
}

Status Mp4Encoder::drain_audio_packets() {
    return drain_packets(audio_codec_, audio_packet_, audio_stream_index_, "audio");
}

Status Mp4Encoder::push_audio_frame(FramePtr frame) {
    if (finished_ || frame == nullptr) return {};
    const std::int64_t n = frame->nb_samples;
    if (n <= 0) return encode_ready_audio_frames();

    // Every check comes before the queues change.
    if (frame->format != AV_SAMPLE_FMT_FLTP) {
        return fail(fmt::format("audio frame format mismatch: got {}, expected {}", sample_format_name(frame->format),
                                sample_format_name(AV_SAMPLE_FMT_FLTP)));
    }
    if (frame->sample_rate != kEncoderSampleRate) {
        return fail(fmt::format("audio frame sample rate mismatch: got {}, expected {}", frame->sample_rate,
                                kEncoderSampleRate));
    }
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    const int channels = frame->ch_layout.nb_channels;
    const int planes = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format)) ? channels : 1;
    if (av_channel_layout_compare(&frame->ch_layout, &stereo) != 0 || channels != 2 || planes != 2) {
        return fail(fmt::format("audio frame channel layout mismatch: layout={} channels={} planes={}",
                                layout_text(frame->ch_layout), channels, planes));
    }
    if (frame->pts == AV_NOPTS_VALUE) return fail("audio frame missing pts");

    const std::int64_t pts = frame->pts;
    std::int64_t skip = 0;
    std::int64_t start = pts;
    if (audio_queue_end_pts_) {
        const std::int64_t expected = *audio_queue_end_pts_;
        if (pts > expected) {
            std::int64_t gap = 0;
            if (__builtin_sub_overflow(pts, expected, &gap)) {
                return fail(fmt::format("audio pts gap is too large: pts={} expected={}", pts, expected));
            }
            // A jump of the time stamps becomes that much silence in the file.
            append_silence(gap);
            start = pts;
        } else if (pts < expected) {
            std::int64_t overlap = 0;
            if (__builtin_sub_overflow(expected, pts, &overlap)) {
                return fail(fmt::format("audio pts overlap is too large: pts={} expected={}", pts, expected));
            }
            if (overlap >= n) return encode_ready_audio_frames();
            skip = overlap;
            start = expected;
        }
    } else {
        audio_queue_end_pts_ = pts;
    }
    if (!audio_queue_start_pts_) audio_queue_start_pts_ = start;

    for (int channel = 0; channel < kEncoderChannels; ++channel) {
        const float* plane = reinterpret_cast<const float*>(frame->extended_data[channel]);
        queues_[channel].insert(queues_[channel].end(), plane + skip, plane + n);
    }
    audio_queue_end_pts_ = start + (n - skip);
    frame.reset();
    return encode_ready_audio_frames();
}

void Mp4Encoder::append_silence(std::int64_t n) {
    if (n <= 0) return;
    const std::int64_t base = audio_queue_end_pts_.value_or(0);
    if (!audio_queue_start_pts_) audio_queue_start_pts_ = base;
    for (auto& queue : queues_) queue.insert(queue.end(), static_cast<std::size_t>(n), 0.0f);
    audio_queue_end_pts_ = base + n;
}

Status Mp4Encoder::encode_ready_audio_frames() {
    while (audio_frame_size_ != 0 && queues_[0].size() >= static_cast<std::size_t>(audio_frame_size_)) {
        if (audio_queue_start_pts_) encode_held_frame_before(*audio_queue_start_pts_);
        FramePtr frame = pop_audio_frame(audio_frame_size_);
        if (frame == nullptr) break;
        Status sent = send_audio_frame(*frame);
        if (!sent) return sent;
    }
    return {};
}

FramePtr Mp4Encoder::pop_audio_frame(int n) {
    if (!audio_queue_start_pts_) return nullptr;
    FramePtr frame(av_frame_alloc());
    if (frame == nullptr) return nullptr;
    frame->nb_samples = n;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = kEncoderSampleRate;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (av_channel_layout_copy(&frame->ch_layout, &stereo) < 0) return nullptr;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
    frame->pts = *audio_queue_start_pts_;
    for (int channel = 0; channel < kEncoderChannels; ++channel) {
        float* plane = reinterpret_cast<float*>(frame->extended_data[channel]);
        auto& queue = queues_[channel];
        const std::size_t take = std::min(queue.size(), static_cast<std::size_t>(n));
        std::copy_n(queue.begin(), take, plane);
        std::fill(plane + take, plane + n, 0.0f);
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
    }
    audio_queue_start_pts_ = *audio_queue_start_pts_ + n;
    if (queues_[0].empty()) audio_queue_start_pts_.reset();
    return frame;
}

Status Mp4Encoder::send_audio_frame(const AVFrame& frame) {
    const int rc = avcodec_send_frame(audio_codec_, &frame);
    if (rc < 0) return fail(fmt::format("audio send_frame: {}", ffmpeg_error_text(rc)));
    return drain_audio_packets();
}

void Mp4Encoder::fill_audio_gap(std::int64_t target_us) {
    if (target_us <= 0 || !silent_prefill_) return;
    std::int64_t target = 0;
    if (__builtin_mul_overflow(target_us, std::int64_t{kEncoderSampleRate}, &target)) {
        target = 9223372036854;
    } else {
        target /= 1000000;
    }
    Status status;
    for (;;) {
        const std::int64_t end = audio_queue_end_pts_.value_or(0);
        if (end >= target) break;
        std::int64_t missing = 0;
        if (__builtin_sub_overflow(target, end, &missing)) {
            status = fail(fmt::format("silence gap is out of range: target={} next={}", target, end));
            break;
        }
        append_silence(std::min(missing, kMaxPrefillStep));
        status = encode_ready_audio_frames();
        if (!status) break;
    }
    if (!status) {
        core::log::warn(kEncoderLogTarget, fmt::format("silent audio prefill failed; turning it off: {}",
                                                status.error().to_string()));
        silent_prefill_ = false;
    }
}

namespace {

core::Error conversion_error(int rc) { return core::Error(fmt::format("video sws_scale: {}", ffmpeg_error_text(rc))); }

}  // namespace

core::Result<FramePtr> Mp4Encoder::new_nv12_frame() {
    FramePtr frame(av_frame_alloc());
    if (frame == nullptr) return std::unexpected(conversion_error(AVERROR(ENOMEM)));
    frame->buf[0] = av_buffer_pool_get(nv12_pool_);
    if (frame->buf[0] == nullptr) return std::unexpected(conversion_error(AVERROR(ENOMEM)));
    frame->format = AV_PIX_FMT_NV12;
    frame->width = static_cast<int>(width_);
    frame->height = static_cast<int>(height_);
    frame->data[0] = frame->buf[0]->data;
    frame->data[1] = frame->data[0] + nv12_stride_ * static_cast<std::size_t>(height_);
    frame->linesize[0] = frame->linesize[1] = static_cast<int>(nv12_stride_);
    return frame;
}

// The one-frame hand-over to the conversion thread. The thread only converts;
// encoding stays on the caller's thread, so the encoder itself needs no lock.
struct Mp4Encoder::Conversion {
    std::mutex mutex;
    std::condition_variable changed;
    FramePtr source;
    FramePtr target;
    int result = 0;
    bool queued = false;  // the thread has a frame to convert
    bool handed = false;  // a frame was handed over and is not taken back yet
    bool stopping = false;
    std::optional<core::Task<void>> thread;  // none: the system refused one; convert in series

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return queued || stopping; });
            if (!queued) return;
            lock.unlock();
            const int rc = convert_bgra_to_nv12(*source, *target);
            lock.lock();
            result = rc;
            queued = false;
            changed.notify_all();
        }
    }

    // Until the thread has no frame to convert.
    void wait_idle() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !queued; });
    }

    // The frame handed over last, once converted (with its time stamp), or
    // its conversion's failure; null when none is handed over. The wait is
    // bounded by one conversion of one frame: the thread does nothing else.
    core::Result<FramePtr> take() {
        wait_idle();
        std::lock_guard lock(mutex);
        if (!handed) return FramePtr{};
        handed = false;
        FramePtr done = std::move(target);
        const std::int64_t pts = source->pts;
        source.reset();
        if (result < 0) return std::unexpected(conversion_error(result));
        done->pts = pts;
        return done;
    }
};

core::Result<FramePtr> Mp4Encoder::convert_frame(const AVFrame& source) {
    auto converted = new_nv12_frame();
    if (!converted) return converted;
    const int rc = convert_bgra_to_nv12(source, **converted);
    if (rc < 0) return std::unexpected(conversion_error(rc));
    (*converted)->pts = source.pts;
    return converted;
}

Status Mp4Encoder::send_bgra_frame(FramePtr frame) {
    if (finished_ || frame == nullptr) return {};
    // A frame that cannot be converted fails its own call.
    if (frame->format != AV_PIX_FMT_BGRA || frame->width != static_cast<int>(width_) ||
        frame->height != static_cast<int>(height_) || (frame->buf[0] == nullptr && frame->data[0] == nullptr)) {
        return fail(conversion_error(AVERROR(EINVAL)));
    }
    auto target = new_nv12_frame();
    if (!target) return fail(target.error());

    if (!conversion_) {
        try {
            auto conversion = std::make_shared<Conversion>();
            auto started = core::spawn_thread({.name = "zolmi-convert"}, [c = conversion.get()] { c->run(); });
            if (started) {
                conversion->thread.emplace(std::move(*started));
            } else {
                core::log::warn(kEncoderLogTarget, "no conversion thread; converting in series: " +
                                                       started.error().to_string());
            }
            conversion_ = std::move(conversion);
        } catch (const std::exception& error) {
            core::log::warn(kEncoderLogTarget, fmt::format("no conversion thread; converting in series: {}", error.what()));
        }
    }
    if (!conversion_ || !conversion_->thread) {
        const int rc = convert_bgra_to_nv12(*frame, **target);
        if (rc < 0) return fail(conversion_error(rc));
        (*target)->pts = frame->pts;
        return encode_video_frame(**target);
    }

    Conversion& conversion = *conversion_;
    auto previous = conversion.take();
    held_pts_ = frame->pts;
    {
        std::lock_guard lock(conversion.mutex);
        conversion.source = std::move(frame);
        conversion.target = std::move(*target);
        conversion.queued = true;
        conversion.handed = true;
    }
    conversion.changed.notify_all();
    // Encoding the previous frame while the thread converts this one.
    Status earlier = take_held_frame_failure();
    if (!previous) return fail(previous.error());
    if (*previous == nullptr) return earlier;
    Status encoded = encode_video_frame(**previous);
    return earlier ? encoded : earlier;
}

Status Mp4Encoder::encode_held_frame() {
    if (!conversion_ || !conversion_->thread) return {};
    held_pts_.reset();
    auto converted = conversion_->take();
    if (!converted) return fail(converted.error());
    if (*converted == nullptr) return {};
    return encode_video_frame(**converted);
}

Status Mp4Encoder::take_held_frame_failure() {
    if (!held_frame_failure_) return {};
    core::Error failure = std::move(*held_frame_failure_);
    held_frame_failure_.reset();
    return fail(std::move(failure));
}

Status Mp4Encoder::encode_converted_frame() {
    Status earlier = take_held_frame_failure();
    Status encoded = encode_held_frame();
    return earlier ? encoded : earlier;
}

void Mp4Encoder::encode_held_frame_before(std::int64_t audio_pts) {
    if (!held_pts_) return;
    const std::int64_t audio_us = av_rescale(audio_pts, 1000000, kEncoderSampleRate);
    if (audio_us <= saturating_add(*held_pts_, kHeldFrameSoundLeadUs)) return;
    Status encoded = encode_held_frame();
    if (!encoded && !held_frame_failure_) held_frame_failure_ = std::move(encoded.error());
}

void Mp4Encoder::stop_conversion_thread() {
    if (!conversion_ || !conversion_->thread) return;
    {
        std::lock_guard lock(conversion_->mutex);
        conversion_->stopping = true;
    }
    conversion_->changed.notify_all();
    // Bounded: the thread ends after at most the one conversion it holds.
    (void)conversion_->thread->join();
    conversion_->thread.reset();
}

Status Mp4Encoder::send_video_frame(const AVFrame& frame) {
    if (finished_) return {};  // the file is complete; late frames are dropped
    // A frame still with the conversion thread came first.
    Status earlier = encode_converted_frame();
    Status sent = encode_video_frame(frame);
    return earlier ? sent : earlier;
}

Status Mp4Encoder::encode_video_frame(const AVFrame& frame) {
    if (finished_) return {};
    // Key frames by time, not by count: a starved capture with few frames
    // still gets one every interval, and with it a fragment a reader can
    // start at.
    const AVFrame* to_send = &frame;
    FramePtr key_frame;
    const bool key_due = frame.pts != AV_NOPTS_VALUE && (!next_key_frame_pts_ || frame.pts >= *next_key_frame_pts_);
    if (key_due) {
        key_frame.reset(av_frame_alloc());
        if (key_frame == nullptr || av_frame_ref(key_frame.get(), &frame) < 0) {
            return fail(fmt::format("video send_frame: {}", ffmpeg_error_text(AVERROR(ENOMEM))));
        }
        key_frame->pict_type = AV_PICTURE_TYPE_I;
        to_send = key_frame.get();
    }
    const int rc = avcodec_send_frame(video_codec_, to_send);
    if (rc < 0) return fail(fmt::format("video send_frame: {}", ffmpeg_error_text(rc)));
    if (key_due) next_key_frame_pts_ = saturating_add(frame.pts, kKeyFrameIntervalUs);
    Status drained = drain_video_packets();
    if (!drained) return drained;
    last_video_pts_ = last_video_pts_ ? std::max(*last_video_pts_, frame.pts) : frame.pts;
    fill_audio_gap(saturating_add(frame.pts, -kPrefillLagUs));
    return {};
}

Status Mp4Encoder::finish(std::optional<std::int64_t> end_us) {
    if (finished_) return {};
    // The last frame from the conversion thread; its loss alone does not
    // fail the recording, as no lost frame does.
    if (Status last = encode_converted_frame(); !last) {
        core::log::error(kEncoderLogTarget, "last video frame lost: " + last.error().chain());
    }
    // Set first so a failed finish is never run again.
    finished_ = true;

    if (last_video_pts_) {
        std::int64_t target = saturating_add(*last_video_pts_, frame_duration_us_);
        if (end_us && *end_us > *last_video_pts_) target = *end_us;
        fill_audio_gap(target);
    }

    int rc = avcodec_send_frame(video_codec_, nullptr);
    if (rc < 0) return fail(fmt::format("video send_eof: {}", ffmpeg_error_text(rc)));
    Status status = drain_video_packets();
    if (!status) return status;

    status = encode_ready_audio_frames();
    if (!status) return status;
    if (!queues_[0].empty()) {
        const std::size_t last = std::min(static_cast<std::size_t>(std::max(audio_frame_size_, 1)), queues_[0].size());
        FramePtr frame = pop_audio_frame(static_cast<int>(last));
        if (frame != nullptr) {
            status = send_audio_frame(*frame);
            if (!status) return status;
        }
    }
    rc = avcodec_send_frame(audio_codec_, nullptr);
    if (rc < 0) return fail(fmt::format("audio send_eof: {}", ffmpeg_error_text(rc)));
    status = drain_audio_packets();
    if (!status) return status;
    if (end_us && held_video_ready_ && held_video_->pts != AV_NOPTS_VALUE && *end_us > held_video_->pts) {
        held_video_->duration = *end_us - held_video_->pts;
    }
    status = flush_held_packets();
    if (!status) return status;

    rc = av_write_trailer(output_);
    if (rc < 0) {
        if (is_nonfatal_trailer_error(rc)) {
            core::log::warn(kEncoderLogTarget,
                            fmt::format("fragmented MP4 trailer write failed after media data was flushed; treating "
                                        "as non-fatal: {}",
                                        ffmpeg_error_text(rc)));
            return {};
        }
        return fail(fmt::format("write_trailer: {}", ffmpeg_error_text(rc)));
    }
    return {};
}

}  // namespace zolmi::recording
