#pragma once

// Small helpers of the recording engine.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolmi::recording {

// "500 MB" up to 1073741823 bytes, "3.0 GB" from there on.
std::string format_byte_size(std::uint64_t bytes);

// Whether the service origin is this computer: the URL's host is exactly
// "localhost", "127.0.0.1" or "::1".
bool is_local_api_base(std::string_view origin);

}  // namespace zolmi::recording
