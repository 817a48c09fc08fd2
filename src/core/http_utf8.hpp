#pragma once

#include <string>
#include <string_view>

namespace zolmi::core::http {

// Bytes as UTF-8 text: each invalid sequence (the longest prefix of a
// character that cannot be completed, or a lone bad byte) becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace zolmi::core::http
