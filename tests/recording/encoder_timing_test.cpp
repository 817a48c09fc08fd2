// Where the encoder puts frames in the fragmented file, which frames are key
// frames, how the fragments are cut, and what the stream says about its
// colours: all read back from the finished file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "media_probe.hpp"
#include "support/mp4_fragments.hpp"
#include "recording/encoder.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::recording {
namespace {

using test::make_audio_frame;
using test::make_bgra_frame;

constexpr int kSide = 64;
constexpr std::int64_t kChunk = 480;  // 10 ms of sound at 48 kHz

using zolmi::test::Box;
using zolmi::test::boxes_in;
using zolmi::test::kNonSyncSample;
using zolmi::test::read_fragments;
using zolmi::test::TrackRun;

struct VideoPacket {
    std::int64_t pts_us;
    std::int64_t duration_us;
    bool key;
};

// The video packets as ffprobe reads them (time stamps from the fragments).
std::vector<VideoPacket> video_packets(const std::filesystem::path& path) {
    const auto listed = test::run_program({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                           "packet=pts,duration,flags", "-of", "json", path.string()});
    EXPECT_EQ(listed.exit_code, 0);
    const auto parsed = nlohmann::json::parse(listed.output);
    std::vector<VideoPacket> packets;
    for (const auto& p : parsed["packets"]) {
        packets.push_back({p["pts"].get<std::int64_t>(), p.value("duration", std::int64_t{0}),
                           p["flags"].get<std::string>().find('K') != std::string::npos});
    }
    return packets;
}

// ---- feeding the encoder as the pump does ---------------------------------

// Sound in 10 ms chunks up to each frame's time, then the frame; sound goes
// on for a little after the last frame.
void record(Mp4Encoder& encoder, const std::vector<std::int64_t>& frames_us, bool prefill) {
    encoder.set_silent_prefill(prefill);
    std::int64_t sound = 0;  // 48 kHz samples
    const auto sound_until = [&](std::int64_t until_us) {
        for (; sound * 1000000 / 48000 < until_us; sound += kChunk) {
            ASSERT_TRUE(encoder.push_audio_frame(make_audio_frame(sound, kChunk, 0.1f, 0.1f)));
        }
    };
    for (std::size_t k = 0; k < frames_us.size(); ++k) {
        sound_until(frames_us[k]);
        ASSERT_TRUE(encoder.send_bgra_frame(make_bgra_frame(kSide, kSide, static_cast<int>(k), frames_us[k])));
    }
    sound_until(frames_us.back() + 200000);
    ASSERT_TRUE(encoder.finish());
}

std::vector<std::int64_t> frames_with_gaps(std::initializer_list<std::int64_t> gaps_us) {
    std::vector<std::int64_t> frames = {0};
    for (std::int64_t gap : gaps_us) frames.push_back(frames.back() + gap);
    return frames;
}

struct TimingCase {
    const char* name;
    std::vector<std::int64_t> frames_us;
    std::uint32_t fps;
};

std::vector<TimingCase> timing_cases() {
    std::vector<std::int64_t> steady;
    for (int i = 0; i < 150; ++i) steady.push_back(i * 1000000LL / 30);
    std::vector<std::int64_t> starved;  // 2 to 5 frames a second, irregular
    for (std::int64_t at = 0, k = 0; at < 6000000; ++k) {
        starved.push_back(at);
        at += 200000 + (k * 137000) % 300000;
    }
    return {
        {"steady 30 frames a second", steady, 30},
        {"a starved capture", starved, 30},
        {"capture gaps of 0.3 to 1.8 s", frames_with_gaps({33333, 300000, 33333, 1800000, 700000, 33333, 33333,
                                                           1250000, 450000, 1000000, 33333}),
         30},
    };
}

// Every frame is shown from the time stamp it was given, whatever the gaps;
// no fragment boundary moves a frame.
TEST(EncoderTiming, EveryFrameSitsAtItsTime) {
    for (const auto& c : timing_cases()) {
        for (bool prefill : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, prefill {}", c.name, prefill));
            zolmi::test::TempDir dir;
            const auto path = dir / "timing.mp4";
            auto opened = open_mp4_encoder(path, EncoderSettings{1000000, kSide, kSide, c.fps});
            ASSERT_TRUE(opened) << opened.error().chain();
            record(**opened, c.frames_us, prefill);
            opened->reset();

            const auto packets = video_packets(path);
            ASSERT_EQ(packets.size(), c.frames_us.size());
            // Sound and picture both start at 0, and the sound's first packet
            // is sound, not the AAC encoder's priming: nothing moves the file's
            // zero, every frame sits at its own time.
            for (std::size_t i = 0; i < packets.size(); ++i) {
                EXPECT_NEAR(packets[i].pts_us, c.frames_us[i], 1) << "frame " << i;
                EXPECT_GT(packets[i].duration_us, 0) << "frame " << i;
            }
            // Each fragment's video starts at its first frame's own time, and
            // each frame lasts until the next one.
            std::vector<std::uint32_t> durations;
            std::size_t frame = 0;
            for (const auto& fragment : read_fragments(path)) {
                const TrackRun* video = fragment.track(1);
                if (video == nullptr) continue;
                ASSERT_LT(frame, c.frames_us.size());
                EXPECT_NEAR(static_cast<std::int64_t>(video->base_decode_time), c.frames_us[frame], 1)
                    << "frame " << frame;
                frame += video->durations.size();
                durations.insert(durations.end(), video->durations.begin(), video->durations.end());
            }
            EXPECT_EQ(frame, c.frames_us.size());
            ASSERT_EQ(durations.size(), c.frames_us.size());
            for (std::size_t i = 0; i + 1 < durations.size(); ++i) {
                EXPECT_NEAR(static_cast<std::int64_t>(durations[i]), c.frames_us[i + 1] - c.frames_us[i], 1)
                    << "frame " << i;
            }
            EXPECT_GT(durations.back(), 0u);
        }
    }
}

// A stop long after the last frame (a screen that did not change, a starved
// capture): the last frame stays on screen until the stop, not one frame's
// time, and silence fills the sound up to it.
TEST(EncoderTiming, TheLastFrameLastsUntilTheStop) {
    zolmi::test::TempDir dir;
    const auto path = dir / "stop.mp4";
    auto opened = open_mp4_encoder(path, EncoderSettings{1000000, kSide, kSide, 30});
    ASSERT_TRUE(opened) << opened.error().chain();
    Mp4Encoder& encoder = **opened;
    encoder.set_silent_prefill(true);
    const std::vector<std::int64_t> frames = frames_with_gaps({33333, 33333, 33333});
    for (std::size_t k = 0; k < frames.size(); ++k) {
        ASSERT_TRUE(encoder.push_audio_frame(make_audio_frame(static_cast<std::int64_t>(k) * 1600, 1600, 0.1f, 0.1f)));
        ASSERT_TRUE(encoder.send_bgra_frame(make_bgra_frame(kSide, kSide, static_cast<int>(k), frames[k])));
    }
    constexpr std::int64_t kStopUs = 1400000;
    ASSERT_TRUE(encoder.finish(kStopUs));
    opened->reset();

    std::int64_t video_end = 0;
    std::int64_t audio_end = 0;
    for (const auto& fragment : read_fragments(path)) {
        for (const auto& run : fragment.tracks) {
            std::int64_t end = static_cast<std::int64_t>(run.base_decode_time);
            for (auto d : run.durations) end += d;
            (run.track_id == 1 ? video_end : audio_end) = end;
        }
    }
    // The video track counts microseconds; the sound, 48 kHz samples. Both
    // end at the stop.
    EXPECT_NEAR(video_end, kStopUs, 1);
    EXPECT_NEAR(audio_end * 1000000 / 48000, kStopUs, 1);
}

// A click in the sound decodes where it was made, in step with the picture:
// the AAC encoder's priming is not played as sound, whether the sound or the
// picture starts the file.
TEST(EncoderTiming, AClickDecodesAtTheTimeItWasMade) {
    struct Case {
        const char* name;
        std::int64_t first_frame_us;
    };
    for (const Case& c : {Case{"picture and sound from 0", 0}, Case{"the picture from 0.2 s", 200000}}) {
        SCOPED_TRACE(c.name);
        zolmi::test::TempDir dir;
        const auto path = dir / "click.mp4";
        auto opened = open_mp4_encoder(path, EncoderSettings{1000000, kSide, kSide, 30});
        ASSERT_TRUE(opened) << opened.error().chain();
        Mp4Encoder& encoder = **opened;
        constexpr std::int64_t kClick = 24000;  // 0.5000 s
        constexpr int kClickSamples = 24;
        std::int64_t sound = 0;
        std::int64_t frame_us = c.first_frame_us;
        for (int k = 0; sound < 48000; ++k) {
            for (; frame_us <= sound * 1000000 / 48000; frame_us += 1000000 / 30) {
                ASSERT_TRUE(encoder.send_bgra_frame(make_bgra_frame(kSide, kSide, k, frame_us)));
            }
            if (sound == kClick) {
                ASSERT_TRUE(encoder.push_audio_frame(make_audio_frame(sound, kClickSamples, 0.9f, 0.9f)));
                sound += kClickSamples;
                continue;
            }
            const std::int64_t chunk = std::min(kChunk, sound < kClick ? kClick - sound : kChunk);
            ASSERT_TRUE(encoder.push_audio_frame(make_audio_frame(sound, static_cast<int>(chunk), 0.0f, 0.0f)));
            sound += chunk;
        }
        ASSERT_TRUE(encoder.finish());
        opened->reset();

        // Decoded as a player does, from the file's start (interleaved stereo).
        const auto samples = test::decode_audio(path);
        const auto loud = std::find_if(samples.begin(), samples.end(), [](float v) { return std::abs(v) > 0.3f; });
        ASSERT_NE(loud, samples.end());
        const double click_s = static_cast<double>((loud - samples.begin()) / 2) / 48000.0;
        EXPECT_NEAR(click_s, 0.5, 0.001);
        // The frames sit at their own times too (the first one from the file's start).
        const auto packets = video_packets(path);
        ASSERT_GT(packets.size(), 20u);
        EXPECT_NEAR(packets[15].pts_us, c.first_frame_us + 15 * (1000000 / 30), 1);
    }
}

// Key frames come by time, one a second, also when few frames come; every
// fragment starts with one, so a reader can start at any fragment.
TEST(EncoderTiming, EveryFragmentStartsWithAKeyFrameAtAnyFrameRate) {
    for (const auto& c : timing_cases()) {
        SCOPED_TRACE(c.name);
        zolmi::test::TempDir dir;
        const auto path = dir / "keys.mp4";
        auto opened = open_mp4_encoder(path, EncoderSettings{1000000, kSide, kSide, c.fps});
        ASSERT_TRUE(opened) << opened.error().chain();
        record(**opened, c.frames_us, true);
        opened->reset();

        const auto fragments = read_fragments(path);
        ASSERT_FALSE(fragments.empty());
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            const TrackRun* video = fragments[i].track(1);
            ASSERT_NE(video, nullptr) << "fragment " << i << " has no video";
            EXPECT_TRUE(video->first_sample_is_sync) << "fragment " << i;
        }
        // A key frame at the first frame a second or more after the last
        // key frame (the encoder may add one at a change of scene).
        const auto packets = video_packets(path);
        ASSERT_EQ(packets.size(), c.frames_us.size());
        std::optional<std::int64_t> last_key;
        std::size_t keys = 0;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            if (!last_key || c.frames_us[i] >= *last_key + kKeyFrameIntervalUs) {
                EXPECT_TRUE(packets[i].key) << "frame " << i << " at " << c.frames_us[i];
            }
            if (packets[i].key) {
                last_key = c.frames_us[i];
                ++keys;
            }
        }
        // A fragment at every key frame.
        EXPECT_EQ(fragments.size(), keys);
    }
}

