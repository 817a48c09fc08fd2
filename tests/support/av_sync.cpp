/*
 * Measures how well picture and sound stay together in a recorded MP4, using a test scene whose
 * pointer position encodes the time. measuring_desktop writes that scene, and read_av_sync reads
 * the recording back. Each decoded video frame yields a pointer position, which
 * GlideLayout::seconds_at turns into a time within the glide's cycle, while the sound is laid out
 * on one mono timeline and split into voice and tone levels. Only after both decoders are flushed
 * does the analysis run, in a fixed order: capture times, cuts, frame errors, sound gaps, then A/V
 * offsets, as the later steps use what the earlier ones stored in the report.
 */
#include "support/av_sync.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/pixdesc.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>

#include <fmt/format.h>

#include "support/mp4_fragments.hpp"

namespace zolmi::test {
namespace {

// Caps sized to what the measuring recordings hold (minutes of a small
// screen), well above any of them.
constexpr std::int64_t kMaxFileBytes = 2LL << 30;
// Checked against the stream's header before a decoder is opened and again on each decoded frame,
// as the two can differ.
constexpr int kMaxDimension = 4096;
constexpr std::size_t kMaxFrames = 30 * 60 * 60;  // an hour at 30 frames a second
// Times the sample rate this caps the mono timeline: 3600 s at 48000 Hz is 172,800,000 samples.
constexpr double kMaxSoundSeconds = 60.0 * 60.0;
constexpr int kMaxSampleRate = 192000;
constexpr int kMaxChannels = 16;

// The stand-in's voices.
constexpr double kVoiceHz = 220.0;
// Exactly twice kVoiceHz, so the tone shares its frequency with the voice's second harmonic.
// measure_levels relies on this when it takes the harmonic out.
constexpr double kToneHz = 440.0;
// One syllable starts every 0.4 s and sounds for 0.25 s, which leaves 0.15 s of silence between
// two.
constexpr double kSyllableCycleS = 0.4;
constexpr double kSyllableVoicedS = 0.25;

// Sound analysis: a window every 5 ms, 20 ms long.
constexpr double kHopS = 0.005;
// At 48000 Hz a window is 960 samples and the hop 240, so neighbouring windows share three
// quarters of their samples.
constexpr double kWindowS = 0.020;

// A pixel counts as the pointer's when its brightness is this far from the
// background (mid-grey against the arrow's black edge and white inside).
constexpr int kPointerContrast = 55;
// The arrow is 12 x 8 pixels; anything larger is not the pointer alone.
constexpr int kPointerMaxExtent = 24;

// av_strerror writes a generic text for codes it does not know, so the result is usable whatever
// the code.
std::string av_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The FFmpeg calls in these closers take the address of a pointer and null it. Here that is the
// closer's own copy, and unique_ptr has already let go of the original.
struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameCloser {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketCloser {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketCloser>;

// Opens the file with the MP4 reader forced instead of probing for a format. On success the caller
// owns the context through Input, and the stream parameters are filled in.
core::Result<Input> open_mp4(const std::filesystem::path& file) {
    // A regular file, not through a link, of a size a measuring recording can have.
    struct stat info {};
    // lstat looks at the name itself, so a symbolic link fails the regular file check below
    // instead of being followed.
    if (::lstat(file.c_str(), &info) != 0) return core::fail("no such file: " + file.string());
    if (!S_ISREG(info.st_mode)) return core::fail("not a regular file: " + file.string());
    if (info.st_size > kMaxFileBytes) return core::fail("file too large to measure: " + file.string());

    const AVInputFormat* mp4 = av_find_input_format("mp4");
    if (mp4 == nullptr) return core::fail("this FFmpeg has no MP4 reader");
    AVDictionary* options = nullptr;
    // Together these options keep the reader to this one file: only the MP4 family of formats,
    // only the file protocol, and no following of data references that point to other files.
    av_dict_set(&options, "format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2", 0);
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "enable_drefs", "0", 0);
    av_dict_set(&options, "use_absolute_path", "0", 0);
    AVFormatContext* raw = nullptr;
    // The "file:" prefix keeps a path with a colon in it from being read as a protocol name. On
    // failure avformat_open_input frees the context itself, so raw gets an owner only after the
    // check.
    const int rc = avformat_open_input(&raw, ("file:" + file.string()).c_str(), mp4, &options);
    // Options the reader did not use are left in the dictionary, so it is freed on both paths,
    // before rc is looked at.
    av_dict_free(&options);
    if (rc < 0) return core::fail("open " + file.string() + " as MP4: " + av_text(rc));
    Input input(raw);
    if (const int found = avformat_find_stream_info(input.get(), nullptr); found < 0) {
        return core::fail("read the streams of " + file.string() + ": " + av_text(found));
    }
    return input;
}

// Builds a decoder from the stream's own parameters, which must be copied in before avcodec_open2.
// The stream is only read, and the returned context can be fed packets at once.
core::Result<Codec> open_decoder(const AVStream* stream) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) return core::fail("no decoder for a stream");
    Codec context(avcodec_alloc_context3(codec));
    if (!context) return core::fail("out of memory");
    if (avcodec_parameters_to_context(context.get(), stream->codecpar) < 0) return core::fail("bad stream parameters");
    // With a single thread there is no frame threading, which would hold back further frames
    // inside the decoder.
    context->thread_count = 1;
    if (const int rc = avcodec_open2(context.get(), codec, nullptr); rc < 0) {
        return core::fail("open a decoder: " + av_text(rc));
    }
    return context;
}

// Converts ticks to seconds: 45000 ticks at a time base of 1/90000 give 0.5 s. AV_NOPTS_VALUE is
// not recognised here, so callers test for it first.
double seconds_of(std::int64_t pts, AVRational time_base) {
    return static_cast<double>(pts) * av_q2d(time_base);
}

// ---- picture -------------------------------------------------------------------

struct PointerSighting {
    // In screen pixels of the layout, not frame pixels. x and y are set together or both left
    // empty.
    std::optional<double> x;
    std::optional<double> y;
    bool marker_shown = false;
};

// find_pointer reads plane 0 as one brightness byte per pixel. This admits only formats where that
// holds, so RGB, palette, bit-packed and deeper formats are turned away before any pixel is read.
bool planar_8bit_luma(int format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    if (d == nullptr) return false;
    if ((d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM)) != 0) return false;
    return d->comp[0].plane == 0 && d->comp[0].depth == 8 && d->comp[0].step == 1;
}

