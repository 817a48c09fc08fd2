/*
 * Checks a streaming denoiser that rewrites a buffer in place and hands back the same number of
 * samples, delayed by 1024. Input collects into hops of 512 samples, and 16 hops make one noise
 * window. Tests that expect the signal back unchanged therefore stay below 16 hops, while those
 * about suppression or a full history run well past them. State carries over from one call to the
 * next on the same Denoiser, so the tests each build their own and the order of calls within a
 * test matters.
 */
#include "recording/denoise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace zolmi::recording {
namespace {

// Starts at phase zero on each call, so a longer signal begins with the same samples as a shorter
// one. The two tones together stay within 0.6 of zero.
std::vector<float> test_signal(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        samples[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 3150 * t));
    }
    return samples;
}

// Feeds the samples in uneven chunks and returns the output.
std::vector<float> run(Denoiser& denoiser, std::vector<float> samples) {
    std::size_t at = 0;
    // Sizes run 1, 8, 57, 400, 775, 361 and so on. The added 1 keeps a chunk from being empty, so
    // the loop always advances, and the sizes straddle hop boundaries.
    for (std::size_t chunk = 1; at < samples.size(); chunk = chunk * 7 % 1013 + 1) {
        const std::size_t count = std::min(chunk, samples.size() - at);
        denoiser.denoise_plane(std::span<float>(samples).subspan(at, count));
        at += count;
    }
    return samples;
}

// The span must not be empty: zero samples would give 0/0, which is NaN.
double rms(std::span<const float> samples) {
    double sum = 0;
    for (float sample : samples) sum += static_cast<double>(sample) * sample;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

TEST(Denoiser, PassesTheSignalThroughExactly1024SamplesLateBeforeTheFirstNoiseWindow) {
    Denoiser denoiser;
    // 16 hops complete the first noise window; stay below it.
    const std::vector<float> input = test_signal(15 * 512);
    const std::vector<float> output = run(denoiser, input);
    ASSERT_EQ(output.size(), input.size());
    EXPECT_EQ(denoiser.history_windows(), 0u);
    for (std::size_t i = 0; i < 1024; ++i) ASSERT_NEAR(output[i], 0.0f, 1e-6f) << i;
    for (std::size_t i = 1024; i < input.size(); ++i) ASSERT_NEAR(output[i], input[i - 1024], 1e-5f) << i;
}

TEST(Denoiser, ZerosStayZeros) {
    Denoiser denoiser;
    // Long enough to fill the whole noise history.
    std::vector<float> samples(9 * 16 * 512, 0.0f);
    denoiser.denoise_plane(samples);
    EXPECT_EQ(denoiser.history_windows(), Denoiser::kHistoryWindows);
    for (float sample : samples) ASSERT_EQ(sample, 0.0f);
}

TEST(Denoiser, NonFiniteInputIsSilenceAndOutputIsAlwaysFinite) {
    Denoiser denoiser;
    std::vector<float> input = test_signal(4096);
    input[1500] = std::numeric_limits<float>::quiet_NaN();
    input[2000] = std::numeric_limits<float>::infinity();
    input[2001] = -std::numeric_limits<float>::infinity();
    std::vector<float> output = input;
    // The 1024 extra zeros push the delayed end of the signal out. The total of 5120 samples is 10
    // hops, still short of the first noise window, so the checks below can expect samples back
    // unchanged.
    output.resize(4096 + 1024, 0.0f);
    denoiser.denoise_plane(output);
    for (std::size_t i = 0; i < output.size(); ++i) ASSERT_TRUE(std::isfinite(output[i])) << i;
    EXPECT_NEAR(output[1500 + 1024], 0.0f, 1e-5f);
    EXPECT_NEAR(output[2000 + 1024], 0.0f, 1e-5f);
    // The sample just before the NaN must survive: only the bad sample is silenced, not its hop.
    EXPECT_NEAR(output[1499 + 1024], input[1499], 1e-5f);

    // Past the fade-in as well.
    std::vector<float> noise(20 * 16 * 512);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.1f, 0.1f);
    for (float& sample : noise) sample = uniform(random);
    // 997 is no multiple of 512, so each NaN lands at a different place within its hop.
    for (std::size_t i = 0; i < noise.size(); i += 997) noise[i] = std::numeric_limits<float>::quiet_NaN();
    denoiser.denoise_plane(noise);
    for (float sample : noise) ASSERT_TRUE(std::isfinite(sample));
}

