#pragma once

// JSON values and their text forms.
//
// Two value types:
//   - `json::Value` (nlohmann::json): generic documents. Object keys are kept
//     sorted by bytes, so a document built or parsed as a Value is written with
//     its keys in ascending byte order.
//   - `json::OrderedValue` (nlohmann::ordered_json): records. Keys come out in
//     the order they were inserted, which is the record's declaration order.
//
// Text output (both types) follows one set of rules, which nlohmann's own
// dump() does not give exactly:
//   - a float always has a fraction part or an exponent ("2.0", "1e16"), in
//     the shortest form that reads back to the same double; a NaN or an
//     infinity is written as null;
//   - integers (unsigned 64-bit included) are written exactly;
//   - strings are escaped minimally (quote, backslash, control characters),
//     everything else is written as it is; invalid UTF-8 is replaced by U+FFFD;
//   - compact form: no white space at all;
//   - pretty form: two-space indentation, ": " after keys, "{}" and "[]" for
//     empty containers, no trailing newline.
//
// Parsing (`parse`) is strict: one value, white space around it allowed,
// anything else after it is an error, and a key repeated in an object is an
// error. Syntax errors read like "expected value at line 1 column 1" or
// "trailing characters at line 1 column 4" (line and column count bytes from
// 1; the column is where the reader stood when it gave up).

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace zolmi::core::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

std::string to_text(const Value& value);
std::string to_text(const OrderedValue& value);
std::string to_pretty_text(const Value& value);
std::string to_pretty_text(const OrderedValue& value);

// The text of a finite double as the writer puts it into a document: shortest
// round trip, always with a fraction or an exponent ("2.0", "0.1", "1e-7",
// "1.5e300"). A non-finite value gives "null".
std::string float_text(double value);

// A 32-bit float as a document number: the double that reads back from the
// float's own shortest text, so 0.1f is written "0.1" and not
// "0.10000000149011612". Non-finite floats stay non-finite (written as null).
double widen_f32(float value);

// Reads one JSON document from text (see the rules above). Objects nest at
// most 128 deep, so hostile text cannot exhaust the stack.
Result<Value> parse(std::string_view text);
// The same, keeping the keys in the order the text gives them (files and
// records that are written back).
Result<OrderedValue> parse_ordered(std::string_view text);

// A key repeated in an object: the keys (array positions as decimal text) of
// the values around it, outermost first, and the key itself.
struct RepeatedKey {
    std::vector<std::string> path;
    std::string key;
};
// As parse_ordered, but a repeated key does not fail the read: the first one
// is noted in `repeated` and the later value kept. For envelopes (a bridge
// line) whose parts are refused one by one with the reader's own text.
Result<OrderedValue> parse_noting_repeats(std::string_view text, std::optional<RepeatedKey>& repeated);

}  // namespace zolmi::core::json

namespace nlohmann {
// A record equals a generic document when both hold the same content; the
// order of an ordered record's keys plays no part (compare the written text
// to check it). Without this, `ordered == generic` converts the generic one,
// and the outcome would depend on which side is written first.
template <class J>
    requires std::same_as<J, json>
bool operator==(const ordered_json& ordered, const J& generic) {
    return J(ordered) == generic;
}
}  // namespace nlohmann
