#include "recording/encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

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
TEST(Mp4Encoder, KeyFramesEveryTwoSecondsTheTargetBitRateAndOneSecondFragments) {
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
    // A key frame every 2 x fps frames: every two seconds.
    EXPECT_EQ(key_frames, (std::vector<int>{0, 60, 120}));
    const double bits_per_second = static_cast<double>(bytes) * 8.0 / 5.0;
    EXPECT_GT(bits_per_second, 0.6 * kBitRate);
    EXPECT_LT(bits_per_second, 1.6 * kBitRate);  // the maximum rate is 1.5 x the target

    // A fragment at least every second, not only at key frames.
    const auto boxes = test::top_level_boxes(path);
    const auto fragments = std::count(boxes.begin(), boxes.end(), std::string("moof"));
    EXPECT_GE(fragments, 5);
    EXPECT_LE(fragments, 7);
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
    send_video(*encoder, 1, 1500000);
    EXPECT_FALSE(encoder->audio_queue_end_pts()) << "1.5 s is less than the 2 s allowed lag";
    send_video(*encoder, 2, 5000000);
    EXPECT_EQ(encoder->audio_queue_end_pts(), 3 * 48000);
    // Complete AAC frames went to the encoder; only the remainder is queued.
    EXPECT_EQ(queued(*encoder, 0).size(), static_cast<std::size_t>(3 * 48000 % 1024));
    EXPECT_EQ(encoder->last_video_pts(), 5000000);

    // Sound that arrives later for that period is trimmed as overlap.
    ASSERT_TRUE(encoder->push_audio_frame(make_audio_frame(3 * 48000 - 100, 200, 1.0f, 1.0f)));
    EXPECT_EQ(encoder->audio_queue_end_pts(), 3 * 48000 + 100);

    // At the end the audio covers the last video frame.
    ASSERT_TRUE(encoder->finish());
    const auto audio = test::stream_of(test::probe(dir / "prefill.mp4"), "audio");
    ASSERT_TRUE(audio.is_object());
    EXPECT_NEAR(std::stod(audio["duration"].get<std::string>()), 5.0 + 1.0 / 30, 0.03);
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
    std::vector<core::log::Record> logged;
    core::log::set_hook([&](const core::log::Record& record) { logged.push_back(record); });
    encoder.reset();
    core::log::set_hook(nullptr);
    EXPECT_TRUE(logged.empty());

    const auto audio = test::stream_of(test::probe(path), "audio");
    ASSERT_TRUE(audio.is_object());
    // The track carries the AAC encoder's 1024 priming samples and exactly the
    // 1500 real ones: a last frame padded to 1024 would show 2048 here.
    EXPECT_NEAR(std::stod(audio["duration"].get<std::string>()), (1024.0 + 1500.0) / 48000.0, 1e-5);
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
