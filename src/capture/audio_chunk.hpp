#pragma once

// One buffer of a sound device, as the capture callback delivers it.

#include <chrono>
#include <cstdint>
#include <vector>

namespace zolmi::capture {

struct AudioChunk {
    // Interleaved by channel, as many samples as the device delivered.
    std::vector<float> samples;
    // The monotonic instant the chunk's first sample was recorded: the
    // device's own position stamp, not when the buffer reached us, so a
    // buffer delivered late still says where its sound belongs.
    std::chrono::steady_clock::time_point capture_instant{};
    // The stream's rate in Hz and channel count.
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    // The device lost sound just before this chunk (its backlog overflowed).
    bool discontinuity = false;
};

}  // namespace zolmi::capture