// Finds the pointer as the bounding box of all pixels that differ clearly from the background, and
// checks the marker stripe separately. The frame must have passed planar_8bit_luma and have at
// least one row and column.
PointerSighting find_pointer(const AVFrame& frame, const SyncOptions& options) {
    PointerSighting seen;
    const int width = frame.width;
    const int height = frame.height;
    // Frame pixels per screen pixel. A 1280 wide screen recorded 640 wide gives 0.5, so the extent
    // limit of 24 becomes 12 frame pixels.
    const double sx = static_cast<double>(width) / options.layout.screen_width;
    const double sy = static_cast<double>(height) / options.layout.screen_height;
    // The search stops just left of the marker, whose bright stripe would otherwise stretch the
    // box over the limit. The clamp keeps at least one column even if the marker sits at the left
    // edge.
    const int search_right = std::clamp(static_cast<int>(options.marker.x * sx) - 1, 1, width);
    // linesize is the distance between rows in bytes and may be larger than the width because of
    // padding, so it must be used for the row step.
    auto luma = [&](int x, int y) { return static_cast<int>(frame.data[0][static_cast<std::ptrdiff_t>(y) * frame.linesize[0] + x]); };

    std::vector<int> sample;
    for (int y = 0; y < height; y += 7) {
        for (int x = 0; x < search_right; x += 7) sample.push_back(luma(x, y));
    }
    if (sample.empty()) return seen;
    // The median of every seventh pixel in both directions is the background. The small pointer
    // covers too few samples to move it, as it could with a mean.
    std::nth_element(sample.begin(), sample.begin() + sample.size() / 2, sample.end());
    const int background = sample[sample.size() / 2];

    int min_x = width, min_y = height, max_x = -1, max_y = -1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < search_right; ++x) {
            if (std::abs(luma(x, y) - background) <= kPointerContrast) continue;
            min_x = std::min(min_x, x);
            min_y = std::min(min_y, y);
            max_x = std::max(max_x, x);
            max_y = std::max(max_y, y);
        }
    }
    // max_x stays -1 when no pixel stood out. A box over the limit holds something besides the
    // pointer, so the position is left empty rather than guessed.
    if (max_x >= 0 && (max_x - min_x) <= kPointerMaxExtent * sx && (max_y - min_y) <= kPointerMaxExtent * sy) {
        seen.x = min_x / sx;
        seen.y = min_y / sy;
    }

    // The marker: the middle of its stripe far brighter than the background.
    const int marker_x = std::clamp(static_cast<int>((options.marker.x + options.marker.width / 2.0) * sx), 0, width - 1);
    // Averages one column over the middle half of the height, every fourth row, so a pointer or a
    // single odd pixel cannot decide the answer. count stays 0 for a frame one pixel high, which
    // reads as no marker.
    long sum = 0;
    int count = 0;
    for (int y = height / 4; y < height * 3 / 4; y += 4) {
        sum += luma(marker_x, y);
        ++count;
    }
    seen.marker_shown = count > 0 && sum / count - background > kPointerContrast;
    return seen;
}

// ---- sound ---------------------------------------------------------------------

struct Sound {
    // Sample i lies at origin_s + i / rate, and append_sound keeps this true across holes. Window
    // times are later derived from it.
    double origin_s = 0;  // file time of the first sample
    int rate = 48000;
    std::vector<float> samples;  // mono
};

