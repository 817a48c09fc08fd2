// Frames that come far apart (a busy machine) still each get a time of their
// own in the fragmented file: the sound may close a fragment while the video
// frame before it has no successor yet, and every frame must stay readable.

#include <gtest/gtest.h>

#include "media_probe.hpp"
#include "recording/encoder.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::recording {
namespace {

using test::make_audio_frame;
using test::make_bgra_frame;

constexpr int kFragmentedWidth = 64;
constexpr int kFragmentedHeight = 64;
constexpr int kSoundChunkSamples = 480;  // 10 ms at 48 kHz

TEST(FragmentTiming, AFrameAloneInItsFragmentKeepsItsOwnTime) {
    zolmi::test::TempDir dir;
    const auto path = dir / "recording.mp4";
    auto opened = open_mp4_encoder(path, EncoderSettings{1000000, kFragmentedWidth, kFragmentedHeight, 30});
    ASSERT_TRUE(opened) << opened.error().chain();
    Mp4Encoder& encoder = **opened;

    // Video at these instants (µs); between them only sound comes, more than
    // a fragment's second of it after the second frame.
    const std::vector<std::int64_t> frames_us = {0, 100000, 1600000, 1700000, 3400000};
    std::int64_t sound_end = 0;  // 48 kHz samples
    const auto sound_until = [&](std::int64_t until_us) {
        for (; sound_end * 1000000 / 48000 < until_us; sound_end += kSoundChunkSamples) {
            ASSERT_TRUE(encoder.push_audio_frame(make_audio_frame(sound_end, kSoundChunkSamples, 0.1f, 0.1f)));
        }
    };
    for (std::size_t k = 0; k < frames_us.size(); ++k) {
        sound_until(frames_us[k]);
        ASSERT_TRUE(encoder.send_bgra_frame(make_bgra_frame(kFragmentedWidth, kFragmentedHeight, static_cast<int>(k), frames_us[k])));
    }
    sound_until(frames_us.back() + 100000);
    ASSERT_TRUE(encoder.finish());
    opened->reset();

    const auto probed = test::probe(path);
    const auto video = test::stream_of(probed, "video");
    EXPECT_EQ(video["nb_read_frames"], std::to_string(frames_us.size())) << probed.dump();
}

}  // namespace
}  // namespace zolmi::recording
