#pragma once

// A document read in part: the named members are built as values, every
// other nested object or array is kept as its validated text in the compact
// form (a "text node"), which the writer puts out unchanged. Reading a large
// document this way costs its text once instead of a tree, and writes back
// byte for byte as the fully built value would: for answers that carry large
// stored documents as they are.
//
//     auto doc = json::parse_shaped(text, shape, json::Budget::for_text(cap));

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/json_budget.hpp"

namespace zolmi::core::json {

// `whole`: everything beneath is built. Otherwise an object is built member
// by member: a member named in `members` is read with its shape, any other
// member is built when it is a scalar and kept as text when it is a
// container. An array whose shape is not `whole` is kept as text.
struct Shape {
    bool whole = false;
    std::vector<std::pair<std::string, Shape>> members = {};
};

// A text node: a nested value kept as its compact text. Only the readers
// below make one, from text they validated; the writer puts it out as it is,
// in the pretty form too (so a document meant for a file is built whole).
bool is_text_node(const Value& value);
bool is_text_node(const OrderedValue& value);

// As parse, with the parts the shape leaves out kept as text nodes. It
// accepts and refuses exactly the documents parse does, with the same texts,
// and counts the same budget.
Result<Value> parse_shaped(std::string_view text, const Shape& shape);
Result<Value> parse_shaped(std::string_view text, const Shape& shape, const Budget& budget);
// The whole document validated alike and kept as one text node (a scalar
// document is built as usual): its compact text, as to_text of the parsed
// value gives it.
Result<Value> parse_as_text(std::string_view text);
Result<Value> parse_as_text(std::string_view text, const Budget& budget);

}  // namespace zolmi::core::json