// Mixes one decoded frame to mono and places it by its timestamp, not simply after the previous
// one. A hole in the track therefore stays as silence of the right length. The caller keeps
// `first` across calls, as the first frame fixes the rate and the origin.
core::Status append_sound(Sound& sound, const AVFrame& frame, AVRational time_base, bool& first) {
    const int channels = frame.ch_layout.nb_channels;
    if (channels <= 0 || channels > kMaxChannels) return core::fail("sound with an unexpected channel count");
    if (frame.sample_rate <= 0 || frame.sample_rate > kMaxSampleRate) return core::fail("sound with an odd rate");
    // -1 stands for no timestamp. A frame with none, or with a negative one, goes at the end of
    // the samples so far.
    const double pts_s = frame.pts == AV_NOPTS_VALUE ? -1.0 : seconds_of(frame.pts, time_base);
    if (first) {
        sound.rate = frame.sample_rate;
        sound.origin_s = pts_s < 0 ? 0 : pts_s;
        first = false;
    } else if (frame.sample_rate != sound.rate) {
        return core::fail("the sound's rate changed in the middle");
    }
    std::size_t at = sound.samples.size();
    if (pts_s >= 0) {
        // With origin 0 and 48000 Hz, a frame stamped 1.5 s starts at sample 72000. Rounding
        // absorbs timestamps that are not exact multiples of a sample.
        const double index = std::round((pts_s - sound.origin_s) * sound.rate);
        if (index < 0) return {};  // before the track's start: nothing to place
        at = static_cast<std::size_t>(index);
    }
    const std::size_t cap = static_cast<std::size_t>(kMaxSoundSeconds * sound.rate);
    // Tested before the resize, so a far-off timestamp ends in an error and not in a huge
    // allocation.
    if (at + frame.nb_samples > cap) return core::fail("more sound than a measuring recording holds");
    // New samples start as zeros, which is what fills a hole. A frame that overlaps earlier ones
    // grows the vector only by its excess and overwrites the shared part.
    if (sound.samples.size() < at + frame.nb_samples) sound.samples.resize(at + frame.nb_samples, 0.0f);

    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format);
    auto value = [&](int channel, int i) -> double {
        // Planar formats keep each channel in a plane of its own, interleaved ones keep all in
        // plane 0: sample 10 of channel 1 in stereo is at index 21. extended_data also reaches
        // channels past the eighth, which data does not.
        const int plane = planar ? channel : 0;
        const int index = planar ? i : i * channels + channel;
        const std::uint8_t* data = frame.extended_data[plane];
        switch (av_get_packed_sample_fmt(format)) {
            case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(data)[index];
            case AV_SAMPLE_FMT_DBL: return reinterpret_cast<const double*>(data)[index];
            case AV_SAMPLE_FMT_S16: return reinterpret_cast<const std::int16_t*>(data)[index] / 32768.0;
            case AV_SAMPLE_FMT_S32: return reinterpret_cast<const std::int32_t*>(data)[index] / 2147483648.0;
            default: return 0.0;
        }
    };
    // Settled before the mixing loop, so the 0.0 default in `value` is never taken and an unknown
    // format cannot pass as silence.
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S32: break;
        default: return core::fail("sound in an unexpected sample format");
    }
    for (int i = 0; i < frame.nb_samples; ++i) {
        double sum = 0;
        for (int c = 0; c < channels; ++c) sum += value(c, i);
        sound.samples[at + i] = static_cast<float>(sum / channels);
    }
    return {};
}

// The voice's and the tone's strength in each analysis window.
struct Levels {
    // voice and tone have one entry per window and equal lengths. Window i is centred i hops after
    // first_centre_s.
    std::vector<double> voice;
    std::vector<double> tone;
    double first_centre_s = 0;
};

