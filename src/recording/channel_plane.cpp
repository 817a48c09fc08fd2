/*
 * Gathers one channel from interleaved audio by stepping through it one frame at a time.
 */
#include "recording/channel_plane.hpp"

#include <cassert>
#include <cmath>

namespace zolmi::recording {

std::vector<float> extract_channel_plane(std::span<const float> interleaved, std::size_t channels,
                                         std::size_t index) {
    assert(index < channels);
    std::vector<float> plane;
    // With assertions compiled out, bad arguments give an empty plane, and zero channels never
    // reach the division below.
    if (channels == 0 || index >= channels) return plane;
    const std::size_t frames = interleaved.size() / channels;
    plane.reserve(frames);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const float sample = interleaved[frame * channels + index];
        plane.push_back(std::isfinite(sample) ? sample : 0.0f);
    }
    return plane;
}

}  // namespace zolmi::recording
