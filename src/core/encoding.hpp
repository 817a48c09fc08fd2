#pragma once

// Text encodings of bytes: Base64 (standard, strict; URL-safe without
// padding), hexadecimal, and UUIDs in their text forms.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zolmi::core {

// The bytes of a text, without copying.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The value of one hexadecimal digit (either case), or -1 for any other character.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---- Base64 (RFC 4648) ----

// Standard alphabet ("+", "/") with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding of the standard padded form: the length must be a multiple
// of four, every character must be in the alphabet, padding ("=" or "==")
// only at the very end, and the unused bits of the last character must be
// zero, so every byte string has exactly one accepted spelling. No white space
// is skipped. The empty text decodes to no bytes.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_") without padding, as OAuth PKCE uses it.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// ---- Hexadecimal ----

// Two lower-case digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Digits in either case; an odd length or any other character fails.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// ---- UUID ----

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Lower-case hyphenated form, 36 characters: 8-4-4-4-12.
    std::string to_string() const;
    friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A random (version 4, RFC 4122 variant) UUID from the system's cryptographic
// random source.
Uuid new_uuid_v4();
// The same, written in its lower-case hyphenated form.
std::string new_uuid_v4_text();

// Parses any of the four standard text forms, hexadecimal digits in either
// case:
//   32 digits                      67e5504410b1426f9247bb680e5fe0c8
//   hyphenated 8-4-4-4-12          67e55044-10b1-426f-9247-bb680e5fe0c8
//   hyphenated in braces           {67e55044-10b1-426f-9247-bb680e5fe0c8}
//   hyphenated after "urn:uuid:"   urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8
// Version and variant are not checked. The error says what was wrong.
Result<Uuid> parse_uuid(std::string_view text);

// Only the 36-character hyphenated form: hyphens at offsets 8, 13, 18 and
// 23, a hexadecimal digit (either case) everywhere else.
std::optional<Uuid> parse_hyphenated_uuid(std::string_view text);

}  // namespace zolmi::core
