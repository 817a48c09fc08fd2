#include "recording/encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "media_probe.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::recording {
namespace {

using test::make_audio_frame;
using test::make_bgra_frame;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

std::unique_ptr<Mp4Encoder> open_small(const std::filesystem::path& path, std::uint32_t fps = 30) {
    auto opened = open_mp4_encoder(path, EncoderSettings{1000000, kWidth, kHeight, fps});
    if (!opened) ADD_FAILURE() << opened.error().chain();
    return opened ? std::move(*opened) : nullptr;
}

void send_video(Mp4Encoder& encoder, int index, std::int64_t pts_us) {
    FramePtr bgra = make_bgra_frame(kWidth, kHeight, index, pts_us);
    auto converted = encoder.convert_frame(*bgra);
    ASSERT_TRUE(converted) << converted.error().chain();
    auto sent = encoder.send_video_frame(**converted);
    ASSERT_TRUE(sent) << sent.error().chain();
}

// A 440 Hz stereo tone frame at 48 kHz.
FramePtr tone_frame(std::int64_t pts, int samples) {
    FramePtr frame = make_audio_frame(pts, samples, 0, 0);
    for (int c = 0; c < 2; ++c) {
        float* plane = reinterpret_cast<float*>(frame->extended_data[c]);
        for (int i = 0; i < samples; ++i) {
            plane[i] = 0.3f * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(pts + i) / 48000.0);
        }
    }
    return frame;
}

std::vector<float> queued(const Mp4Encoder& encoder, std::size_t channel) {
    const auto& queue = encoder.audio_queue(channel);
    return {queue.begin(), queue.end()};
}

TEST(Mp4Encoder, WritesFragmentedH264AndAacReadableWhileGrowing) {
    zolmi::test::TempDir dir;
    const auto path = dir / "recording.mp4";
    auto encoder = open_small(path);
    ASSERT_TRUE(encoder);
    encoder->set_silent_prefill(true);

    constexpr int kFrames = 60;  // 2 s at 30 fps
    for (int i = 0; i < kFrames; ++i) {
        const std::int64_t pts_us = static_cast<std::int64_t>(i) * 1000000 / 30;
        ASSERT_TRUE(encoder->push_audio_frame(tone_frame(i * 1600, 1600)));
        send_video(*encoder, i, pts_us);
        if (i == 45) {
            // A copy taken while the recording runs must already open.
            std::filesystem::copy_file(path, dir / "cut.mp4");
        }
    }
    ASSERT_TRUE(encoder->finish());
    EXPECT_TRUE(encoder->finish()) << "a second finish succeeds at once";
    encoder.reset();

    const auto probed = test::probe(path);
    ASSERT_TRUE(probed.is_object());
    const auto video = test::stream_of(probed, "video");
    const auto audio = test::stream_of(probed, "audio");
    ASSERT_TRUE(video.is_object());
    ASSERT_TRUE(audio.is_object());
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], kWidth);
    EXPECT_EQ(video["height"], kHeight);
    EXPECT_EQ(video["nb_read_frames"], std::to_string(kFrames));
    EXPECT_EQ(audio["codec_name"], "aac");
    EXPECT_EQ(audio["sample_rate"], "48000");
    EXPECT_EQ(audio["channels"], 2);
    EXPECT_NEAR(std::stod(video["duration"].get<std::string>()), 2.0, 0.05);
    EXPECT_NEAR(std::stod(audio["duration"].get<std::string>()), 2.0, 0.05);

    const auto boxes = test::top_level_boxes(path);
    ASSERT_GE(boxes.size(), 6u);
    EXPECT_EQ(boxes[0], "ftyp");
    EXPECT_EQ(boxes[1], "moov");
    for (std::size_t i = 2; i < boxes.size(); i += 2) {
        EXPECT_EQ(boxes[i], "moof") << "box " << i;
        ASSERT_LT(i + 1, boxes.size());
        EXPECT_EQ(boxes[i + 1], "mdat") << "box " << i + 1;
    }

    const auto cut = test::probe(dir / "cut.mp4");
    ASSERT_TRUE(cut.is_object()) << "the copy cut mid-recording does not open";
    const auto cut_video = test::stream_of(cut, "video");
    ASSERT_TRUE(cut_video.is_object());
    EXPECT_EQ(cut_video["codec_name"], "h264");
    EXPECT_GT(std::stoi(cut_video["nb_read_frames"].get<std::string>()), 0);
    const auto cut_boxes = test::top_level_boxes(dir / "cut.mp4");
    ASSERT_GE(cut_boxes.size(), 4u);
    EXPECT_EQ(cut_boxes[2], "moof");
}

