/*
 * Reads a recording's MP4 through FFmpeg and makes three things from it: a 16 kHz mono AAC copy of
 * the sound, JPEG stills at requested times, and the duration. Sound passes from demuxer to
 * decoder, resampler, sample buffer, encoder and muxer, and at the end these stages are flushed in
 * that same order. Stills are taken in time order with one decoder, which seeks only when reading
 * on would not do. Input and output go through descriptors opened beneath the recording folder,
 * and FFmpeg objects are held by owning pointers so that early returns release them.
 */
#include "local/local_media.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <numeric>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "core/confined_dir.hpp"
#include "core/fs.hpp"
#include "local/local_store.hpp"
#include "media/own_mp4.hpp"

namespace zolmi::local {

namespace fs = std::filesystem;

namespace {

std::string av_text(int code) {
    // Zeroed and sized by FFmpeg's own constant, so the text is terminated whatever `av_strerror`
    // writes.
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

core::Error av_error(int code) { return core::Error(av_text(code)); }
// The given message becomes the outer text and FFmpeg's own stays beneath it in the chain.
core::Error av_error(int code, std::string message) { return av_error(code).context(std::move(message)); }

// FFmpeg's free functions mostly take the address of a pointer and null it; in these deleters that
// is the by-value parameter, since `unique_ptr` has already let go of its own. `sws_freeContext`
// takes the plain pointer.
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct SwsDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct OutputDeleter {
    void operator()(AVFormatContext* c) const {
        // The buffer is freed through `pb` because libavformat may have replaced the one it was
        // given, and `avio_context_free` does not free it. Both must go before the format context,
        // which holds the `pb` pointer. While `pb` is still null, neither branch runs.
        if (c->pb && (c->flags & AVFMT_FLAG_CUSTOM_IO)) {
            // Our own I/O on a descriptor we own: free the context, not the file.
            av_freep(&c->pb->buffer);
            avio_context_free(&c->pb);
        } else if (c->pb && !(c->oformat->flags & AVFMT_NOFILE)) {
            avio_closep(&c->pb);
        }
        avformat_free_context(c);
    }
};

// Output through a descriptor opened beneath the recording folder, so the
// muxer never opens (or follows a link at) the path itself.
int write_to_descriptor(void* opaque, std::uint8_t* data, int size) {
    // `opaque` is the address of the descriptor owned by `extract_transcription_audio`, which
    // therefore has to outlive the I/O context.
    const int fd = static_cast<core::UniqueFd*>(opaque)->get();
    int done = 0;
    // One `write` may take less than it was offered: of 65,536 bytes it may take 40,000, and the
    // next pass offers the other 25,536. An interrupted call is simply repeated.
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        done += static_cast<int>(n);
    }
    return size;
}


// "<folder>/audio/recording.m4a" created afresh beneath "<folder>": whatever
// held the name (a planted link included) is removed first, never followed.
core::Result<core::UniqueFd> create_audio_copy(const fs::path& audio) {
    auto folder = open_recording_folder(audio.parent_path().parent_path());
    if (!folder) return core::fail(std::move(folder.error()));
    // For "<folder>/audio/recording.m4a" this is "audio/recording.m4a", relative to the opened
    // folder. The directory must exist before the file can be created, and a missing old file is
    // the normal case, not a failure.
    const fs::path relative = audio.parent_path().filename() / audio.filename();
    if (auto made = folder->create_dirs(audio.parent_path().filename()); !made) return core::fail(std::move(made.error()));
    if (auto removed = folder->remove_file(relative); !removed && !core::is_not_found(removed.error())) {
        return core::fail(std::move(removed.error()));
    }
    return folder->create_file(relative);
}

using InputPtr = media::InputPtr;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using OutputPtr = std::unique_ptr<AVFormatContext, OutputDeleter>;

// The video "<folder>/<name>" is opened beneath the store as a regular file
// (never a link, a FIFO or a device) and read as our own MP4 only, through
// that descriptor: FFmpeg never opens the path or anything the file names.
core::Result<InputPtr> open_input(const fs::path& path) {
    // Used for error texts and passed along as a name; the file itself is reached through the
    // folder handle.
    const std::string text = path.string();
    auto folder = open_recording_folder(path.parent_path());
    if (!folder) return core::fail(std::move(folder.error()).context(fmt::format("open {}", text)));
    auto file = folder->open_read(path.filename());
    if (!file) return core::fail(std::move(file.error()).context(fmt::format("open {}", text)));
    return media::open_own_mp4(std::move(file->fd), text);
}

// The demuxer skips the packets of the streams not used (for the sound copy,
// the video: nearly all of the file's bytes) instead of reading them to be
// dropped.
void discard_other_streams(AVFormatContext* in, int used) {
    for (unsigned k = 0; k < in->nb_streams; ++k) {
        if (static_cast<int>(k) != used) in->streams[k]->discard = AVDISCARD_ALL;
    }
}

// An empty path means the caller offers no way to cancel. The marker counts by its presence alone,
// even when it is a link.
bool marker_exists(const fs::path& marker) { return !marker.empty() && exists_no_follow(marker); }

// Also the denominator of the encoder's time base, so timestamps on the encoder side are plain
// sample counts. The duration at the end of the extraction divides by the same rate, written out
// as a literal.
constexpr int kAudioRate = 16000;

// ---- audio copy ------------------------------------------------------------

struct AudioWriter {
    // The three pointers are borrowed from the owners in `extract_transcription_audio`, which must
    // live as long as the writer is used.
    AVFormatContext* out = nullptr;
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    PacketPtr packet{av_packet_alloc()};
    std::vector<float> buffer;  // converted samples not yet encoded
    // Gives each frame its timestamp and, once everything is encoded, the length of the copy.
    std::int64_t samples_sent = 0;