TEST(Denoiser, ProcessesAHopEvery512SamplesAcrossChunks) {
    Denoiser denoiser;
    std::vector<float> first(300, 0.1f);
    std::vector<float> second(600, 0.1f);
    denoiser.denoise_plane(first);
    EXPECT_EQ(denoiser.fill_count(), 300u);
    denoiser.denoise_plane(second);
    EXPECT_EQ(first.size(), 300u);
    EXPECT_EQ(second.size(), 600u);
    // 300 + 600 = 900 samples complete one hop, and 900 - 512 = 388 stay waiting.
    EXPECT_EQ(denoiser.fill_count(), 388u);
}

TEST(Denoiser, ResetClearsTheSignalButKeepsTheDelay) {
    Denoiser denoiser;
    // 3000 samples are 5 hops with 440 left over, so the reset has both processed and waiting
    // signal to clear.
    std::vector<float> before = test_signal(3000);
    denoiser.denoise_plane(before);
    denoiser.reset();
    EXPECT_EQ(denoiser.fill_count(), 0u);

    const std::vector<float> input = test_signal(4096);
    const std::vector<float> output = run(denoiser, input);
    // Exact zero here: any remainder of the earlier signal would show. The next 512 samples may
    // differ by rounding only.
    for (std::size_t i = 0; i < 512; ++i) ASSERT_EQ(output[i], 0.0f) << i;
    for (std::size_t i = 512; i < 1024; ++i) ASSERT_NEAR(output[i], 0.0f, 1e-6f) << i;
    for (std::size_t i = 1024; i < input.size(); ++i) ASSERT_NEAR(output[i], input[i - 1024], 1e-5f) << i;
}

TEST(Denoiser, SuppressesSteadyNoiseOnceTheHistoryIsFull) {
    Denoiser denoiser;
    std::mt19937 random(11);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    std::vector<float> noise(5 * 48000);
    for (float& sample : noise) sample = normal(random);
    const std::vector<float> output = run(denoiser, noise);
    EXPECT_EQ(denoiser.history_windows(), Denoiser::kHistoryWindows);
    // Compare the last second, well after the 1.37 s fade-in.
    const std::span<const float> tail_in(noise.end() - 48000 - 1024, noise.end() - 1024);
    // The output lags by 1024 samples, so its last second matches the input second that ends 1024
    // samples before the end.
    const std::span<const float> tail_out(output.end() - 48000, output.end());
    EXPECT_LT(rms(tail_out), 0.5 * rms(tail_in));
    EXPECT_GT(rms(tail_out), 0.1 * rms(tail_in)) << "the gain floor of 0.2 keeps some of it";
}

TEST(Denoiser, TransformRoundTripsAndFindsTheToneBin) {
    Denoiser denoiser;
    std::vector<float> re(1024), im(1024, 0.0f);
    // Exactly 37 cycles fit in 1024 samples, so the tone falls on bin 37 alone. A real cosine
    // splits evenly between that bin and its mirror 1024 - 37 = 987, each getting 1024 / 2 = 512.
    for (std::size_t i = 0; i < re.size(); ++i) re[i] = static_cast<float>(std::cos(2 * M_PI * 37 * i / 1024.0));
    const std::vector<float> original = re;
    denoiser.fft_in_place(re, im, false);
    EXPECT_NEAR(re[37], 512.0f, 1e-2f);
    EXPECT_NEAR(re[1024 - 37], 512.0f, 1e-2f);
    EXPECT_NEAR(re[36], 0.0f, 1e-2f);
    // The forward transform is unscaled, so the inverse must divide by 1024 for the original
    // values to return.
    denoiser.fft_in_place(re, im, true);
    for (std::size_t i = 0; i < re.size(); ++i) {
        ASSERT_NEAR(re[i], original[i], 1e-5f);
        ASSERT_NEAR(im[i], 0.0f, 1e-5f);
    }
}

}  // namespace
}  // namespace zolmi::recording