// Five seconds of noise at 30 fps (nothing to compress, so the rate control
// decides the size), read back packet by packet.
TEST(Mp4Encoder, KeyFramesEverySecondTheTargetBitRateAndAFragmentPerKeyFrame) {
    zolmi::test::TempDir dir;
    const auto path = dir / "cadence.mp4";
    constexpr std::uint64_t kBitRate = 500000;
    auto opened = open_mp4_encoder(path, EncoderSettings{kBitRate, kWidth, kHeight, 30});
    ASSERT_TRUE(opened) << opened.error().chain();
    auto& encoder = **opened;
    encoder.set_silent_prefill(true);
    std::uint32_t noise = 12345;
    constexpr int kFrames = 150;
    for (int i = 0; i < kFrames; ++i) {
        FramePtr bgra = make_bgra_frame(kWidth, kHeight, i, static_cast<std::int64_t>(i) * 1000000 / 30);
        for (int y = 0; y < kHeight; ++y) {
            std::uint8_t* row = bgra->data[0] + static_cast<std::ptrdiff_t>(y) * bgra->linesize[0];
            for (int x = 0; x < kWidth * 4; ++x) {
                noise = noise * 1664525u + 1013904223u;
                row[x] = static_cast<std::uint8_t>(noise >> 24);
            }
        }
        auto converted = encoder.convert_frame(*bgra);
        ASSERT_TRUE(converted) << converted.error().chain();
        ASSERT_TRUE(encoder.send_video_frame(**converted));
    }
    ASSERT_TRUE(encoder.finish());
    opened->reset();

    const auto packets = test::run_program({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                            "packet=pts_time,size,flags", "-of", "json", path.string()});
    ASSERT_EQ(packets.exit_code, 0);
    const auto listed = nlohmann::json::parse(packets.output)["packets"];
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(kFrames));
    std::vector<int> key_frames;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (listed[i]["flags"].get<std::string>().find('K') != std::string::npos) key_frames.push_back(static_cast<int>(i));
        bytes += std::stoull(listed[i]["size"].get<std::string>());
    }
    // A key frame every second.
    EXPECT_EQ(key_frames, (std::vector<int>{0, 30, 60, 90, 120}));
    const double bits_per_second = static_cast<double>(bytes) * 8.0 / 5.0;
    EXPECT_GT(bits_per_second, 0.6 * kBitRate);
    EXPECT_LT(bits_per_second, 1.6 * kBitRate);  // the maximum rate is 1.5 x the target

    // A fragment at each key frame, and only there: every second.
    const auto boxes = test::top_level_boxes(path);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), std::string("moof")), 5);
}

TEST(Mp4Encoder, DropWithoutFinishStillFlushesMedia) {
    zolmi::test::TempDir dir;
    const auto path = dir / "dropped.mp4";
    {
        auto encoder = open_small(path);
        ASSERT_TRUE(encoder);
        for (int i = 0; i < 10; ++i) send_video(*encoder, i, static_cast<std::int64_t>(i) * 33333);
    }
    const auto video = test::stream_of(test::probe(path), "video");
    ASSERT_TRUE(video.is_object());
    EXPECT_EQ(video["nb_read_frames"], "10");
}