    // Takes packets until the encoder wants more input (EAGAIN) or has been flushed empty (EOF);
    // both are normal ends.
    core::Status write_packets() {
        for (;;) {
            int rc = avcodec_receive_packet(encoder, packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
            if (rc < 0) return core::fail(av_error(rc, "aac write_interleaved"));
            if (!stream) {
                av_packet_unref(packet.get());
                return core::fail("audio stream missing");
            }
            packet->stream_index = stream->index;
            // The muxer may choose another time base for the stream when the header is written, so
            // the stream's value is read here instead of being assumed. Timestamps left in encoder
            // units would then play at the wrong speed.
            av_packet_rescale_ts(packet.get(), AVRational{1, kAudioRate}, stream->time_base);
            if (packet->size <= 0) {
                av_packet_unref(packet.get());
                return core::fail("aac write_interleaved");
            }
            // This call takes over the packet's data and leaves the packet blank, even on failure,
            // so no unref follows.
            rc = av_interleaved_write_frame(out, packet.get());
            if (rc < 0) return core::fail(av_error(rc, "aac write_interleaved"));
        }
    }

    // The encoder wants frames of exactly `frame_size` samples, except for the last one. With a
    // size of 1,024 and 2,500 samples waiting, two frames go out and 452 samples stay for the next
    // call; with `final_flush` they go out as a short third frame.
    core::Status encode_buffer(bool final_flush) {
        const std::size_t frame_size = static_cast<std::size_t>(encoder->frame_size);
        std::size_t offset = 0;
        while (buffer.size() - offset >= frame_size || (final_flush && buffer.size() > offset)) {
            std::size_t n = std::min(frame_size, buffer.size() - offset);
            FramePtr frame(av_frame_alloc());
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = kAudioRate;
            av_channel_layout_default(&frame->ch_layout, 1);
            frame->nb_samples = static_cast<int>(n);
            // Format, channel layout and sample count must be set before this call, which derives
            // the buffer size from them.
            if (int rc = av_frame_get_buffer(frame.get(), 0); rc < 0) return core::fail(av_error(rc, "aac send_frame"));
            std::copy_n(buffer.data() + offset, n, reinterpret_cast<float*>(frame->data[0]));
            frame->pts = samples_sent;
            samples_sent += static_cast<std::int64_t>(n);
            offset += n;
            if (int rc = avcodec_send_frame(encoder, frame.get()); rc < 0) {
                return core::fail(av_error(rc, "aac send_frame"));
            }
            // Emptying the encoder after each frame leaves it room to accept the next one.
            if (auto written = write_packets(); !written) return written;
        }
        // Used samples are dropped once after the loop rather than per frame, which would move the
        // remaining samples each time.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
        return {};
    }
};

// Converts one decoded frame, or with a null `in` draws out samples the resampler still holds. A
// flush gets at most 4,096 samples per call, so the caller repeats it until nothing is added.
core::Status append_converted(SwrContext* swr, const AVFrame* in, std::vector<float>& buffer) {
    // An upper bound that includes samples held back from earlier calls; the real number is known
    // only after the conversion.
    int max_out = in ? swr_get_out_samples(swr, in->nb_samples) : 4096;
    if (max_out < 0) return core::fail(av_error(max_out));
    if (!in) max_out = 4096;
    if (max_out == 0) return {};
    std::vector<float> out(static_cast<std::size_t>(max_out));
    std::uint8_t* planes[1] = {reinterpret_cast<std::uint8_t*>(out.data())};
    int got = swr_convert(swr, planes, max_out, in ? const_cast<const std::uint8_t**>(in->extended_data) : nullptr,
                          in ? in->nb_samples : 0);
    if (got < 0) return core::fail(av_error(got));
    // Only the first `got` samples were filled in; the rest of `out` is spare room.
    buffer.insert(buffer.end(), out.begin(), out.begin() + got);
    return {};
}

}  // namespace

core::Result<std::optional<AudioCopy>> extract_transcription_audio(const fs::path& video, const fs::path& audio,
                                                                   const fs::path& cancel_marker) {
    auto input = open_input(video);
    if (!input) return core::fail(std::move(input.error()));
    AVFormatContext* in = input->get();
    int stream_index = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // A recording without sound is not a failure: the answer is an empty optional, and no audio
    // file has been created at this point.
    if (stream_index < 0) return std::optional<AudioCopy>();
    AVStream* in_stream = in->streams[stream_index];
    discard_other_streams(in, stream_index);

    const AVCodec* decoder_codec = avcodec_find_decoder(in_stream->codecpar->codec_id);
    // The allocation accepts a null codec, so a missing decoder is reported further down together
    // with one that does not open.
    CodecPtr decoder(avcodec_alloc_context3(decoder_codec));
    if (!decoder) return core::fail(av_error(AVERROR(ENOMEM)));
    if (int rc = avcodec_parameters_to_context(decoder.get(), in_stream->codecpar); rc < 0) {
        return core::fail(av_error(rc));
    }
    if (!decoder_codec || avcodec_open2(decoder.get(), decoder_codec, nullptr) < 0) {
        return core::fail("open audio decoder");
    }
    // Some streams give a channel count without saying which channels they are. The resampler is
    // set up from this layout, so the usual one for the count is filled in, such as stereo for 2.
    if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        int channels = decoder->ch_layout.nb_channels;
        av_channel_layout_uninit(&decoder->ch_layout);
        av_channel_layout_default(&decoder->ch_layout, channels);
    }

