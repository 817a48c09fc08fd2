#pragma once

// One buffer of a sound device, as the capture callback delivers it.

#include <chrono>
#include <cstdint>
#include <vector>

namespace zolmi::capture {

struct AudioChunk {
    // Interleaved by channel, as many samples as the device delivered.
    std::vector<float> samples;
    // Monotonic time read at the start of the data callback.
    std::chrono::steady_clock::time_point capture_instant{};
    // The stream's rate in Hz and channel count.
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

}  // namespace zolmi::capture
