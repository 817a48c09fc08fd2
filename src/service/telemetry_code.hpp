#pragma once

// The sanitising every telemetry reason code and error name passes through.
//
// Header-only: the recording engine classifies its failures with it without
// linking the service client.

#include <cstddef>
#include <string>
#include <string_view>

namespace zolmi::service {

// The first 80 characters; ASCII letters, digits, space, "-", "." and "_"
// kept, every other character (each non-ASCII character counts once) one "_";
// trimmed; "unknown" when nothing is left.
inline std::string telemetry_code(std::string_view text) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size() && characters < 80; ++characters) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                        (byte >= '0' && byte <= '9') || byte == ' ' || byte == '-' || byte == '.' ||
                        byte == '_';
            out.push_back(kept ? static_cast<char>(byte) : '_');
            ++i;
            continue;
        }
        // One non-ASCII character: a lead byte and its continuation bytes (a
        // stray byte counts as a character of its own).
        std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        std::size_t taken = 1;
        while (taken < length && i + taken < text.size() &&
               (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80) {
            ++taken;
        }
        out.push_back('_');
        i += taken;
    }
    auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) return "unknown";
    auto last = out.find_last_not_of(' ');
    return out.substr(first, last - first + 1);
}

}  // namespace zolmi::service
