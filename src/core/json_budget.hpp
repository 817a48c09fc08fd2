#pragma once

// What a parsed document may cost, for readers that bound it themselves.
//
// A value grows to many times its text (`[0,0,...]` takes 2 bytes a value on
// disk and over 40 in memory), and the JSON library allocates while it frees
// a tree, so a tree that outgrows the memory left cannot even be released
// safely: the parser refuses a document before it gets there, with an error
// whose text starts "document too large: ", never aborts. The one-argument
// readers of core/json.hpp apply Budget::for_text(text.size()).
//
//     auto doc = json::parse(text, json::Budget::for_text(kStatusMaxBytes));

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace zolmi::core::json {

struct Budget {
    // Values of every kind (containers, members and array elements included).
    std::size_t max_nodes = 0;
    // An estimate of the heap the built value holds at its peak, container
    // growth and the release of the tree included.
    std::size_t max_bytes = 0;

    // Room for any real document of that size (about 64 bytes of tree for
    // each byte of text, which the densest shape does not reach), at most
    // 2 Mi values and 128 MiB. A reader with a file cap passes for_text(cap)
    // or figures of its own.
    static Budget for_text(std::size_t text_bytes);
};

Result<Value> parse(std::string_view text, const Budget& budget);
Result<OrderedValue> parse_ordered(std::string_view text, const Budget& budget);
Result<OrderedValue> parse_noting_repeats(std::string_view text, std::optional<RepeatedKey>& repeated,
                                          const Budget& budget);

}  // namespace zolmi::core::json
