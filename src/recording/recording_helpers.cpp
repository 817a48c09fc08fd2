/*
 * Standalone helpers that format and read file sizes, recognise a local service origin, split
 * interleaved audio and match the development token; none of them keeps state.
 */
#include "recording/recording_helpers.hpp"

#include <cmath>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "core/url.hpp"

namespace zolmi::recording {

std::string format_byte_size(std::uint64_t bytes) {
    // The limit is one byte below 1 GiB. Rounding makes that last value read "1024 MB", and one
    // byte more reads "1.0 GB".
    if (bytes <= 1073741823ULL) return fmt::format("{:.0f} MB", static_cast<double>(bytes) / 1048576.0);
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1073741824.0);
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

bool is_local_api_base(std::string_view origin) {
    auto url = core::parse_url(origin);
    if (!url || !url->host) return false;
    // The parser keeps an IPv6 host's brackets; the loopback address is "::1" inside them.
    const std::string& host = *url->host;
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::vector<float> extract_channel_plane(std::span<const float> interleaved, std::size_t channels,
                                         std::size_t channel) {
    // This also rejects a channel count of 0, which would otherwise divide by zero below and keep
    // the loop from advancing.
    if (channel >= channels) {
        throw std::logic_error(fmt::format("channel {} of {} channels", channel, channels));
    }
    std::vector<float> plane;
    plane.reserve(interleaved.size() / channels);
    // Seven samples in 2 channels hold three complete frames: channel 1 yields indexes 1, 3 and 5,
    // and index 6 is dropped.
    for (std::size_t frame = 0; frame + channels <= interleaved.size(); frame += channels) {
        float sample = interleaved[frame + channel];
        plane.push_back(std::isfinite(sample) ? sample : 0.0f);
    }
    return plane;
}

bool is_development_session(std::string_view session_token, const std::optional<std::string>& development_token) {
    return development_token && !development_token->empty() && session_token == *development_token;
}

}  // namespace zolmi::recording
