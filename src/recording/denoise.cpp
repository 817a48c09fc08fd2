/*
 * Suppresses steady background noise in one audio channel, working in place on chunks of arbitrary
 * length. Samples collect in the upper half of the input frame; each full hop is windowed,
 * transformed, scaled bin by bin and overlap-added into an output queue, from which the caller's
 * samples are refilled. Gains, powers and noise minima carry over from hop to hop, so one instance
 * must see a single channel's samples in order.
 */
#include "recording/denoise.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zolmi::recording {

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kPowerSmoothing = 0.85f;
constexpr float kNoiseOverestimate = 1.8f;
constexpr float kNoiseFloor = 1e-12f;  // keeps every ratio finite on silence
constexpr float kPriorSmoothing = 0.92f;
constexpr float kMinimumGain = 0.2f;

}  // namespace

Denoiser::Denoiser()
    : twiddle_re_(kFrameSize / 2),
      twiddle_im_(kFrameSize / 2),
      bit_reverse_(kFrameSize),
      window_(kFrameSize),
      input_(kFrameSize, 0.0f),
      overlap_(kHop, 0.0f),
      output_(kHop, 0.0f),
      re_(kFrameSize, 0.0f),
      im_(kFrameSize, 0.0f) {
    for (std::size_t k = 0; k < kFrameSize / 2; ++k) {
        const float angle = -kTwoPi * static_cast<float>(k) / static_cast<float>(kFrameSize);
        twiddle_re_[k] = std::cos(angle);
        twiddle_im_[k] = std::sin(angle);
    }
    for (std::size_t i = 0; i < kFrameSize; ++i) {
        std::size_t reversed = 0;
        // Ten bits index 1024 points, so index 1 maps to 512 and 3 maps to 768.
        for (std::size_t bit = 0; bit < 10; ++bit) {
            if (i & (std::size_t{1} << bit)) reversed |= std::size_t{1} << (9 - bit);
        }
        bit_reverse_[i] = reversed;
        // Square-rooted periodic Hann: analysis times synthesis gives a Hann
        // window whose half-overlaps sum to one.
        const float hann = 0.5f - 0.5f * std::cos(static_cast<float>(i) * kTwoPi / static_cast<float>(kFrameSize));
        window_[i] = std::sqrt(std::max(0.0f, hann));
    }
    previous_gain_.fill(1.0f);
    gains_.fill(1.0f);
    smoothed_gains_.fill(1.0f);
}

void Denoiser::denoise_plane(std::span<float> samples) {
    for (float sample : samples) {
        // The lower half still holds the previous hop, so successive frames overlap by half.
        input_[kHop + fill_count_] = std::isfinite(sample) ? sample : 0.0f;
        if (++fill_count_ == kHop) {
            fill_count_ = 0;
            process_hop();
        }
    }
    // Runs only after the whole span has been read, because input and output share the same
    // memory.
    for (float& sample : samples) {
        if (output_.empty()) {
            sample = 0.0f;
        } else {
            sample = output_.front();
            output_.pop_front();
        }
    }
}

void Denoiser::reset() {
    std::fill(input_.begin(), input_.end(), 0.0f);
    std::fill(overlap_.begin(), overlap_.end(), 0.0f);
    fill_count_ = 0;
    // One hop of zeros keeps the queue ahead of the reader: after 700 samples it has received 512
    // + 512 values. This hop plus the overlap-add delay of another makes up the latency.
    output_.assign(kHop, 0.0f);
}