// Fits a sine and a cosine at each of the two frequencies to every window and stores the
// amplitudes. One second at 48000 Hz gives (48000 - 960) / 240 + 1 = 197 windows. With less than
// one window of sound both lists stay empty, which read_av_sync takes as neither source being
// present.
Levels measure_levels(const Sound& sound) {
    Levels levels;
    const auto hop = static_cast<std::size_t>(kHopS * sound.rate);
    const auto window = static_cast<std::size_t>(kWindowS * sound.rate);
    levels.first_centre_s = sound.origin_s + (window / 2.0) / sound.rate;
    if (sound.samples.size() < window || hop == 0) return levels;
    const double w1 = 2.0 * std::numbers::pi * kVoiceHz / sound.rate;
    const double w2 = 2.0 * std::numbers::pi * kToneHz / sound.rate;
    for (std::size_t start = 0; start + window <= sound.samples.size(); start += hop) {
        // Least squares on sin and cos at both frequencies, phases counted
        // from the track's first sample so the voice's harmonic lines up.
        std::array<std::array<double, 5>, 4> m{};
        // r1 and r2 hold cosine as real part and sine as imaginary part. Multiplying by a fixed
        // step turns them on by one sample, which saves a sine and cosine call per sample.
        std::complex<double> r1 = std::polar(1.0, w1 * static_cast<double>(start));
        std::complex<double> r2 = std::polar(1.0, w2 * static_cast<double>(start));
        const std::complex<double> step1 = std::polar(1.0, w1);
        const std::complex<double> step2 = std::polar(1.0, w2);
        for (std::size_t n = 0; n < window; ++n) {
            // A 20 ms window holds 4.4 periods of the voice, not a whole number, so the four waves
            // are not independent over it. Plain correlation would mix them, hence the full set of
            // equations in m, with the right-hand side in column 4.
            const double b[4] = {r1.imag(), r1.real(), r2.imag(), r2.real()};
            const double x = sound.samples[start + n];
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) m[i][j] += b[i] * b[j];
                m[i][4] += b[i] * x;
            }
            r1 *= step1;
            r2 *= step2;
        }
        // Gauss-Jordan elimination: each column is cleared in all other rows, so the solution can
        // be read off the diagonal. Swapping in the largest pivot limits rounding errors, and a
        // near-zero pivot is skipped and gives 0 below.
        for (int col = 0; col < 4; ++col) {
            int pivot = col;
            for (int row = col + 1; row < 4; ++row) {
                if (std::abs(m[row][col]) > std::abs(m[pivot][col])) pivot = row;
            }
            std::swap(m[col], m[pivot]);
            if (std::abs(m[col][col]) < 1e-12) continue;
            for (int row = 0; row < 4; ++row) {
                if (row == col) continue;
                const double f = m[row][col] / m[col][col];
                for (int k = col; k < 5; ++k) m[row][k] -= f * m[col][k];
            }
        }
        double c[4];
        for (int i = 0; i < 4; ++i) c[i] = std::abs(m[i][i]) < 1e-12 ? 0 : m[i][4] / m[i][i];
        // The voice: R sin(wt + theta); its second harmonic R/2 sin(2wt + 2 theta).
        const double voice = std::hypot(c[0], c[1]);
        // c[0] is R cos(theta) and c[1] is R sin(theta), so the harmonic's sine and cosine parts
        // are R/2 cos(2 theta) and R/2 sin(2 theta). What is left at the second frequency after
        // taking them away is the tone.
        const double theta = std::atan2(c[1], c[0]);
        const double tone_sin = c[2] - 0.5 * voice * std::cos(2 * theta);
        const double tone_cos = c[3] - 0.5 * voice * std::sin(2 * theta);
        levels.voice.push_back(voice);
        levels.tone.push_back(std::hypot(tone_sin, tone_cos));
    }
    return levels;
}

// Takes its own copy because nth_element reorders the values. The index is rounded down: 100
// values at 0.95 give index 94. An empty list gives 0.
double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    const auto k = static_cast<std::size_t>(share * (values.size() - 1));
    std::nth_element(values.begin(), values.begin() + k, values.end());
    return values[k];
}

struct Run {
    std::size_t first = 0;  // window indices, inclusive
    std::size_t last = 0;
};

// Runs of windows that are on, runs of `bridge` or fewer off windows inside
// them ignored.
std::vector<Run> on_runs(const std::vector<bool>& on, std::size_t bridge) {
    std::vector<Run> runs;
    for (std::size_t i = 0; i < on.size(); ++i) {
        if (!on[i]) continue;
        if (!runs.empty() && i - runs.back().last - 1 <= bridge) {
            runs.back().last = i;
        } else {
            runs.push_back({i, i});
        }
    }
    return runs;
}

// For an even count this is the lower of the two middle values, not their mean.
double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

}  // namespace

// Turns a pointer position back into seconds since the glide's cycle began, the inverse of the
// rows measuring_desktop writes. With a row_ms of 2000 and a step_ms of 10, row 2 and column 50
// give (4000 + 500) / 1000 = 4.5 s. Positions over 3 pixels off a row, or over 2 columns past its
// ends, give nothing, and the frame then counts as unread.
std::optional<double> GlideLayout::seconds_at(double x, double y) const {
    const double row = std::round((y - y0) / row_pitch);
    if (row < 0 || row >= rows || std::abs(y - (y0 + row * row_pitch)) > 3) return std::nullopt;
    const double column = std::round(x - x0);
    if (column < -2 || column > columns + 2) return std::nullopt;
    // A column just outside the row is accepted but counted as the row's end, so the time never
    // strays into a neighbouring row.
    const double clamped = std::clamp(column, 0.0, static_cast<double>(columns));
    return (row * static_cast<double>(row_ms()) + clamped * step_ms) / 1000.0;
}

