#pragma once

// Helpers shared by the JSON writer, parser and decoder: the shortest decimal
// digits of a double (the writer and the decoder's error texts print floats
// in two different layouts) and UTF-8 checking.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zolmi::core::json {

// Empties a tree from its leaves up without allocating, so a half-built or
// large tree can be let go while memory is short: the library's own release
// moves every child onto a stack it allocates, and a failure there, inside a
// destructor, ends the program. The trees the readers build are at most 128
// deep, which bounds the recursion.
void dismantle(Value& value) noexcept;
void dismantle(OrderedValue& value) noexcept;

// Dismantles a tree when its scope ends, however it ends: an allocation
// failure while the tree is read unwinds past it without the library's
// release, which would allocate again and end the program.
template <class V>
class DismantleOnExit {
public:
    explicit DismantleOnExit(V& value) : value_(value) {}
    DismantleOnExit(const DismantleOnExit&) = delete;
    DismantleOnExit& operator=(const DismantleOnExit&) = delete;
    ~DismantleOnExit() { dismantle(value_); }

private:
    V& value_;
};

// A failure to allocate while reading a document: the reading failed, the
// document was not found wanting ("document too large: out of memory", with
// the OutOfMemory I/O kind as its cause).
Error out_of_memory_error();
bool is_out_of_memory(const Error& error);

// The binary subtype that marks a text node (json.hpp): compact JSON text the
// reader validated, written out unchanged.
inline constexpr std::uint64_t kTextNodeSubtype = 0x6A736F6E;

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

// Estimated heap of a built value (json_budget.hpp), from the library's
// layout on a 64-bit build: a value is 16 bytes in its container, which may
// hold as much again in spare capacity, and the tree's release moves every
// value once more onto a stack of its own; containers and strings are
// separate allocations with the allocator's overhead.
// The value of a hexadecimal digit of a \u escape, or -1.
inline constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline constexpr std::size_t kValueBytes = 64;
inline constexpr std::size_t kContainerBytes = 64;
inline constexpr std::size_t kMemberBytes = 96;  // a map node or an ordered pair, key inline
inline constexpr std::size_t kStringBytes = 48;
inline constexpr std::size_t kShortString = 15;  // held inside the string itself
inline std::size_t tree_string_bytes(std::size_t length) { return length > kShortString ? length + 1 : 0; }

// Whether a number lexeme that is out of a double's range is too small (it
// reads as zero) rather than too large.
bool number_underflows(std::string_view lexeme);

// Length of the well-formed UTF-8 sequence starting at text[at], or 0 when the
// bytes there are not one (overlong forms and surrogates are refused).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

}  // namespace zolmi::core::json