// What a crash, or the uploader reading the growing file, finds on disk while
// the recording runs: the first second of video once the recording is about
// a second and a half in, then one more second each second, whether the
// sound keeps up, comes a second late or never comes (the silent prefill only
// reaches two seconds behind the video).
TEST(Mp4Encoder, EveryFinishedSecondOfVideoIsOnDiskSoonAfter) {
    struct Case {
        const char* name;
        std::optional<int> sound_lag_frames;  // none: no sound at all
    };
    const Case cases[] = {{"sound in step", 0}, {"sound a second late", 30}, {"no sound", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zolmi::test::TempDir dir;
        const auto path = dir / "growing.mp4";
        auto encoder = open_small(path);
        ASSERT_TRUE(encoder);
        encoder->set_silent_prefill(true);
        // Copies of the file at 1.5 s and 2.5 s of video, and the video frames
        // each must already hold.
        const std::pair<int, int> checkpoints[] = {{45, 30}, {75, 60}};
        for (int i = 0; i <= 75; ++i) {
            if (c.sound_lag_frames && i >= *c.sound_lag_frames) {
                const int sound = i - *c.sound_lag_frames;
                ASSERT_TRUE(encoder->push_audio_frame(tone_frame(sound * 1600, 1600)));
            }
            send_video(*encoder, i, static_cast<std::int64_t>(i) * 1000000 / 30);
            for (const auto& [frame, _] : checkpoints) {
                if (frame == i) std::filesystem::copy_file(path, dir / fmt::format("at-{}.mp4", i));
            }
        }
        for (const auto& [frame, least] : checkpoints) {
            SCOPED_TRACE(fmt::format("copy after frame {}", frame));
            const auto copy = dir / fmt::format("at-{}.mp4", frame);
            const auto boxes = test::top_level_boxes(copy);
            EXPECT_GE(std::count(boxes.begin(), boxes.end(), std::string("moof")), 1);
            const auto video = test::stream_of(test::probe(copy), "video");
            const bool counted = video.is_object() && video["nb_read_frames"].is_string();
            EXPECT_GE(counted ? std::stoi(video["nb_read_frames"].get<std::string>()) : 0, least);
        }
        ASSERT_TRUE(encoder->finish());
        encoder.reset();
        const auto video = test::stream_of(test::probe(path), "video");
        ASSERT_TRUE(video.is_object());
        EXPECT_EQ(video["nb_read_frames"], "76");
    }
}

// Test pictures for the colour checks: the colour of every pixel.
struct Rgb {
    int r, g, b;
};
struct Picture {
    const char* name;
    Rgb (*colour)(int x, int y, int width, int height);
};
const Picture kPictures[] = {
    {"black", [](int, int, int, int) { return Rgb{0, 0, 0}; }},
    {"white", [](int, int, int, int) { return Rgb{255, 255, 255}; }},
    {"red", [](int, int, int, int) { return Rgb{255, 0, 0}; }},
    {"green", [](int, int, int, int) { return Rgb{0, 255, 0}; }},
    {"blue", [](int, int, int, int) { return Rgb{0, 0, 255}; }},
    {"orange", [](int, int, int, int) { return Rgb{200, 120, 40}; }},
    {"gradient",
     [](int x, int y, int w, int h) {
         return Rgb{255 - x * 255 / std::max(w - 1, 1), y * 255 / std::max(h - 1, 1), x * 255 / std::max(w - 1, 1)};
     }},
    // Hard edges every three columns, so chroma pairs straddle them: each pair
    // must be the mean of its own pixels, and no pixel may take its neighbour's.
    {"bars", [](int x, int, int, int) { return (x / 3) % 2 ? Rgb{220, 30, 240} : Rgb{20, 200, 10}; }},
};

FramePtr picture_frame(const Picture& picture, int width, int height, std::int64_t pts_us) {
    FramePtr frame = make_bgra_frame(width, height, 0, pts_us);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
        for (int x = 0; x < width; ++x) {
            const Rgb c = picture.colour(x, y, width, height);
            row[x * 4] = static_cast<std::uint8_t>(c.b);
            row[x * 4 + 1] = static_cast<std::uint8_t>(c.g);
            row[x * 4 + 2] = static_cast<std::uint8_t>(c.r);
            row[x * 4 + 3] = 255;
        }
    }
    return frame;
}

// BT.601 in limited range, exact.
double luma_of(Rgb c) { return 16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255; }
double cb_of(Rgb c) { return 128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255; }
double cr_of(Rgb c) { return 128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255; }

// The largest distance of the planes from the exact colours: every luma
// sample from its own pixel, every chroma sample from the mean of the pixels
// of its 2 x 2 block (fewer at an odd edge).
struct PlaneErrors {
    double luma = 0;
    double chroma = 0;
};
PlaneErrors colour_errors(const Picture& picture, int width, int height, const std::uint8_t* luma, int luma_stride,
                          const std::uint8_t* cb, const std::uint8_t* cr, int chroma_stride, int chroma_step) {
    PlaneErrors errors;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double expected = luma_of(picture.colour(x, y, width, height));
            errors.luma = std::max(errors.luma, std::abs(luma[y * luma_stride + x] - expected));
        }
    }
    for (int y = 0; y < (height + 1) / 2; ++y) {
        for (int x = 0; x < (width + 1) / 2; ++x) {
            double sum_cb = 0;
            double sum_cr = 0;
            int pixels = 0;
            for (int py = 2 * y; py < std::min(2 * y + 2, height); ++py) {
                for (int px = 2 * x; px < std::min(2 * x + 2, width); ++px) {
                    const Rgb c = picture.colour(px, py, width, height);
                    sum_cb += cb_of(c);
                    sum_cr += cr_of(c);
                    ++pixels;
                }
            }
            const std::size_t at = static_cast<std::size_t>(y * chroma_stride + x * chroma_step);
            errors.chroma = std::max({errors.chroma, std::abs(cb[at] - sum_cb / pixels), std::abs(cr[at] - sum_cr / pixels)});
        }
    }
    return errors;
}

