#pragma once

// Spectral noise suppression for one microphone channel at 48 kHz.
//
// 1024-sample frames with a hop of 512: the noise floor of every bin is
// estimated by minimum statistics, a Wiener-type gain follows from a
// decision-directed estimate of the signal-to-noise ratio, the gains are
// smoothed across neighbouring bins and the signal is rebuilt by overlap-add.
// The output lags the input by exactly 1024 samples. Suppression fades in over
// the first eight noise windows (about 1.37 s) so speech at the very start is
// not mistaken for noise.

#include <array>
#include <cstddef>
#include <deque>
#include <span>
#include <vector>

namespace zolmi::recording {

class Denoiser {
public:
    static constexpr std::size_t kFrameSize = 1024;
    static constexpr std::size_t kHop = 512;
    static constexpr std::size_t kBins = kFrameSize / 2 + 1;
    static constexpr std::size_t kWindowHops = 16;
    static constexpr std::size_t kHistoryWindows = 8;
    static constexpr std::size_t kLatencySamples = kFrameSize;

    Denoiser();

    // Feeds one channel's samples and replaces each with the suppressor's
    // output, 1024 samples late. Non-finite input counts as silence.
    void denoise_plane(std::span<float> samples);

    // Clears the signal buffers (after a pause) but keeps the noise estimate.
    void reset();

    // The in-place radix-2 transform of one 1024-point frame; the inverse is
    // scaled by 1/N.
    void fft_in_place(std::span<float> re, std::span<float> im, bool inverse) const;

    std::size_t fill_count() const { return fill_count_; }
    std::size_t history_windows() const { return history_.size(); }

private:
    using BinArray = std::array<float, kBins>;

    void process_hop();

    std::vector<float> twiddle_re_;
    std::vector<float> twiddle_im_;
    std::vector<std::size_t> bit_reverse_;
    std::vector<float> window_;
    std::vector<float> input_;
    std::vector<float> overlap_;
    std::deque<float> output_;
    BinArray smoothed_power_{};
    BinArray current_minimum_{};
    std::deque<BinArray> history_;
    BinArray previous_gain_{};
    BinArray previous_power_{};
    std::vector<float> re_;
    std::vector<float> im_;
    BinArray gains_{};
    BinArray smoothed_gains_{};
    std::size_t fill_count_ = 0;
    std::size_t hop_counter_ = 0;
    bool initialised_ = false;
};

}  // namespace zolmi::recording