// Each fragment decodes on its own: cut out with the file's header, its
// frames all come back.
TEST(EncoderTiming, AFragmentAloneDecodes) {
    zolmi::test::TempDir dir;
    const auto path = dir / "alone.mp4";
    auto opened = open_mp4_encoder(path, EncoderSettings{1000000, kSide, kSide, 30});
    ASSERT_TRUE(opened) << opened.error().chain();
    record(**opened, timing_cases()[1].frames_us, true);
    opened->reset();

    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto top = boxes_in(file.data(), file.size());
    std::string header;
    std::vector<std::string> fragments;
    for (const Box& box : top) {
        const auto* start = box.body - 8;
        const std::string bytes(reinterpret_cast<const char*>(start), box.size + 8);
        if (box.type == "ftyp" || box.type == "moov") {
            header += bytes;
        } else if (box.type == "moof") {
            fragments.push_back(bytes);
        } else if (box.type == "mdat" && !fragments.empty()) {
            fragments.back() += bytes;
        }
    }
    ASSERT_GE(fragments.size(), 3u);
    const auto packets_per_fragment = read_fragments(path);
    for (std::size_t i = 1; i < fragments.size(); ++i) {
        SCOPED_TRACE(fmt::format("fragment {}", i));
        const auto cut = dir / fmt::format("cut{}.mp4", i);
        std::ofstream(cut, std::ios::binary) << header << fragments[i];
        const auto decoded = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", cut.string(), "-map",
                                                "0:v", "-vsync", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
        ASSERT_EQ(decoded.exit_code, 0);
        const TrackRun* video = packets_per_fragment[i].track(1);
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(decoded.output.size(), video->durations.size() * kSide * kSide);
    }
}