FramePtr nv12_frame(int width, int height) {
    FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_NV12;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 32) < 0) throw std::runtime_error("frame buffer");
    return frame;
}

// Every pixel gets its BT.601 limited-range colour, within rounding, at any
// size (odd ones too, tiny and wide), from frames that own their pixels and
// from borrowed rows with padding alike; frames that do not match are refused
// without being read.
TEST(Mp4Encoder, ConversionGivesEveryPixelItsBt601Colour) {
    struct Size {
        int width;
        int height;
    };
    const Size sizes[] = {{1, 1}, {2, 2}, {4, 6}, {65, 37}, {66, 38}, {322, 242}, {1920, 4}};
    for (const Size size : sizes) {
        for (const Picture& picture : kPictures) {
            SCOPED_TRACE(fmt::format("{} {}x{}", picture.name, size.width, size.height));
            FramePtr source = picture_frame(picture, size.width, size.height, 0);
            // The same pixels in rows the frame does not own, padded.
            const int padded_stride = size.width * 4 + 20;
            std::vector<std::uint8_t> borrowed_pixels(static_cast<std::size_t>(padded_stride) * size.height, 0xEE);
            for (int y = 0; y < size.height; ++y) {
                std::memcpy(&borrowed_pixels[static_cast<std::size_t>(y) * padded_stride],
                            source->data[0] + static_cast<std::ptrdiff_t>(y) * source->linesize[0],
                            static_cast<std::size_t>(size.width) * 4);
            }
            FramePtr borrowed(av_frame_alloc());
            borrowed->format = AV_PIX_FMT_BGRA;
            borrowed->width = size.width;
            borrowed->height = size.height;
            borrowed->data[0] = borrowed_pixels.data();
            borrowed->linesize[0] = padded_stride;

            FramePtr owned_nv12 = nv12_frame(size.width, size.height);
            FramePtr borrowed_nv12 = nv12_frame(size.width, size.height);
            ASSERT_EQ(convert_bgra_to_nv12(*source, *owned_nv12), 0);
            ASSERT_EQ(convert_bgra_to_nv12(*borrowed, *borrowed_nv12), 0);
            for (const AVFrame* converted : {owned_nv12.get(), borrowed_nv12.get()}) {
                const PlaneErrors errors =
                    colour_errors(picture, size.width, size.height, converted->data[0], converted->linesize[0],
                                  converted->data[1], converted->data[1] + 1, converted->linesize[1], 2);
                EXPECT_LE(errors.luma, 1.0) << (converted == owned_nv12.get() ? "owned" : "borrowed");
                EXPECT_LE(errors.chroma, 2.0) << (converted == owned_nv12.get() ? "owned" : "borrowed");
            }
            EXPECT_EQ(borrowed_pixels[static_cast<std::size_t>(size.width) * 4], 0xEE) << "the source stays untouched";
        }
    }

    // Frames that do not match the conversion fail it instead of being read
    // past their end.
    FramePtr source = picture_frame(kPictures[0], 34, 10, 0);
    FramePtr other_size = make_bgra_frame(36, 12, 0, 0);
    FramePtr short_rows = picture_frame(kPictures[0], 34, 10, 0);
    short_rows->linesize[0] = 34 * 4 - 4;
    FramePtr short_buffer = picture_frame(kPictures[0], 34, 10, 0);
    short_buffer->height = 40;  // says more rows than its buffer holds
    FramePtr not_bgra = nv12_frame(34, 10);
    FramePtr target = nv12_frame(34, 10);
    FramePtr taller_target = nv12_frame(34, 40);
    EXPECT_EQ(convert_bgra_to_nv12(*other_size, *target), AVERROR(EINVAL));
    EXPECT_EQ(convert_bgra_to_nv12(*short_rows, *target), AVERROR(EINVAL));
    EXPECT_EQ(convert_bgra_to_nv12(*short_buffer, *taller_target), AVERROR(EINVAL));
    EXPECT_EQ(convert_bgra_to_nv12(*not_bgra, *target), AVERROR(EINVAL));
    EXPECT_EQ(convert_bgra_to_nv12(*source, *source), AVERROR(EINVAL));
    EXPECT_EQ(convert_bgra_to_nv12(*source, *target), 0);
}