void Denoiser::process_hop() {
    for (std::size_t i = 0; i < kFrameSize; ++i) {
        re_[i] = input_[i] * window_[i];
        im_[i] = 0.0f;
    }
    fft_in_place(re_, im_, false);

    // Grows by an eighth per finished noise window: 0 leaves the signal unchanged, 8 windows give
    // full suppression.
    const float strength = 0.125f * static_cast<float>(history_.size());
    for (std::size_t k = 0; k < kBins; ++k) {
        const float power = re_[k] * re_[k] + im_[k] * im_[k];
        // The first hop takes its power directly; smoothing up from zero would leave a falsely low
        // minimum.
        smoothed_power_[k] =
            initialised_ ? kPowerSmoothing * smoothed_power_[k] + (1.0f - kPowerSmoothing) * power : power;
        current_minimum_[k] =
            hop_counter_ == 0 ? smoothed_power_[k] : std::min(current_minimum_[k], smoothed_power_[k]);

        // The lowest value over the unfinished window and the stored ones counts as noise, since
        // speech pauses let a bin fall back to its background level.
        float noise = current_minimum_[k];
        for (const BinArray& minima : history_) {
            if (!std::isnan(minima[k]) && (std::isnan(noise) || minima[k] < noise)) noise = minima[k];
        }
        noise = noise * kNoiseOverestimate + kNoiseFloor;

        float posterior = power / noise - 1.0f;
        if (!(posterior > 0.0f)) posterior = 0.0f;  // negative or not a number
        // Estimates the previous hop's cleaned power relative to the present noise; its heavy
        // weight keeps gains from flickering between hops.
        const float decision_directed = previous_gain_[k] * previous_gain_[k] * previous_power_[k] / noise;
        const float prior = (1.0f - kPriorSmoothing) * posterior + kPriorSmoothing * decision_directed;

        float gain = prior / (prior + 1.0f);
        gain = std::max(gain, kMinimumGain);
        gain = std::min(gain, 1.0f);
        // Blends towards unity: strength 0.5 with gain 0.2 gives 0.6.
        gains_[k] = std::isfinite(gain) ? 1.0f + strength * (gain - 1.0f) : 1.0f;
        previous_power_[k] = power;
    }

    initialised_ = true;
    if (++hop_counter_ == kWindowHops) {
        hop_counter_ = 0;
        history_.push_back(current_minimum_);
        if (history_.size() > kHistoryWindows) history_.pop_front();
    }

    smoothed_gains_[0] = gains_[0];
    smoothed_gains_[kBins - 1] = gains_[kBins - 1];
    for (std::size_t k = 1; k + 1 < kBins; ++k) {
        smoothed_gains_[k] = (gains_[k - 1] + gains_[k] + gains_[k + 1]) / 3.0f;
    }

    for (std::size_t k = 0; k < kBins; ++k) {
        const float gain = smoothed_gains_[k];
        // The smoothed gain is what was really applied, so the next hop's estimate builds on it.
        previous_gain_[k] = gain;
        re_[k] *= gain;
        im_[k] *= gain;
        // Bins 1 to 511 have mirrors at 1023 down to 513. Both need the same gain, or the inverse
        // would no longer be real; bins 0 and 512 have no mirror.
        if (k >= 1 && k < kBins - 1) {
            re_[kFrameSize - k] *= gain;
            im_[kFrameSize - k] *= gain;
        }
    }

    fft_in_place(re_, im_, true);

    for (std::size_t i = 0; i < kHop; ++i) {
        float y = re_[i] * window_[i] + overlap_[i];
        if (!std::isfinite(y)) y = 0.0f;
        output_.push_back(y);
    }
    // Must follow the loop above, which still needs the previous frame's tail.
    for (std::size_t i = 0; i < kHop; ++i) overlap_[i] = re_[kHop + i] * window_[kHop + i];
    std::copy(input_.begin() + kHop, input_.end(), input_.begin());
}

void Denoiser::fft_in_place(std::span<float> re, std::span<float> im, bool inverse) const {
    for (std::size_t i = 0; i < kFrameSize; ++i) {
        const std::size_t j = bit_reverse_[i];
        // Swaps each pair once; without the test the second visit would undo it.
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (std::size_t m = 2; m <= kFrameSize; m *= 2) {
        const std::size_t half = m / 2;
        // One table serves all stages: m = 2 uses only entry 0, m = 1024 steps through all 512.
        const std::size_t stride = kFrameSize / m;
        for (std::size_t block = 0; block < kFrameSize; block += m) {
            for (std::size_t j = 0; j < half; ++j) {
                const float w_re = twiddle_re_[j * stride];
                const float w_im = inverse ? -twiddle_im_[j * stride] : twiddle_im_[j * stride];
                const std::size_t top = block + j;
                const std::size_t bottom = top + half;
                const float u_re = w_re * re[bottom] - w_im * im[bottom];
                const float u_im = w_re * im[bottom] + w_im * re[bottom];
                re[bottom] = re[top] - u_re;
                im[bottom] = im[top] - u_im;
                re[top] += u_re;
                im[top] += u_im;
            }
        }
    }
    if (inverse) {
        const float scale = 1.0f / static_cast<float>(kFrameSize);
        for (std::size_t i = 0; i < kFrameSize; ++i) {
            re[i] *= scale;
            im[i] *= scale;
        }
    }
}

}  // namespace zolmi::recording