// ---- colour labels ----------------------------------------------------------

struct DecodedRgb {
    int r, g, b;
};

// The stream's own description of its pixels, as ffprobe reads it.
struct ColourLabels {
    std::string range, matrix, primaries, transfer;
};

ColourLabels colour_labels(const std::filesystem::path& path) {
    const auto listed = test::run_program({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                           "stream=color_range,color_space,color_primaries,color_transfer", "-of",
                                           "json", path.string()});
    EXPECT_EQ(listed.exit_code, 0);
    const auto stream = nlohmann::json::parse(listed.output)["streams"][0];
    return {stream.value("color_range", ""), stream.value("color_space", ""), stream.value("color_primaries", ""),
            stream.value("color_transfer", "")};
}

// Y'CbCr -> R'G'B' with the matrix and range the labels name; none when a
// label names nothing a player could use.
std::optional<DecodedRgb> to_rgb(const ColourLabels& labels, double y, double cb, double cr) {
    double kr = 0;
    double kb = 0;
    if (labels.matrix == "smpte170m" || labels.matrix == "bt470bg") {
        kr = 0.299, kb = 0.114;
    } else if (labels.matrix == "bt709") {
        kr = 0.2126, kb = 0.0722;
    } else {
        return std::nullopt;
    }
    double luma = 0;
    double pb = 0;
    double pr = 0;
    if (labels.range == "tv") {
        luma = (y - 16) / 219, pb = (cb - 128) / 224, pr = (cr - 128) / 224;
    } else if (labels.range == "pc") {
        luma = y / 255, pb = (cb - 128) / 255, pr = (cr - 128) / 255;
    } else {
        return std::nullopt;
    }
    const double kg = 1 - kr - kb;
    const double r = luma + 2 * (1 - kr) * pr;
    const double b = luma + 2 * (1 - kb) * pb;
    const double g = (luma - kr * r - kb * b) / kg;
    const auto level = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    return DecodedRgb{level(r), level(g), level(b)};
}