// What a viewer sees: frames of known colours go through the encoder's own
// path (conversion, H.264, MP4), FFmpeg decodes the file, and every frame
// keeps its colours within what the compression may change. The encoder
// takes even sizes only; 66 x 38 has an odd number of chroma columns and
// partial macroblocks.
TEST(Mp4Encoder, DecodedRecordingKeepsTheColoursOfItsFrames) {
    struct Size {
        std::uint32_t width;
        std::uint32_t height;
    };
    for (const Size size : {Size{66, 38}, Size{2, 2}, Size{320, 240}}) {
        SCOPED_TRACE(fmt::format("{}x{}", size.width, size.height));
        const int w = static_cast<int>(size.width);
        const int h = static_cast<int>(size.height);
        zolmi::test::TempDir dir;
        const auto path = dir / "colours.mp4";
        // A rate far above what such small frames need, so the compression
        // stays close to lossless and the colours show through.
        auto opened = open_mp4_encoder(path, EncoderSettings{8000000, size.width, size.height, 30});
        ASSERT_TRUE(opened) << opened.error().chain();
        Mp4Encoder& encoder = **opened;
        std::int64_t index = 0;
        for (const Picture& picture : kPictures) {
            ASSERT_TRUE(encoder.send_bgra_frame(picture_frame(picture, w, h, index * 33333))) << picture.name;
            ++index;
        }
        ASSERT_TRUE(encoder.finish());
        opened->reset();

        const auto decoded = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-f",
                                                "rawvideo", "-pix_fmt", "yuv420p", "-"});
        ASSERT_EQ(decoded.exit_code, 0);
        const int chroma_w = (w + 1) / 2;
        const int chroma_h = (h + 1) / 2;
        const std::size_t frame_bytes = static_cast<std::size_t>(w * h + 2 * chroma_w * chroma_h);
        ASSERT_EQ(decoded.output.size(), frame_bytes * std::size(kPictures));
        for (std::size_t i = 0; i < std::size(kPictures); ++i) {
            SCOPED_TRACE(kPictures[i].name);
            const auto* luma = reinterpret_cast<const std::uint8_t*>(decoded.output.data()) + i * frame_bytes;
            const std::uint8_t* cb = luma + w * h;
            const std::uint8_t* cr = cb + chroma_w * chroma_h;
            const PlaneErrors errors = colour_errors(kPictures[i], w, h, luma, w, cb, cr, chroma_w, 1);
            EXPECT_LE(errors.luma, 3.0);
            EXPECT_LE(errors.chroma, 4.0);
        }
    }
}

// A flat grey BGRA frame; its brightness tells the frames apart after decoding.
FramePtr grey_frame(int level, std::int64_t pts_us) {
    FramePtr frame = make_bgra_frame(kWidth, kHeight, 0, pts_us);
    for (int y = 0; y < kHeight; ++y) {
        std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
        for (int x = 0; x < kWidth; ++x) std::memset(row + x * 4, level, 3);
    }
    return frame;
}

// Frames converted on the conversion thread, frames sent ready and refused
// frames interleave: the file holds every accepted frame once, in the order
// sent, each with its own picture and time stamp, and a refused frame fails
// its own call with the conversion's text.
TEST(Mp4Encoder, OverlappedConversionKeepsFrameOrderTimeStampsAndErrors) {
    zolmi::test::TempDir dir;
    const auto path = dir / "overlapped.mp4";
    auto encoder = open_small(path);
    ASSERT_TRUE(encoder);
    constexpr int kFrames = 24;
    std::vector<std::int64_t> sent_pts;
    for (int i = 0; i < kFrames; ++i) {
        // Uneven steps, so a time stamp that moved to another frame shows.
        const std::int64_t pts = static_cast<std::int64_t>(i) * 33333 + (i % 3) * 5000;
        sent_pts.push_back(pts);
        FramePtr frame = grey_frame(20 + i * 9, pts);
        if (i % 5 == 1) {
            // Converted by the caller and sent ready, behind the one on the thread.
            auto converted = encoder->convert_frame(*frame);
            ASSERT_TRUE(converted) << converted.error().chain();
            ASSERT_TRUE(encoder->send_video_frame(**converted)) << i;
        } else {
            ASSERT_TRUE(encoder->send_bgra_frame(std::move(frame))) << i;
        }
        if (i == 10) {
            auto refused = encoder->send_bgra_frame(make_bgra_frame(kWidth / 2, kHeight, i, pts + 1000));
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().to_string(), "video sws_scale: Invalid argument");
        }
    }
    ASSERT_TRUE(encoder->finish());
    EXPECT_EQ(encoder->last_video_pts(), sent_pts.back());
    encoder.reset();

    const auto frames = test::run_program({"ffprobe", "-v", "error", "-f", "lavfi", "-i",
                                           "movie=" + path.string() + ",signalstats", "-show_entries",
                                           "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "json"});
    ASSERT_EQ(frames.exit_code, 0);
    const auto listed = nlohmann::json::parse(frames.output)["frames"];
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(kFrames));
    double previous_luma = -1;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(fmt::format("frame {}", i));
        const double pts_us = std::stod(listed[i]["pts_time"].get<std::string>()) * 1e6;
        EXPECT_NEAR(pts_us, static_cast<double>(sent_pts[i]), 1.0);
        const double luma = std::stod(listed[i]["tags"]["lavfi.signalstats.YAVG"].get<std::string>());
        EXPECT_GT(luma, previous_luma + 3);  // each frame brighter than the one before
        previous_luma = luma;
    }
}

