#pragma once

// Helpers shared by the JSON writer, parser and decoder: the shortest decimal
// digits of a double (the writer and the decoder's error texts print floats
// in two different layouts) and UTF-8 checking.

#include <cstddef>
#include <string>
#include <string_view>

namespace zolmi::core::json {

struct ShortestDecimal {
    bool negative = false;
    std::string digits;  // no leading or trailing zeros, "0" for zero
    int exponent = 0;    // decimal exponent of the first digit
};

// For a finite value: `digits` d1 d2 ... dn and `exponent` e such that the
// value is d1.d2...dn * 10^e, with the fewest digits that read back to the
// same double.
ShortestDecimal shortest_decimal(double value);

// A finite double as plain decimal digits without an exponent, with ".0"
// added when there is no fraction: "2.0", "1.5", "0.0000001",
// "1000000000000000000000.0".
std::string plain_decimal_text(double value);

// A string value as the writer puts it into a document (quotes, escapes,
// U+FFFD for bytes that are not UTF-8), appended to `out`: for a writer that
// builds a large document's text piece by piece instead of as a tree (the
// clipboard history file).
void append_string(std::string& out, std::string_view text);

// Length of the well-formed UTF-8 sequence starting at text[at], or 0 when the
// bytes there are not one (overlong forms and surrogates are refused).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

}  // namespace zolmi::core::json
