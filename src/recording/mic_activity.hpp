#pragma once

// What the encoder pump tells the state ticker about the microphone: chunks
// handled and the loudest sample since the ticker last looked, and whether
// the first frame has reached the encoder. Lock-free: the pump adds, the
// ticker takes with an exchange.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

namespace zolmi::recording {

struct MicActivity {
    std::atomic<std::uint64_t> chunks{0};
    // Bit pattern of a non-negative float: such floats order like their bits,
    // so a compare-and-swap on the integer keeps the maximum.
    std::atomic<std::uint64_t> peak{0};
    std::atomic<bool> started{false};

    // Raises the peak to the chunk's largest finite absolute sample.
    void raise_peak(std::span<const float> samples) {
        float loudest = 0.0f;
        for (float x : samples) {
            if (std::isfinite(x)) loudest = std::max(loudest, std::abs(x));
        }
        const std::uint64_t bits = std::bit_cast<std::uint32_t>(loudest);
        std::uint64_t seen = peak.load();
        while (seen < bits && !peak.compare_exchange_weak(seen, bits)) {
        }
    }

    // The peak since the last take; resets it to 0.
    float take_peak() { return std::bit_cast<float>(static_cast<std::uint32_t>(peak.exchange(0))); }
};

}  // namespace zolmi::recording