// Builds the simulated desktop as JSON: a grey page over the full screen, an optional white
// stripe, and one pointer glide per row for at least `seconds`. It must use the same layout that
// read_av_sync is given later, or positions decode to wrong times.
nlohmann::json measuring_desktop(double seconds, bool with_marker, const nlohmann::json& extra,
                                 const GlideLayout& layout) {
    nlohmann::json input = nlohmann::json::array();
    // Rounded down plus one, so the glides cover the end: 5 s with rows of 2000 ms gives 3 rows,
    // starting at 0, 2000 and 4000 ms.
    const std::int64_t rows_needed = static_cast<std::int64_t>(seconds * 1000.0 / layout.row_ms()) + 1;
    for (std::int64_t r = 0; r < rows_needed; ++r) {
        const std::int64_t start = r * layout.row_ms();
        // After the last row the pointer starts again at the top, so positions repeat once per
        // cycle. read_av_sync resolves that from the file times.
        const int y = layout.y0 + static_cast<int>(r % layout.rows) * layout.row_pitch;
        input.push_back({{"at_ms", start},
                         {"glide",
                          {{"to_ms", start + static_cast<std::int64_t>(layout.columns) * layout.step_ms},
                           {"from", {{"x", layout.x0}, {"y", y}}},
                           {"to", {{"x", layout.x0 + layout.columns}, {"y", y}}},
                           {"every_ms", layout.step_ms}}}});
    }
    nlohmann::json windows = nlohmann::json::array();
    const MarkerStripe marker;
    if (with_marker) {
        windows.push_back({{"title", "Sync marker"}, {"app_name", "marker.exe"}, {"process_id", 5100},
                           {"x", marker.x}, {"y", 0}, {"width", marker.width}, {"height", layout.screen_height},
                           {"colour", "#ffffff"}});
    }
    windows.push_back({{"title", "Grey page"}, {"app_name", "notepad.exe"}, {"process_id", 4100}, {"x", 0}, {"y", 0},
                       {"width", layout.screen_width}, {"height", layout.screen_height}, {"colour", "#808080"}});
    nlohmann::json doc = {
        {"monitors",
         {{{"device_name", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0}, {"width", layout.screen_width},
           {"height", layout.screen_height}, {"work_area", {{"x", 0}, {"y", 0}, {"width", layout.screen_width},
                                                          {"height", layout.screen_height}}}, {"primary", true}}}},
        {"windows", windows},
        {"foreground", 0},
        {"cursor", {{"x", layout.x0}, {"y", layout.y0}}},
        {"capture", {{"refresh_hz", 30}}},
        {"input", input}};
    // Replaces whole top-level keys: an `extra` with "capture" drops the refresh rate set above
    // unless it names one too. `extra` has to be a JSON object, or update throws.
    doc.update(extra);
    return doc;
}

// Values fill the placeholders purely by position, so a new figure must be added at the same place
// in the text and in the arguments.
std::string SyncReport::summary() const {
    return fmt::format(
        "video {:.3f}..{:.3f} s (ends {:.3f}), {} frames ({} unread, {} early, {} late, largest error {:.0f} ms, {} cuts); "
        "{} marks, largest |A/V offset| {:.0f} ms; microphone {} {:.3f}..{:.3f} s missing {:.0f} ms in {} gaps; "
        "system {} {:.3f}..{:.3f} s missing {:.0f} ms in {} gaps",
        video_first_s, video_last_s, video_end_s, frames.size(), unread_frames, frames_early, frames_late, largest_frame_error_ms,
        cuts, marks.size(), largest_offset_ms, microphone.present ? "present" : "absent", microphone.first_s,
        microphone.last_s, microphone.missing_ms, microphone.gaps.size(), system.present ? "present" : "absent",
        system.first_s, system.last_s, system.missing_ms, system.gaps.size());
}

