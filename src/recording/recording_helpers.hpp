#pragma once

// Small helpers of the recording engine.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolmi::recording {

// "500 MB" up to 1073741823 bytes, "3.0 GB" from there on.
std::string format_byte_size(std::uint64_t bytes);

// The size of the recording file as it is now, 0 when it cannot be read.
std::uint64_t file_size_or_zero(const std::filesystem::path& path);

// Whether the service origin is this computer: the URL's host is exactly
// "localhost", "127.0.0.1" or "::1".
bool is_local_api_base(std::string_view origin);

// One channel of interleaved samples: the sample at `channel` of every
// complete frame of `channels` samples. A sample that is not a finite number
// becomes 0; a trailing incomplete frame is ignored. `channel` must be below
// `channels` (anything else is a programming error and throws).
std::vector<float> extract_channel_plane(std::span<const float> interleaved, std::size_t channels,
                                         std::size_t channel);

// Whether the held session token is the configured development token. The
// token is a setting, unset by default; an unset or empty value never matches.
bool is_development_session(std::string_view session_token, const std::optional<std::string>& development_token);

// a + b, held at the int64 limits instead of overflowing.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

}  // namespace zolmi::recording