// A player that reads the stream's labels shows the colours that were
// captured: pure red, green, blue and a grey within 3 levels, also at a size
// where a player would guess other colours when told nothing.
TEST(EncoderColour, ColoursReadWithTheStreamsOwnLabelsAreTheCapturedOnes) {
    const DecodedRgb quarters[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 128, 128}};
    for (const auto& [width, height] : {std::pair{64, 64}, std::pair{1280, 720}}) {
        SCOPED_TRACE(fmt::format("{}x{}", width, height));
        zolmi::test::TempDir dir;
        const auto path = dir / "colours.mp4";
        auto opened = open_mp4_encoder(path, EncoderSettings{20000000, static_cast<std::uint32_t>(width),
                                                             static_cast<std::uint32_t>(height), 30});
        ASSERT_TRUE(opened) << opened.error().chain();
        FramePtr frame = make_bgra_frame(width, height, 0, 0);
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
            for (int x = 0; x < width; ++x) {
                const DecodedRgb c = quarters[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
                row[x * 4 + 0] = static_cast<std::uint8_t>(c.b);
                row[x * 4 + 1] = static_cast<std::uint8_t>(c.g);
                row[x * 4 + 2] = static_cast<std::uint8_t>(c.r);
                row[x * 4 + 3] = 255;
            }
        }
        ASSERT_TRUE((*opened)->send_bgra_frame(std::move(frame)));
        ASSERT_TRUE((*opened)->finish());
        opened->reset();

        const ColourLabels labels = colour_labels(path);
        EXPECT_EQ(labels.primaries, "bt709");    // the desktop's sRGB primaries
        EXPECT_EQ(labels.transfer, "iec61966-2-1");
        // The decoder's own samples, untouched by any conversion.
        const auto decoded = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-f",
                                                "rawvideo", "-pix_fmt", "yuv420p", "-"});
        ASSERT_EQ(decoded.exit_code, 0);
        const auto w = static_cast<std::size_t>(width);
        const auto h = static_cast<std::size_t>(height);
        ASSERT_EQ(decoded.output.size(), w * h * 3 / 2);
        const auto* luma = reinterpret_cast<const unsigned char*>(decoded.output.data());
        const auto* cb = luma + w * h;
        const auto* cr = cb + w * h / 4;
        for (int q = 0; q < 4; ++q) {
            const std::size_t x = (q % 2 == 0 ? w / 4 : 3 * w / 4) & ~std::size_t{1};
            const std::size_t y = (q < 2 ? h / 4 : 3 * h / 4) & ~std::size_t{1};
            const auto rgb = to_rgb(labels, luma[y * w + x], cb[(y / 2) * (w / 2) + x / 2], cr[(y / 2) * (w / 2) + x / 2]);
            ASSERT_TRUE(rgb) << "matrix " << labels.matrix << ", range " << labels.range;
            EXPECT_NEAR(rgb->r, quarters[q].r, 3) << "quarter " << q;
            EXPECT_NEAR(rgb->g, quarters[q].g, 3) << "quarter " << q;
            EXPECT_NEAR(rgb->b, quarters[q].b, 3) << "quarter " << q;
        }
    }
}

}  // namespace
}  // namespace zolmi::recording