// Sound is optional: without an audio stream the audio codec stays null and the sound parts of the
// report keep their defaults. Missing video or no decoded frames is an error, while frames whose
// pointer cannot be read are merely counted.
core::Result<SyncReport> read_av_sync(const std::filesystem::path& file, const SyncOptions& options) {
    try {
        auto input = open_mp4(file);
        if (!input) return core::fail(input.error());
        AVFormatContext* format = input->get();
        const int video_index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const int audio_index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (video_index < 0) return core::fail("no video in " + file.string());
        const AVStream* video_stream = format->streams[video_index];
        if (video_stream->codecpar->width <= 0 || video_stream->codecpar->width > kMaxDimension ||
            video_stream->codecpar->height <= 0 || video_stream->codecpar->height > kMaxDimension) {
            return core::fail("video of an unexpected size");
        }
        auto video = open_decoder(video_stream);
        if (!video) return core::fail(video.error());
        Codec audio;
        if (audio_index >= 0) {
            auto opened = open_decoder(format->streams[audio_index]);
            if (!opened) return core::fail(opened.error());
            audio = std::move(*opened);
        }

        SyncReport report;
        std::vector<PointerSighting> sightings;
        Sound sound;
        bool first_sound = true;
        PacketPtr packet(av_packet_alloc());
        FramePtr frame(av_frame_alloc());
        if (!packet || !frame) return core::fail("out of memory");

        // Takes out every frame the decoder has ready. It runs after each packet, which leaves the
        // decoder able to accept the next one, and once more after the flush. Both streams share
        // the one frame object, so each frame is used up before the next is received.
        auto drain = [&](AVCodecContext* codec, int index) -> core::Status {
            for (;;) {
                const int rc = avcodec_receive_frame(codec, frame.get());
                if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
                if (rc < 0) return core::fail("decode: " + av_text(rc));
                const AVRational tb = format->streams[index]->time_base;
                if (index == video_index) {
                    if (report.frames.size() >= kMaxFrames) return core::fail("more frames than a measuring recording holds");
                    if (frame->width > kMaxDimension || frame->height > kMaxDimension || !planar_8bit_luma(frame->format)) {
                        return core::fail("video frames in an unexpected form");
                    }
                    const std::int64_t pts = frame->best_effort_timestamp;
                    SyncFrame out;
                    out.pts_s = pts == AV_NOPTS_VALUE ? 0 : seconds_of(pts, tb);
                    // Pushed together with the report's frame below, so that sightings[i] always
                    // belongs to report.frames[i].
                    sightings.push_back(find_pointer(*frame, options));
                    out.marker_shown = sightings.back().marker_shown;
                    report.frames.push_back(out);
                } else {
                    if (auto added = append_sound(sound, *frame, tb, first_sound); !added) return added;
                }
                av_frame_unref(frame.get());
            }
        };

        for (;;) {
            const int rc = av_read_frame(format, packet.get());
            if (rc == AVERROR_EOF) break;
            if (rc < 0) return core::fail("read " + file.string() + ": " + av_text(rc));
            AVCodecContext* codec = nullptr;
            if (packet->stream_index == video_index) codec = video->get();
            if (packet->stream_index == audio_index) codec = audio.get();
            // Packets of other streams, such as a second sound track, match neither index and are
            // dropped.
            if (codec != nullptr) {
                const int sent = avcodec_send_packet(codec, packet.get());
                if (sent < 0 && sent != AVERROR(EAGAIN)) {
                    av_packet_unref(packet.get());
                    return core::fail("decode: " + av_text(sent));
                }
                if (auto drained = drain(codec, packet->stream_index); !drained) {
                    av_packet_unref(packet.get());
                    return core::fail(drained.error());
                }
            }
            av_packet_unref(packet.get());
        }
        // A null packet tells the decoder that the input has ended. Frames it held back for
        // reordering only come out now, and without this the last ones would be missing.
        avcodec_send_packet(video->get(), nullptr);
        if (auto drained = drain(video->get(), video_index); !drained) return core::fail(drained.error());
        if (audio) {
            avcodec_send_packet(audio.get(), nullptr);
            if (auto drained = drain(audio.get(), audio_index); !drained) return core::fail(drained.error());
        }
        if (report.frames.empty()) return core::fail("no frames in " + file.string());

        // ---- the picture's capture times, unwrapped over the glide's cycle
        const double cycle_s = options.layout.cycle_ms() / 1000.0;
        std::optional<std::size_t> previous;
        for (std::size_t i = 0; i < report.frames.size(); ++i) {
            auto& f = report.frames[i];
            const auto& seen = sightings[i];
            std::optional<double> raw;
            if (seen.x && seen.y) raw = options.layout.seconds_at(*seen.x, *seen.y);
            // capture_s stays empty for such a frame, and the later steps skip it.
            if (!raw) {
                ++report.unread_frames;
                continue;
            }
            double expected = *raw;
            if (previous) {
                const auto& p = report.frames[*previous];
                // The expected capture time is that of the last readable frame plus the file time
                // passed since, so unread frames in between do no harm. The first readable frame
                // is taken as it is.
                expected = *p.capture_s + (f.pts_s - p.pts_s);
            }
            // Adds the number of whole cycles that brings the reading nearest to the expected
            // time. With a 10 s cycle, a reading of 0.2 s and 10.1 s expected, round(9.9 / 10) = 1
            // gives 10.2 s. The choice is right as long as the two differ by less than half a
            // cycle.
            f.capture_s = *raw + std::round((expected - *raw) / cycle_s) * cycle_s;
            previous = i;
        }
        report.video_first_s = report.frames.front().pts_s;
        report.video_last_s = report.frames.back().pts_s;
        // The picture ends when its last frame's time runs out, as the file
        // states that duration.
        report.video_end_s = report.video_last_s;
        {
            const auto track = static_cast<std::uint32_t>(video_stream->id);
            const auto fragments = read_fragments(file);
            // Searches from the end, as the last fragment may hold no video. If none has a
            // duration, the end stays at the last frame's time.
            for (auto it = fragments.rbegin(); it != fragments.rend(); ++it) {
                const TrackRun* run = it->track(track);
                if (run == nullptr || run->durations.empty()) continue;
                report.video_end_s += seconds_of(run->durations.back(), video_stream->time_base);
                break;
            }
        }

        // ---- frames against their capture times, span by span
        std::vector<std::pair<std::size_t, std::size_t>> spans;  // [first, end) frame indices
        {
            // Without cuts_allowed a single span covers all frames, so a jump in capture time
            // shows up as frame errors instead of a cut.
            std::size_t span_start = 0;
            std::optional<std::size_t> first_read;
            std::optional<std::size_t> last_read;
            for (std::size_t i = 0; i < report.frames.size(); ++i) {
                const auto& f = report.frames[i];
                if (!f.capture_s) continue;
                if (!first_read) first_read = i;
                // The first frame may be the one on screen when the recording
                // began, captured a moment before and shown from zero: the
                // step to the next frame is no cut.
                if (options.cuts_allowed && last_read && *last_read != *first_read) {
                    const auto& p = report.frames[*last_read];
                    // A cut is where capture time advances over 0.25 s more than file time. A file
                    // step of 0.033 s with a capture step of 2.033 s is 2 s too much, and a new
                    // span begins at this frame.
                    if ((*f.capture_s - *p.capture_s) - (f.pts_s - p.pts_s) > 0.25) {
                        spans.emplace_back(span_start, i);
                        span_start = i;
                        ++report.cuts;
                        report.cut_at_s.push_back(f.pts_s);
                    }
                }
                last_read = i;
            }
            spans.emplace_back(span_start, report.frames.size());
        }
        // A frame may be off by one frame interval plus one pointer step, the finest time the
        // picture can show. At 1/30 s and a 10 ms step that is about 43 ms.
        const double allowed_ms = options.frame_interval_s * 1000.0 + options.layout.step_ms;
        for (const auto& [begin, end] : spans) {
            std::vector<double> leads;
            for (std::size_t i = begin; i < end; ++i) {
                if (report.frames[i].capture_s) leads.push_back(*report.frames[i].capture_s - report.frames[i].pts_s);
            }
            if (leads.empty()) continue;
            // Each span has its own constant distance between capture and file time. The median
            // finds it without being pulled by a few stray frames.
            const double reference = median(leads);
            for (std::size_t i = begin; i < end; ++i) {
                auto& f = report.frames[i];
                if (!f.capture_s) continue;
                // Positive means the picture is older than it should be. With a reference of 0.5
                // s, a frame shown at 2.0 s should have been captured at 2.5 s, so one captured at
                // 2.45 s is 50 ms late.
                f.error_ms = (f.pts_s + reference - *f.capture_s) * 1000.0;
                report.largest_frame_error_ms = std::max(report.largest_frame_error_ms, std::abs(f.error_ms));
                if (f.error_ms < -allowed_ms) ++report.frames_early;
                if (f.error_ms > allowed_ms) ++report.frames_late;
            }
        }

        // ---- the sound
        const Levels levels = measure_levels(sound);
        // High percentiles stand for full loudness without letting a short click set the level.
        // The voice sounds about 62% of the time (0.25 of 0.4 s), so its 95th percentile falls
        // within syllables.
        const double voice_ref = percentile(levels.voice, 0.95);
        const double tone_ref = percentile(levels.tone, 0.90);
        // Each source must pass an absolute floor and 8% of the other's level, so that a trace
        // left by fitting the louder one does not count as presence.
        const bool voice_present = voice_ref > std::max(1e-3, 0.08 * tone_ref);
        const bool tone_present = tone_ref > std::max(1e-3, 0.08 * voice_ref);
        auto window_time = [&](std::size_t i) { return levels.first_centre_s + static_cast<double>(i) * kHopS; };

        if (tone_present) {
            std::vector<bool> on(levels.tone.size());
            for (std::size_t i = 0; i < on.size(); ++i) on[i] = levels.tone[i] > 0.35 * tone_ref;
            auto runs = on_runs(on, 2);
            if (!runs.empty()) {
                report.system.present = true;
                report.system.first_s = window_time(runs.front().first);
                report.system.last_s = window_time(runs.back().last);
                for (std::size_t r = 1; r < runs.size(); ++r) {
                    // Counts the off windows between two runs at 5 ms each: a run ending at window
                    // 100 and the next starting at 121 leave 20 windows, or 100 ms. Gaps of up to
                    // two windows were already bridged.
                    const double length_ms = (runs[r].first - runs[r - 1].last - 1) * kHopS * 1000.0;
                    report.system.gaps.push_back({window_time(runs[r - 1].last + 1), length_ms});
                    report.system.missing_ms += length_ms;
                }
            }
        }

        std::vector<double> syllable_starts;  // file times
        if (voice_present) {
            std::vector<bool> on(levels.voice.size());
            for (std::size_t i = 0; i < on.size(); ++i) on[i] = levels.voice[i] > 0.12 * voice_ref;
            auto runs = on_runs(on, 2);
            if (!runs.empty()) {
                report.microphone.present = true;
                report.microphone.first_s = window_time(runs.front().first);
                report.microphone.last_s = window_time(runs.back().last);
                std::vector<double> silences;
                for (std::size_t r = 1; r < runs.size(); ++r) {
                    silences.push_back((runs[r].first - runs[r - 1].last - 1) * kHopS);
                }
                // The voice is silent between syllables anyway, so only silence beyond the usual
                // length is missing sound. The usual length is measured where there are at least
                // three silences, as windows that partly overlap a syllable shorten it. Otherwise
                // the nominal 0.15 s is used.
                const double usual = silences.size() >= 3 ? median(silences)
                                                          : kSyllableCycleS - kSyllableVoicedS;
                for (std::size_t r = 1; r < runs.size(); ++r) {
                    const double silence = silences[r - 1];
                    // With a usual silence of 0.14 s, one of 0.54 s counts as 400 ms missing. The
                    // first 50 ms of excess are tolerated, but once past that the whole excess is
                    // counted.
                    if (silence > usual + 0.05) {
                        const double length_ms = (silence - usual) * 1000.0;
                        report.microphone.gaps.push_back({window_time(runs[r - 1].last + 1), length_ms});
                        report.microphone.missing_ms += length_ms;
                    }
                }
                // A whole syllable sounds as long as the others; one cut short
                // or joined with part of another (at a cut) is no mark.
                std::vector<double> lengths;
                for (const auto& run : runs) lengths.push_back((run.last - run.first + 1) * kHopS);
                const double usual_length = runs.size() >= 3 ? median(lengths) : kSyllableVoicedS;
                for (const auto& run : runs) {
                    const double length = (run.last - run.first + 1) * kHopS;
                    if (std::abs(length - usual_length) > 0.025) continue;
                    const double run_first = window_time(run.first);
                    const double run_last = window_time(run.last);
                    // The file time at a cut joins two separate moments, so a syllable within 50
                    // ms of one cannot be tied to a single picture time.
                    if (std::any_of(report.cut_at_s.begin(), report.cut_at_s.end(), [&](double cut) {
                            return cut > run_first - 0.05 && cut < run_last + 0.05;
                        })) {
                        continue;
                    }
                    // A whole syllable: its envelope is symmetric, so its
                    // weighted middle is half a syllable after its start.
                    const std::size_t from = run.first >= 4 ? run.first - 4 : 0;
                    const std::size_t to = std::min(levels.voice.size() - 1, run.last + 4);
                    double weight = 0, moment = 0;
                    for (std::size_t i = from; i <= to; ++i) {
                        weight += levels.voice[i];
                        moment += levels.voice[i] * window_time(i);
                    }
                    // The level-weighted mean time is the syllable's middle, finer than the 5 ms
                    // hop. A middle at 10.325 s gives a start at 10.200 s.
                    if (weight > 0) syllable_starts.push_back(moment / weight - kSyllableVoicedS / 2);
                }
            }
        }

        // ---- A/V offset at each syllable
        std::vector<std::size_t> readable;
        for (std::size_t i = 0; i < report.frames.size(); ++i) {
            if (report.frames[i].capture_s) readable.push_back(i);
        }
        // Carries the shown frame's capture time forward by the time since it appeared: a frame
        // shown at 2.0 s and captured at 2.4 s gives 2.42 s at t = 2.02. Before the first readable
        // frame it counts back from that one. The search needs file times in ascending order.
        auto picture_time_at = [&](double t) {
            // The frame on show at `t`: the last one presented at or before it.
            auto it = std::upper_bound(readable.begin(), readable.end(), t, [&](double value, std::size_t index) {
                return value < report.frames[index].pts_s;
            });
            const auto& f = report.frames[it == readable.begin() ? readable.front() : *std::prev(it)];
            return *f.capture_s + (t - f.pts_s);
        };
        if (!readable.empty() && !syllable_starts.empty()) {
            std::vector<double> raw;
            double index = 0;
            for (double start : syllable_starts) {
                double value = picture_time_at(start) - kSyllableCycleS * index;
                if (!raw.empty()) {
                    // The next syllable is the one that keeps the offset nearest.
                    const double steps = std::round((value - raw.back()) / kSyllableCycleS);
                    index += steps;
                    value -= steps * kSyllableCycleS;
                }
                raw.push_back(value);
            }
            const std::vector<double> first(raw.begin(), raw.begin() + std::min<std::size_t>(5, raw.size()));
            // The first five marks define zero, so the report shows how the offset moves during
            // the recording, not a constant delay present from the start. The median keeps one bad
            // early mark from shifting all others.
            const double baseline = median(first);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // Positive means the picture shows a later moment, relative to the sound, than it
                // did at the start.
                const double offset_ms = (raw[i] - baseline) * 1000.0;
                report.marks.push_back({syllable_starts[i], offset_ms});
                report.largest_offset_ms = std::max(report.largest_offset_ms, std::abs(offset_ms));
            }
        }
        return report;
    } catch (const std::exception& e) {
        // Exceptions from anywhere above, such as a failed allocation, become a failed result, so
        // callers have one kind of error to handle.
        return core::fail(std::string("measure A/V sync: ") + e.what());
    }
}

}  // namespace zolmi::test