    // Output container and encoder.
    std::string audio_text = audio.string();
    // Declared before the output context, which writes through it.
    auto audio_file = create_audio_copy(audio);
    if (!audio_file) return core::fail(std::move(audio_file.error()).context(fmt::format("create {}", audio_text)));
    AVFormatContext* out_raw = nullptr;
    // The path is used here to choose the container from its extension; nothing is opened by this
    // call.
    if (int rc = avformat_alloc_output_context2(&out_raw, nullptr, nullptr, audio_text.c_str()); rc < 0 || !out_raw) {
        return core::fail(av_error(rc < 0 ? rc : AVERROR(EINVAL), fmt::format("create {}", audio_text)));
    }
    OutputPtr out(out_raw);
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (!aac) return core::fail("aac encoder not available in this ffmpeg build");
    CodecPtr encoder(avcodec_alloc_context3(aac));
    if (!encoder) return core::fail(av_error(AVERROR(ENOMEM)));
    encoder->sample_rate = kAudioRate;
    av_channel_layout_default(&encoder->ch_layout, 1);
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->bit_rate = 32000;
    encoder->time_base = AVRational{1, kAudioRate};
    // Containers such as MP4 keep the codec configuration in their header instead of in the
    // packets. The flag has to be set before the encoder is opened to have an effect.
    if (out->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(encoder.get(), aac, nullptr) < 0) return core::fail("open aac encoder");
    // `encode_buffer` cuts the samples by this size, and with zero its loop would never end.
    if (encoder->frame_size == 0) return core::fail("AAC encoder reported a zero frame_size");
    AVStream* out_stream = avformat_new_stream(out.get(), nullptr);
    if (!out_stream) return core::fail(av_error(AVERROR(ENOMEM)));
    // Comes after the encoder is opened, because only then does its configuration data exist to be
    // copied.
    if (int rc = avcodec_parameters_from_context(out_stream->codecpar, encoder.get()); rc < 0) {
        return core::fail(av_error(rc));
    }
    out_stream->time_base = AVRational{1, kAudioRate};
    {
        constexpr int kIoBufferBytes = 64 * 1024;
        // Allocated with FFmpeg's allocator because libavformat may free or replace the buffer
        // itself.
        auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
        if (!buffer) return core::fail(av_error(AVERROR(ENOMEM)));
        // Set up for writing, with no read callback. The seek callback is needed because the MP4
        // muxer goes back to fill in sizes it did not know at first.
        out->pb = avio_alloc_context(buffer, kIoBufferBytes, 1, &*audio_file, nullptr, write_to_descriptor,
                                     media::seek_descriptor);
        if (!out->pb) {
            // Without a context nobody has taken over the buffer, so it is released here.
            av_free(buffer);
            return core::fail(av_error(AVERROR(ENOMEM)));
        }
        // Tells libavformat, and `OutputDeleter` later, that the I/O context was supplied by this
        // code.
        out->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    // Needs the stream and the I/O context in place, and has to come before the first packet.
    if (int rc = avformat_write_header(out.get(), nullptr); rc < 0) return core::fail(av_error(rc, "write m4a header"));

    // Converter to planar float mono 16 kHz.
    SwrContext* swr_raw = nullptr;
    AVChannelLayout mono;
    av_channel_layout_default(&mono, 1);
    if (swr_alloc_set_opts2(&swr_raw, &mono, AV_SAMPLE_FMT_FLTP, kAudioRate, &decoder->ch_layout,
                            decoder->sample_fmt, decoder->sample_rate, 0, nullptr) < 0 ||
        !swr_raw || swr_init(swr_raw) < 0) {
        swr_free(&swr_raw);
        return core::fail("audio resampler");
    }
    SwrPtr swr(swr_raw);

    AudioWriter writer;
    writer.out = out.get();
    writer.encoder = encoder.get();
    writer.stream = out_stream;
    FramePtr decoded(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());

    // Passes each decoded frame straight through the resampler and the encoder, so less than one
    // encoder frame of samples is left in the buffer between packets, however long the recording
    // is.
    auto drain_decoder = [&]() -> core::Status {
        for (;;) {
            int rc = avcodec_receive_frame(decoder.get(), decoded.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
            if (rc < 0) return core::fail(av_error(rc));
            auto converted = append_converted(swr.get(), decoded.get(), writer.buffer);
            // Released before the result is looked at, so the frame is free again on failure too.
            av_frame_unref(decoded.get());
            if (!converted) return converted;
            if (auto encoded = writer.encode_buffer(false); !encoded) return encoded;
        }
    };

    std::uint64_t audio_packets = 0;
    for (;;) {
        int rc = av_read_frame(in, packet.get());
        if (rc < 0) break;  // end of input (or an unreadable tail)
        if (packet->stream_index != stream_index) {
            av_packet_unref(packet.get());
            continue;
        }
        ++audio_packets;
        // Looks for the marker once per 200 packets to spare a file lookup for each. With
        // 1,024-sample packets at 48 kHz that is about every 4.3 seconds of sound.
        if (audio_packets % 200 == 0 && marker_exists(cancel_marker)) {
            av_packet_unref(packet.get());
            return core::fail("Local transcription cancelled.");
        }
        rc = avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        if (rc < 0 && rc != AVERROR(EAGAIN)) return core::fail(av_error(rc));
        // A full drain after each packet leaves the decoder ready to take the next one.
        if (auto drained = drain_decoder(); !drained) return core::fail(std::move(drained.error()));
    }
    // A null packet announces the end of input and makes the decoder release the frames it was
    // still holding.
    if (int rc = avcodec_send_packet(decoder.get(), nullptr); rc < 0 && rc != AVERROR_EOF) {
        return core::fail(av_error(rc));
    }
    if (auto drained = drain_decoder(); !drained) return core::fail(std::move(drained.error()));
    // The resampler keeps a short tail while it waits for more input. An unchanged buffer size
    // shows that it is empty.
    for (;;) {
        std::size_t before = writer.buffer.size();
        if (auto flushed = append_converted(swr.get(), nullptr, writer.buffer); !flushed) {
            return core::fail(std::move(flushed.error()));
        }
        if (writer.buffer.size() == before) break;
    }
    // The short last frame may be sent only now, with the decoder and resampler empty; a short
    // frame earlier would break the run of full ones. The null frame after it makes the encoder
    // give out its last packets.
    if (auto encoded = writer.encode_buffer(true); !encoded) return core::fail(std::move(encoded.error()));
    if (int rc = avcodec_send_frame(encoder.get(), nullptr); rc < 0) return core::fail(av_error(rc));
    if (auto written = writer.write_packets(); !written) return core::fail(std::move(written.error()));
    // Writes the index that players need to read the file, so the copy is complete only once this
    // has succeeded.
    if (int rc = av_write_trailer(out.get()); rc < 0) return core::fail(av_error(rc, "write m4a trailer"));
    // Pushes the last buffered bytes to the descriptor. Errors from the write callback are kept in
    // the I/O context, so they have to be read before it is freed.
    avio_flush(out->pb);
    if (out->pb->error < 0) return core::fail(av_error(out->pb->error, "write m4a"));
    // Frees the I/O context while the descriptor it writes through is still open.
    out.reset();
    AudioCopy copy;
    struct stat written {};
    // A failed size query gives 0 and does not spoil the copy.
    copy.bytes = ::fstat(audio_file->get(), &written) == 0 ? static_cast<std::uint64_t>(written.st_size) : 0;
    // A write error can surface as late as the close, so its result counts as well.
    if (audio_file->close() != 0) return core::fail(core::io_error(errno, "close m4a"));
    // Comes from the samples encoded, not from the video's own duration: 960,000 samples give 60
    // seconds.
    copy.duration_seconds = static_cast<double>(writer.samples_sent) / 16000.0;
    return std::optional<AudioCopy>(copy);
}

// ---- frames ----------------------------------------------------------------

std::pair<std::uint32_t, std::uint32_t> jpeg_output_size(int width, int height) {
    // Fits the longer side into 1,920 and never enlarges. For 3440x1440 the factor is about 0.558,
    // giving 1920x804, while 1366x768 stays as it is. Negative sides count as 0.
    double w = std::max(width, 0);
    double h = std::max(height, 0);
    double longest = std::max(w, h);
    // Avoids a division by zero; both sides then come out as the minimum of 2.
    if (longest == 0) longest = 1;
    double factor = std::min(1920.0 / longest, 1.0);
    auto side = [&](double value) {
        double scaled = std::round(value * factor);
        scaled = std::clamp(scaled, 0.0, 4294967295.0);
        // Clears the lowest bit because the 4:2:0 picture stores colour at half the width and
        // height: 1,081 becomes 1,080. A side that shrinks to 0 is raised to 2 so the scaler still
        // has a picture to make.
        auto even = static_cast<std::uint32_t>(scaled) & ~std::uint32_t{1};
        return even < 3 ? std::uint32_t{2} : even;
    };
    return {side(w), side(h)};
}

namespace {

struct TimedFrame {
    FramePtr frame;
    double seconds = 0;
};

// Copies the pixels into a buffer of its own, unlike the move in `decode_frame_at`, which only
// hands on a reference. Format and size must be set before the buffer is requested.
FramePtr copy_frame(const AVFrame* source) {
    FramePtr copy(av_frame_alloc());
    copy->format = source->format;
    copy->width = source->width;
    copy->height = source->height;
    if (av_frame_get_buffer(copy.get(), 32) < 0) return nullptr;
    if (av_frame_copy(copy.get(), source) < 0) return nullptr;
    av_frame_copy_props(copy.get(), source);
    return copy;
}

// The first frame at or after `target`, or none when the decoder has no such
// frame yet; frames before it become the kept last frame.
std::optional<TimedFrame> decode_frame_at(AVCodecContext* decoder, AVFrame* decoded, AVRational time_base,
                                          double target, std::optional<TimedFrame>& kept) {
    for (;;) {
        // Needing more input, having reached the end and failing to decode all end here; the
        // caller decides whether another packet can help.
        if (avcodec_receive_frame(decoder, decoded) < 0) return std::nullopt;
        std::int64_t stamp = decoded->best_effort_timestamp != AV_NOPTS_VALUE ? decoded->best_effort_timestamp
                                                                               : decoded->pts;
        // A frame without any timestamp cannot be placed against the target, so it is dropped.
        if (stamp == AV_NOPTS_VALUE) {
            av_frame_unref(decoded);
            continue;
        }
        double den = time_base.den < 1 ? 1.0 : time_base.den;
        // Converts stream ticks to seconds: stamp 76,800 at a time base of 1/15360 is 5.0.
        double seconds = static_cast<double>(time_base.num) * static_cast<double>(stamp) / den;
        // A reference keeps the pixels alive without copying them: the
        // decoder never writes into a buffer that is still referenced.
        FramePtr copy(av_frame_alloc());
        av_frame_move_ref(copy.get(), decoded);
        // One millisecond of tolerance absorbs timestamp rounding: a frame at 4.9996 still serves
        // a target of 5.0 instead of being passed over for the next one.
        if (seconds + 0.001 >= target) return TimedFrame{std::move(copy), seconds};
        kept = TimedFrame{std::move(copy), seconds};
    }
}

struct JpegWriter {
    // The source size and format for which the scaler, encoder and picture below were built; -1
    // until the first frame.
    int source_width = -1;
    int source_height = -1;
    int source_format = -1;
    SwsPtr scaler;
    CodecPtr encoder;
    FramePtr picture;
    // Numbers the pictures, because the encoder expects rising timestamps. It has nothing to do
    // with the time in the video.
    std::int64_t counter = 0;

    // Answers an error text, or nothing when the writer is ready. The new set is built in local
    // variables and moved into the fields at the end, so a failure half-way leaves the previous
    // set and its source size matching.
    std::optional<std::string> prepare(const AVFrame* frame) {
        if (scaler && frame->width == source_width && frame->height == source_height &&
            frame->format == source_format) {
            return std::nullopt;
        }
        auto [width, height] = jpeg_output_size(frame->width, frame->height);
        // Area averaging takes all the source pixels under an output pixel into account, which
        // suits shrinking a screen picture.
        SwsPtr new_scaler(sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                         static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_YUV420P,
                                         SWS_AREA, nullptr, nullptr, nullptr));
        if (!new_scaler) return fmt::format("frame scaler: {}", av_text(AVERROR(EINVAL)));
        {
            // Full ("JPEG") range out, whatever the source's range.
            int* inv_table = nullptr;
            int* table = nullptr;
            int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
            if (sws_getColorspaceDetails(new_scaler.get(), &inv_table, &src_range, &table, &dst_range, &brightness,
                                         &contrast, &saturation) >= 0) {
                // A frame marked as full range overrides what the scaler derived from the pixel
                // format; otherwise that value stays. The 1 in the next call asks for full range
                // output.
                src_range = frame->color_range == AVCOL_RANGE_JPEG ? 1 : src_range;
                sws_setColorspaceDetails(new_scaler.get(), inv_table, src_range, table, 1, brightness, contrast,
                                         saturation);
            }
        }
        const AVCodec* mjpeg = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
        if (!mjpeg) return std::string("JPEG encoder is unavailable");
        CodecPtr new_encoder(avcodec_alloc_context3(mjpeg));
        if (!new_encoder) return fmt::format("JPEG context: {}", av_text(AVERROR(ENOMEM)));
        new_encoder->width = static_cast<int>(width);
        new_encoder->height = static_cast<int>(height);
        new_encoder->pix_fmt = AV_PIX_FMT_YUV420P;
        new_encoder->color_range = AVCOL_RANGE_JPEG;
        new_encoder->time_base = AVRational{1, 30};
        // Equal limits pin the quantiser, so rate control cannot vary the quality from one still
        // to the next.
        new_encoder->qmin = 3;
        new_encoder->qmax = 3;
        if (int rc = avcodec_open2(new_encoder.get(), mjpeg, nullptr); rc < 0) {
            return fmt::format("JPEG encoder: {}", av_text(rc));
        }
        FramePtr new_picture(av_frame_alloc());
        new_picture->format = AV_PIX_FMT_YUV420P;
        new_picture->width = static_cast<int>(width);
        new_picture->height = static_cast<int>(height);
        if (int rc = av_frame_get_buffer(new_picture.get(), 32); rc < 0) {
            return fmt::format("JPEG context: {}", av_text(rc));
        }
        scaler = std::move(new_scaler);
        encoder = std::move(new_encoder);
        picture = std::move(new_picture);
        source_width = frame->width;
        source_height = frame->height;
        source_format = frame->format;
        return std::nullopt;
    }

    // Answers the time of the frame actually saved, which may differ from the requested time, or a
    // text when a step failed.
    FrameOutcome write(const TimedFrame& in, const fs::path& output) {
        if (auto failed = prepare(in.frame.get())) return *failed;
        // The encoder may still refer to the buffer of the previous picture. In that case the
        // picture gets a new buffer here, so scaling does not overwrite pixels in use.
        if (int rc = av_frame_make_writable(picture.get()); rc < 0) return fmt::format("frame scale: {}", av_text(rc));
        int rc = sws_scale(scaler.get(), in.frame->data, in.frame->linesize, 0, in.frame->height, picture->data,
                           picture->linesize);
        if (rc < 0) return fmt::format("frame scale: {}", av_text(rc));
        picture->color_range = AVCOL_RANGE_JPEG;
        picture->pts = counter++;
        if (rc = avcodec_send_frame(encoder.get(), picture.get()); rc < 0) return fmt::format("JPEG frame: {}", av_text(rc));
        PacketPtr packet(av_packet_alloc());
        // Each JPEG is coded on its own, so the packet is asked for right after the frame, without
        // flushing the encoder.
        if (rc = avcodec_receive_packet(encoder.get(), packet.get()); rc < 0) {
            return fmt::format("JPEG packet: {}", av_text(rc));
        }
        if (packet->size <= 0) return std::string("JPEG packet is empty");
        // Written beneath the recording folder ("<folder>/frames/<name>.jpg"):
        // a link planted at the frame's name or in place of "frames" is
        // replaced or refused, never written through.
        auto folder = open_recording_folder(output.parent_path().parent_path());
        if (!folder) return std::string("Could not save local frame.");
        // Only a view of the packet's data; the packet lives until the write below is done.
        const std::string_view bytes(reinterpret_cast<const char*>(packet->data), static_cast<std::size_t>(packet->size));
        if (!folder->write_file_atomic(output.parent_path().filename() / output.filename(), bytes)) {
            return std::string("Could not save local frame.");
        }
        return in.seconds;
    }
};

// Turns 1.5 into 1,500,000. Casting a NaN or a value outside the 64-bit range is undefined in C++,
// so NaN becomes 0 and larger values stop at the limits; the constant is 2^63, the first double
// too large.
std::int64_t seconds_to_us(double seconds) {
    if (std::isnan(seconds)) return 0;
    double us = std::trunc(seconds * 1'000'000.0);
    if (us >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (us <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(us);
}

}  // namespace

core::Result<std::vector<FrameOutcome>> extract_jpeg_frames(const fs::path& video,
                                                            const std::vector<FrameRequest>& requests,
                                                            const fs::path& cancel_marker, const core::Clock& clock) {
    // One slot per request in the caller's order. The loop below fills them through `order`, so
    // handling requests by time does not change where a result lands.
    std::vector<FrameOutcome> outcomes(requests.size(), FrameOutcome(std::string()));
    if (requests.empty()) return outcomes;
    auto input = open_input(video);
    if (!input) return core::fail(std::move(input.error()));
    AVFormatContext* in = input->get();
    int stream_index = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    // A missing track fails the whole call, whereas trouble with a single still goes into its own
    // outcome.
    if (stream_index < 0) return core::fail("Recording has no video track.");
    AVStream* stream = in->streams[stream_index];
    discard_other_streams(in, stream_index);
    AVRational time_base = stream->time_base;
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    CodecPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder) return core::fail(av_error(AVERROR(ENOMEM)));
    if (int rc = avcodec_parameters_to_context(decoder.get(), stream->codecpar); rc < 0) return core::fail(av_error(rc));
    if (!codec || avcodec_open2(decoder.get(), codec, nullptr) < 0) return core::fail("open video decoder");

    // Sorts indexes by time, so that the file is read mostly forwards and one decoded stretch can
    // serve several requests.
    std::vector<std::size_t> order(requests.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return requests[a].seconds < requests[b].seconds; });

    const core::Instant start = clock.now();
    // `position` is the time of the last frame found and counts only while `position_known` is
    // true; a seek clears it until a frame is found again.
    bool position_known = false;
    double position = 0;
    std::optional<TimedFrame> kept;
    // Once set, this text answers all the remaining requests, while stills already saved keep
    // their outcomes.
    std::optional<std::string> stop;
    JpegWriter writer;
    FramePtr decoded(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    bool has_pending = false;  // `packet` holds a packet the decoder has not taken yet
    bool input_ended = false;  // the decoder was told the input ended (and was not flushed since)

    for (std::size_t index : order) {
        if (!stop) {
            if (marker_exists(cancel_marker)) {
                stop = "Local frame extraction cancelled.";
            } else if (clock.now() - start > kFrameBudget) {
                stop = "Local frame extraction timed out. Saved recording files remain on this PC.";
            }
        }
        if (stop) {
            outcomes[index] = *stop;
            continue;
        }
        double target = std::max(requests[index].seconds, 0.0);
        // `std::max` returns its first argument when that is NaN, so the line above does not catch
        // it.
        if (std::isnan(target)) target = 0;

        // Seeks when the place is unknown, the target lies behind, or it is more than 10 seconds
        // ahead. From 12.0, a target of 20 is reached by decoding on, while 11 and 22.5 each need
        // a seek.
        if (!position_known || position > target || target > position + 10.0) {
            std::int64_t ts = seconds_to_us(target);
            // Stream -1 means the timestamps are in microseconds. With the target as upper limit,
            // the seek lands at or before it, and decoding forwards then reaches the wanted frame.
            if (int rc = avformat_seek_file(in, -1, std::numeric_limits<std::int64_t>::min(), ts, ts, 0); rc < 0) {
                outcomes[index] = fmt::format("Could not seek local recording: {}", av_text(rc));
                continue;
            }
            // What was decoded or read at the old place must go: the decoder's frames and
            // end-of-input state, the waiting packet and the kept frame. Otherwise a later step
            // could take a picture from the wrong part of the video.
            avcodec_flush_buffers(decoder.get());
            if (has_pending) av_packet_unref(packet.get());
            has_pending = false;
            kept.reset();
            input_ended = false;
            position_known = false;
        }

        // Frames the decoder already holds come first.
        std::optional<TimedFrame> found = decode_frame_at(decoder.get(), decoded.get(), time_base, target, kept);
        std::optional<std::string> failure;
        // Counts refusals of the same packet. The first 63 lead to another attempt; the 64th is
        // treated as a decode failure, so the loop cannot spin for ever.
        int refusals = 0;
        while (!found && !failure) {
            // A packet may still be waiting from the previous request, when its frame turned up
            // while the decoder was refusing input. It has to go in before a new one is read, or
            // its data would be lost.
            if (!has_pending) {
                int rc = av_read_frame(in, packet.get());
                if (rc < 0) break;
                if (packet->stream_index != stream_index) {
                    av_packet_unref(packet.get());
                    continue;
                }
                has_pending = true;
            }
            int rc = avcodec_send_packet(decoder.get(), packet.get());
            if (rc == AVERROR(EAGAIN) && ++refusals < 64) {
                // The decoder is full: take its frames, then offer the packet again.
                found = decode_frame_at(decoder.get(), decoded.get(), time_base, target, kept);
                continue;
            }
            av_packet_unref(packet.get());
            has_pending = false;
            refusals = 0;
            // Ends this request only; the next one goes on with the same decoder.
            if (rc < 0) {
                failure = fmt::format("Could not decode local frame: {}", av_text(rc));
                break;
            }
            found = decode_frame_at(decoder.get(), decoded.get(), time_base, target, kept);
        }
        if (!found && !failure) {
            // End of input. A decoder already drained by an earlier request
            // answers end of file here: it simply has no more frames.
            if (!input_ended) {
                int rc = avcodec_send_packet(decoder.get(), nullptr);
                if (rc < 0 && rc != AVERROR_EOF) failure = fmt::format("Could not decode local frame: {}", av_text(rc));
                input_ended = true;
            }
            if (!failure) {
                found = decode_frame_at(decoder.get(), decoded.get(), time_base, target, kept);
                // A target past the end gets the last frame: if the video's last frame is at
                // 59.97, a request for 60.5 is answered with that one.
                if (!found && kept) found = TimedFrame{copy_frame(kept->frame.get()), kept->seconds};
                if (!found) failure = std::string("Could not decode local frame.");
            }
        }
        if (failure) {
            outcomes[index] = *failure;
            continue;
        }
        // Set before the still is written, because the decoder has moved on whether or not the
        // saving succeeds.
        position = found->seconds;
        position_known = true;
        outcomes[index] = writer.write(*found, requests[index].output);
        // The frame in hand is also the latest one decoded: a later request
        // that finds the input ended takes it.
        kept = TimedFrame{std::move(found->frame), found->seconds};
    }
    return outcomes;
}

core::Result<double> probe_duration_seconds(const fs::path& video) {
    auto input = open_input(video);
    if (!input) return core::fail(std::move(input.error()));
    AVFormatContext* in = input->get();
    // The container's own duration, in microseconds, is preferred; the streams are consulted only
    // when it is missing or not positive.
    if (in->duration != AV_NOPTS_VALUE && in->duration > 0) return static_cast<double>(in->duration) / 1'000'000.0;
    std::int64_t longest = 0;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVStream* s = in->streams[i];
        double den = s->time_base.den < 1 ? 1.0 : s->time_base.den;
        double duration = s->duration == AV_NOPTS_VALUE ? 0.0 : std::max<double>(static_cast<double>(s->duration), 0.0);
        // Each stream counts in its own time base: 900,000 ticks of 1/90000 are 10 seconds. An
        // unset or negative duration counts as 0.
        double us = duration * s->time_base.num / den * 1'000'000.0;
        longest = std::max(longest, std::max<std::int64_t>(seconds_to_us(us / 1'000'000.0), 0));
    }
    // When no stream states a duration the answer is 0, not a failure, so callers have to expect
    // it.
    return static_cast<double>(longest) / 1'000'000.0;
}

}  // namespace zolmi::local
