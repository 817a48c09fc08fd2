#pragma once

// The size a recording is encoded at and its video bit rate, both chosen by
// the recording's max height.

#include <cstdint>
#include <optional>

namespace zolmi::recording {

struct OutputSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const OutputSize&) const = default;
};

// Never larger than the source, always even and at least 2 each way, and
// within the class of the max height (1080p, 1440p, else 2160p; 3840 wide
// at most for landscape sources).
OutputSize compute_output_size(std::uint32_t width, std::uint32_t height, std::optional<std::uint32_t> max_height);

// Bits per second for the encoder by max height.
std::uint64_t video_bitrate_bps(std::optional<std::uint32_t> max_height);

}  // namespace zolmi::recording