// A frame left on the conversion thread while the sound goes on (the source
// stalled or ended after it) still reaches the file at its own time, ahead of
// the sound: the muxer takes its time line's zero from the first packet it
// writes, and a frame written behind later sound landed before that zero.
TEST(Mp4Encoder, AFrameOnTheConversionThreadIsNotPassedBySound) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> frames_us;  // each sent with send_bgra_frame before the sound at its time
        std::int64_t sound_from;              // in samples
    };
    const Case cases[] = {
        {"one frame, then only sound", {0}, 8400},
        {"a frame after a second of sound alone", {0, 1000000}, 8400},
        {"sound from the frame's instant", {0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zolmi::test::TempDir dir;
        const auto path = dir / "stalled.mp4";
        auto encoder = open_small(path);
        ASSERT_TRUE(encoder);
        constexpr std::int64_t kChunk = 480;  // 10 ms
        constexpr std::int64_t kEnd = 2 * 48000;
        std::size_t next_frame = 0;
        for (std::int64_t at = c.sound_from; at < kEnd; at += kChunk) {
            while (next_frame < c.frames_us.size() && c.frames_us[next_frame] * 48000 / 1000000 <= at) {
                const std::int64_t pts = c.frames_us[next_frame];
                ASSERT_TRUE(encoder->send_bgra_frame(grey_frame(60 + 40 * static_cast<int>(next_frame), pts)));
                ++next_frame;
            }
            ASSERT_TRUE(encoder->push_audio_frame(tone_frame(at, kChunk)));
        }
        ASSERT_TRUE(encoder->finish());
        encoder.reset();

        const auto packets = test::run_program({"ffprobe", "-v", "error", "-show_entries",
                                                "packet=codec_type,pts_time", "-of", "json", path.string()});
        ASSERT_EQ(packets.exit_code, 0);
        const auto listed = nlohmann::json::parse(packets.output);
        std::vector<double> video;
        std::optional<double> first_audio;
        for (const auto& packet : listed["packets"]) {
            const double pts = std::stod(packet["pts_time"].get<std::string>());
            if (packet["codec_type"] == "video") {
                video.push_back(pts);
            } else if (!first_audio || pts < *first_audio) {
                first_audio = pts;
            }
        }
        ASSERT_TRUE(first_audio);
        EXPECT_GE(*first_audio, 0.0);
        // Each frame at its own time from the file's start.
        ASSERT_EQ(video.size(), c.frames_us.size());
        for (std::size_t i = 0; i < video.size(); ++i) {
            EXPECT_NEAR(video[i], static_cast<double>(c.frames_us[i]) / 1e6, 1e-6) << i;
        }
    }
}

TEST(Mp4Encoder, AudioTimeLineFillsGapsAndTrimsOverlaps) {
    zolmi::test::TempDir dir;
    auto encoder = open_small(dir / "audio.mp4");
    ASSERT_TRUE(encoder);
    ASSERT_EQ(encoder->audio_frame_size(), 1024);

    // The first frame starts the track where it is, without silence before it.
    ASSERT_TRUE(encoder->push_audio_frame(make_audio_frame(96000, 100, 1.0f, -1.0f)));
    EXPECT_EQ(encoder->audio_queue_start_pts(), 96000);
    EXPECT_EQ(encoder->audio_queue_end_pts(), 96100);

    // 480 samples late: exactly 480 zeros come first.
    ASSERT_TRUE(encoder->push_audio_frame(make_audio_frame(96580, 100, 0.5f, -0.5f)));
    EXPECT_EQ(encoder->audio_queue_end_pts(), 96680);
    std::vector<float> expected_left(100, 1.0f);
    expected_left.insert(expected_left.end(), 480, 0.0f);
    expected_left.insert(expected_left.end(), 100, 0.5f);
    EXPECT_EQ(queued(*encoder, 0), expected_left);
    EXPECT_EQ(queued(*encoder, 1).size(), expected_left.size());
    EXPECT_EQ(queued(*encoder, 1)[0], -1.0f);

    // Overlapping by 480 samples: the first 480 are lost.
    ASSERT_TRUE(encoder->push_audio_frame(make_audio_frame(96680 - 480, 600, 0.25f, 0.25f)));
    EXPECT_EQ(encoder->audio_queue_end_pts(), 96800);
    EXPECT_EQ(queued(*encoder, 0).size(), 800u);
    EXPECT_EQ(queued(*encoder, 0).back(), 0.25f);
    EXPECT_EQ(queued(*encoder, 0)[679], 0.5f);

    // Overlapping by its whole length or more: dropped.
    ASSERT_TRUE(encoder->push_audio_frame(make_audio_frame(96700, 100, 0.75f, 0.75f)));
    ASSERT_TRUE(encoder->push_audio_frame(make_audio_frame(0, 100, 0.75f, 0.75f)));
    EXPECT_EQ(encoder->audio_queue_end_pts(), 96800);
    EXPECT_EQ(queued(*encoder, 0).size(), 800u);

    // No samples: accepted, only complete frames are encoded.
    ASSERT_TRUE(encoder->push_audio_frame(make_audio_frame(5, 0, 0, 0)));
    EXPECT_EQ(queued(*encoder, 0).size(), 800u);

    // Crossing a frame size encodes one AAC frame and keeps the rest.
    ASSERT_TRUE(encoder->push_audio_frame(make_audio_frame(96800, 300, 0.1f, 0.1f)));
    EXPECT_EQ(queued(*encoder, 0).size(), 1100u - 1024u);
    EXPECT_EQ(encoder->audio_queue_start_pts(), 96000 + 1024);
    EXPECT_EQ(encoder->audio_queue_end_pts(), 97100);
}

TEST(Mp4Encoder, RefusesFramesOfTheWrongShapeAndKeepsTheQueue) {
    zolmi::test::TempDir dir;
    auto encoder = open_small(dir / "refused.mp4");
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(encoder->push_audio_frame(make_audio_frame(0, 10, 1.0f, 1.0f)));

    FramePtr unstamped = make_audio_frame(10, 10, 0, 0);
    unstamped->pts = AV_NOPTS_VALUE;
    struct Case {
        FramePtr frame;
        std::string error;
    };
    Case cases[] = {
        {make_audio_frame(10, 10, 0, 0, AV_SAMPLE_FMT_FLTP, 44100),
         "audio frame sample rate mismatch: got 44100, expected 48000"},
        {make_audio_frame(10, 10, 0, 0, AV_SAMPLE_FMT_FLTP, 48000, 1),
         "audio frame channel layout mismatch: layout=mono channels=1 planes=1"},
        {make_audio_frame(10, 10, 0, 0, AV_SAMPLE_FMT_FLT), "audio frame format mismatch: got flt, expected fltp"},
        {std::move(unstamped), "audio frame missing pts"},
        // (the smallest value itself is FFmpeg's "no time stamp")
        {make_audio_frame(std::numeric_limits<std::int64_t>::min() + 1, 10, 0, 0),
         "audio pts overlap is too large: pts=-9223372036854775807 expected=10"},
    };
    for (Case& c : cases) {
        auto pushed = encoder->push_audio_frame(std::move(c.frame));
        ASSERT_FALSE(pushed) << c.error;
        EXPECT_EQ(pushed.error().to_string(), c.error);
        EXPECT_EQ(queued(*encoder, 0).size(), 10u) << c.error;
        EXPECT_EQ(encoder->audio_queue_end_pts(), 10);
    }

    // A track that starts below zero cannot jump to the far end of the range.
    auto negative = open_small(dir / "negative.mp4");
    ASSERT_TRUE(negative->push_audio_frame(make_audio_frame(-20, 10, 0, 0)));
    auto gap = negative->push_audio_frame(make_audio_frame(std::numeric_limits<std::int64_t>::max(), 10, 0, 0));
    ASSERT_FALSE(gap);
    EXPECT_EQ(gap.error().to_string(), "audio pts gap is too large: pts=9223372036854775807 expected=-10");
}

TEST(Mp4Encoder, SilentPrefillKeepsAudioWithinTwoSecondsOfVideo) {
    zolmi::test::TempDir dir;
    auto encoder = open_small(dir / "prefill.mp4");
    ASSERT_TRUE(encoder);

    // Off: video moves on, audio does not follow.
    {
        auto off = open_small(dir / "off.mp4");
        ASSERT_TRUE(off);
        send_video(*off, 0, 5000000);
        EXPECT_FALSE(off->audio_queue_end_pts());
    }

    encoder->set_silent_prefill(true);
    send_video(*encoder, 0, 0);
    send_video(*encoder, 1, 5000000);
    EXPECT_FALSE(encoder->audio_queue_end_pts()) << "5 s is less than the 6 s allowed lag";
    send_video(*encoder, 2, 9000000);
    EXPECT_EQ(encoder->audio_queue_end_pts(), 3 * 48000);
    // Complete AAC frames went to the encoder; only the remainder is queued.
    EXPECT_EQ(queued(*encoder, 0).size(), static_cast<std::size_t>(3 * 48000 % 1024));
    EXPECT_EQ(encoder->last_video_pts(), 9000000);

    // Sound that arrives later for that period is trimmed as overlap.
    ASSERT_TRUE(encoder->push_audio_frame(make_audio_frame(3 * 48000 - 100, 200, 1.0f, 1.0f)));
    EXPECT_EQ(encoder->audio_queue_end_pts(), 3 * 48000 + 100);

    // At the end the audio covers the last video frame.
    ASSERT_TRUE(encoder->finish());
    const auto audio = test::stream_of(test::probe(dir / "prefill.mp4"), "audio");
    ASSERT_TRUE(audio.is_object());
    EXPECT_NEAR(std::stod(audio["duration"].get<std::string>()), 9.0 + 1.0 / 30, 0.03);
}

TEST(Mp4Encoder, FinishEncodesTheRemainderAsOneShortFrame) {
    zolmi::test::TempDir dir;
    const auto path = dir / "tail.mp4";
    auto encoder = open_small(path);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(encoder->push_audio_frame(tone_frame(0, 1500)));
    EXPECT_EQ(queued(*encoder, 0).size(), 1500u - 1024u) << "one full frame of 1024 went out at once";
    ASSERT_TRUE(encoder->finish());
    EXPECT_TRUE(encoder->audio_queue(0).empty()) << "the last 476 samples went out as a short frame";
    // Nothing is accepted after finish, and dropping it then logs nothing.
    ASSERT_TRUE(encoder->push_audio_frame(tone_frame(1500, 100)));
    EXPECT_TRUE(encoder->audio_queue(0).empty());
    send_video(*encoder, 0, 0);
    EXPECT_FALSE(encoder->last_video_pts());
    std::mutex logged_mutex;
    std::vector<core::log::Record> logged;  // any thread may log while the hook is set
    core::log::set_hook([&](const core::log::Record& record) {
        std::lock_guard lock(logged_mutex);
        logged.push_back(record);
    });
    encoder.reset();
    core::log::set_hook(nullptr);
    {
        std::lock_guard lock(logged_mutex);
        EXPECT_TRUE(logged.empty());
    }

    const auto audio = test::stream_of(test::probe(path), "audio");
    ASSERT_TRUE(audio.is_object());
    // The track carries exactly the 1500 real samples: neither the AAC
    // encoder's priming (1024 more) nor a last frame padded to 1024 (2048).
    EXPECT_NEAR(std::stod(audio["duration"].get<std::string>()), 1500.0 / 48000.0, 1e-5);
}

TEST(Mp4Encoder, OpenSettingsAndFailures) {
    zolmi::test::TempDir dir;
    auto zero_fps = open_small(dir / "zero.mp4", 0);
    ASSERT_TRUE(zero_fps);
    EXPECT_EQ(zero_fps->frame_duration_us(), 1000000);
    auto thirty = open_small(dir / "thirty.mp4", 30);
    ASSERT_TRUE(thirty);
    EXPECT_EQ(thirty->frame_duration_us(), 33333);
    EXPECT_FALSE(thirty->silent_prefill());
    EXPECT_EQ(thirty->pixel_format(), AV_PIX_FMT_NV12);

    auto not_utf8 = open_mp4_encoder(dir / "bad\xff.mp4", EncoderSettings{1000000, kWidth, kHeight, 30});
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().to_string(), "encoder output path is not valid UTF-8");

    auto missing_folder = open_mp4_encoder(dir / "missing" / "x.mp4", EncoderSettings{1000000, kWidth, kHeight, 30});
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error().to_string(), "create output context: No such file or directory");
}

TEST(Mp4Encoder, OnlyTimeoutAndThreeHundredTrailerErrorsAreNonFatal) {
    for (int errnum : {110, -110, 300, -300}) EXPECT_TRUE(is_nonfatal_trailer_error(errnum)) << errnum;
    for (int errnum : {0, 111, -5, AVERROR_INVALIDDATA, AVERROR_EOF}) {
        EXPECT_FALSE(is_nonfatal_trailer_error(errnum)) << errnum;
    }
}

}  // namespace
}  // namespace zolmi::recording
