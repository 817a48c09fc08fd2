/*
 * Copies valid UTF-8 through in one forward pass and puts a replacement character where decoding
 * fails, advancing only past the bytes that fitted, so that the byte which broke a sequence is
 * read again as a lead.
 */
#include "core/http_utf8.hpp"

#include <cstddef>

namespace zolmi::core::http {

std::string decode_utf8_lossy(std::string_view bytes) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        // The second byte has narrower bounds after four leads, which shuts out overlong forms
        // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
        unsigned char second_low = 0x80;
        unsigned char second_high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) second_low = 0xA0;
            if (lead == 0xED) second_high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) second_low = 0x90;
            if (lead == 0xF4) second_high = 0x8F;
        }
        // Continuation bytes, C0, C1 and F5 to FF cannot start a character.
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t valid = 1;
        while (valid < length && i + valid < n) {
            const auto byte = static_cast<unsigned char>(bytes[i + valid]);
            const unsigned char low = valid == 1 ? second_low : 0x80;
            const unsigned char high = valid == 1 ? second_high : 0xBF;
            if (byte < low || byte > high) break;
            ++valid;
        }
        if (valid == length) {
            out.append(bytes.substr(i, length));
        } else {
            out += replacement;
        }
        // At least 1, so the loop moves on. E2 82 41 stops with valid = 2: one replacement, then
        // 41 is decoded as "A".
        i += valid;
    }
    return out;
}

}  // namespace zolmi::core::http
