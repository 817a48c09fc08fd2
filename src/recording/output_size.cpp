/*
 * Picks one scale factor for both sides from the source's shape and the max height, never
 * enlarging, and a bit rate from the same height steps.
 */
#include "recording/output_size.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zolmi::recording {
namespace {

// Clamps first because converting an out-of-range double to an integer is undefined; 607.5 becomes
// 607, then 606.
std::uint32_t even_extent_at_least_2(double value) {
    const double clamped = std::clamp(value, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    auto n = static_cast<std::uint32_t>(clamped);
    n &= ~1u;
    return n < 3 ? 2 : n;
}

}  // namespace

OutputSize compute_output_size(std::uint32_t width, std::uint32_t height, std::optional<std::uint32_t> max_height) {
    const std::uint32_t w = width < 3 ? 2 : width;
    const std::uint32_t h = height < 3 ? 2 : height;

    double long_limit = 3840;
    double short_limit = 2160;
    if (max_height && *max_height <= 1080) {
        long_limit = 1920;
        short_limit = 1080;
    } else if (max_height && *max_height <= 1440) {
        long_limit = 2560;
        short_limit = 1440;
    }

    double s = w > h ? std::min(3840.0 / w, short_limit / h) : long_limit / h;
    // The max height caps again below its class: 2880x1440 with 720 gets 0.75 from the 1080 class,
    // then 0.5, giving 1440x720.
    if (max_height) s = std::min(s, static_cast<double>(*max_height) / h);

    if (s >= 1.0) return {w & ~1u, h & ~1u};
    return {even_extent_at_least_2(w * s), even_extent_at_least_2(h * s)};
}

std::uint64_t video_bitrate_bps(std::optional<std::uint32_t> max_height) {
    if (!max_height) return 8000000;
    if (*max_height <= 720) return 2700000;
    if (*max_height <= 1080) return 3500000;
    if (*max_height <= 1440) return 4700000;
    return 8000000;
}

}  // namespace zolmi::recording
