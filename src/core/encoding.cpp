/*
 * Converts bytes to and from Base64, hexadecimal and UUID text. Both Base64 encoders run through
 * one routine that varies by alphabet and padding, while decoding accepts just the standard padded
 * form. The UUID parser picks a form by length, strips any wrapper and hands the 36-character core
 * to a shared routine together with its offset, so that error positions refer to the caller's
 * text. Random UUIDs draw on fill_random in the crypto code, which itself uses the encoders here,
 * so the two modules depend on each other.
 */
#include "core/encoding.hpp"

#include <fmt/format.h>

#include "core/crypto.hpp"

namespace zolmi::core {
namespace {

// A character's position is its 6-bit value. The order must agree with standard_value, or encoded
// text would not decode to the same bytes.
constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHexDigits = "0123456789abcdef";

// A character as error texts show it: 'x' when printable, else its byte value.
std::string describe_char(char c) {
    // char may be signed, so a byte such as 0xe9 could be negative; the cast makes it show as
    // "byte 0xe9".
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) return fmt::format("'{}'", c);
    return fmt::format("byte 0x{:02x}", byte);
}

// Packs three bytes into 24 bits and cuts four 6-bit indices from them: "Man" is 0x4d616e, which
// gives 19, 22, 5 and 46, so "TWFu".
std::string encode_base64_with(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups of four, which is exact with padding and at most two characters
    // too many without.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // One byte needs two characters, the second holding its last 2 bits and four zero bits: "M"
    // gives "TQ==", or "TQ" unpadded.
    if (rest == 1) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        // Two bytes need three characters, the last one ending in two zero bits: "Ma" gives
        // "TWE=", or "TWE" unpadded.
        std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

// Covers the standard alphabet alone: '-' and '_' give -1, and so does '=', for which
// base64_decode has a message of its own.
int standard_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_hyphen_offset(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Reads a 36-character hyphenated UUID; the error names the first fault.
Result<Uuid> parse_hyphenated(std::string_view text, std::size_t offset_in_input) {
    Uuid uuid;
    // Counts digits without the hyphens. The text must have exactly 36 characters: less 4 hyphens,
    // that leaves 32 digits for 16 bytes, and a longer text would write past them.
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (is_hyphen_offset(i)) {
            if (c != '-') {
                return fail(fmt::format("invalid UUID: expected '-' at offset {}, found {}", offset_in_input + i,
                                        describe_char(c)));
            }
            continue;
        }
        int value = hex_digit_value(c);
        if (value < 0) {
            return fail(fmt::format("invalid UUID: expected a hexadecimal digit at offset {}, found {}",
                                    offset_in_input + i, describe_char(c)));
        }
        // The first digit of a pair becomes the high half and the second is OR-ed in: "67" gives
        // 0x60, then 0x67. This relies on the bytes starting at zero.
        uuid.bytes[nibble / 2] |= static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : value);
        ++nibble;
    }
    return uuid;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return encode_base64_with(bytes, kStandardAlphabet, true);
}
std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    return encode_base64_with(bytes, kUrlAlphabet, false);
}
std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return fail(fmt::format("invalid Base64: length {} is not a multiple of 4", text.size()));
    }
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // "====" fails here. With at most two "=" in a multiple of four, the data length modulo 4 is
    // 0, 2 or 3, so a lone character with just 6 bits cannot be left over.
    if (padding > 2) return fail("invalid Base64: too much padding");
    std::string_view data = text.substr(0, text.size() - padding);

    std::vector<std::uint8_t> out;
    out.reserve(data.size() * 3 / 4);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        int value = standard_value(data[i]);
        if (value < 0) {
            if (data[i] == '=') return fail(fmt::format("invalid Base64: padding at offset {} before the end", i));
            return fail(fmt::format("invalid Base64: character {} at offset {}", describe_char(data[i]), i));
        }
        // For "TQ==", T (19) and Q (16) make 1232 in 12 bits; shifting right by 4 yields 77, the
        // byte 'M', and the 4 bits kept are zero.
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
            accumulator &= (1u << bits) - 1;
        }
    }
    // With padding the last quantum leaves 4 or 2 unused bits; they must be
    // zero or two different texts would decode to the same bytes.
    if (accumulator != 0) {
        return fail(fmt::format("invalid Base64: non-zero unused bits in the last character at offset {}",
                                data.size() - 1));
    }
    return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 15]);
    }
    return out;
}
std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return fail(fmt::format("invalid hex: odd length {}", text.size()));
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_digit_value(text[i]);
        // The even length checked above keeps i + 1 in range.
        int low = hex_digit_value(text[i + 1]);
        // The high digit is tested first, so the error names the leftmost bad character.
        if (high < 0) return fail(fmt::format("invalid hex: character {} at offset {}", describe_char(text[i]), i));
        if (low < 0) {
            return fail(fmt::format("invalid hex: character {} at offset {}", describe_char(text[i + 1]), i + 1));
        }
        out.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return out;
}

std::string Uuid::to_string() const {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, that is after 8, 12, 16 and 20 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHexDigits[bytes[i] >> 4]);
        out.push_back(kHexDigits[bytes[i] & 15]);
    }
    return out;
}

Uuid new_uuid_v4() {
    Uuid uuid;
    fill_random(uuid.bytes);
    // The low four bits stay random: 0xb7 becomes 0x47, so the third group of the text starts with
    // '4'.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);  // version 4
    // Just the top two bits are fixed: 0xf7 becomes 0xb7, and the fourth group starts with 8, 9, a
    // or b.
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::string new_uuid_v4_text() { return new_uuid_v4().to_string(); }

Result<Uuid> parse_uuid(std::string_view text) {
    constexpr std::string_view kUrnPrefix = "urn:uuid:";
    // Each accepted length belongs to one form, so the length alone selects the case.
    switch (text.size()) {
        case 32: {
            Uuid uuid;
            for (std::size_t i = 0; i < text.size(); ++i) {
                int value = hex_digit_value(text[i]);
                if (value < 0) {
                    return fail(fmt::format("invalid UUID: expected a hexadecimal digit at offset {}, found {}", i,
                                            describe_char(text[i])));
                }
                uuid.bytes[i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? value << 4 : value);
            }
            return uuid;
        }
        case 36:
            return parse_hyphenated(text, 0);
        case 38:
            if (text.front() != '{' || text.back() != '}') {
                return fail("invalid UUID: a 38-character UUID must be enclosed in '{' and '}'");
            }
            // Offset 1 accounts for the brace, so a bad first digit is reported at offset 1 of the
            // caller's text.
            return parse_hyphenated(text.substr(1, 36), 1);
        case 45:
            if (!text.starts_with(kUrnPrefix)) {
                return fail("invalid UUID: a 45-character UUID must start with \"urn:uuid:\"");
            }
            // 45 characters less the 9 of the prefix leave the 36 that parse_hyphenated requires.
            return parse_hyphenated(text.substr(kUrnPrefix.size()), kUrnPrefix.size());
        default:
            return fail(fmt::format("invalid UUID: length {} (expected 32, 36, 38 or 45 characters)", text.size()));
    }
}

std::optional<Uuid> parse_hyphenated_uuid(std::string_view text) {
    // This check has to come first, because parse_hyphenated does not test the length itself.
    if (text.size() != 36) return std::nullopt;
    auto parsed = parse_hyphenated(text, 0);
    if (!parsed) return std::nullopt;
    return *parsed;
}

}  // namespace zolmi::core
