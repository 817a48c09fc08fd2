#include "recording/studio_payload.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_partial.hpp"

namespace zolmi::recording {

namespace {

using core::json::OrderedValue;
using core::json::Value;

// The value as an ordered one, its text nodes' bytes moved rather than
// copied; a generic document keeps its (sorted) key order.
OrderedValue moved_into_ordered(Value&& value) {
    if (core::json::is_text_node(value)) {
        auto& bytes = value.get_binary();
        const auto subtype = bytes.subtype();
        return OrderedValue::binary(std::move(static_cast<std::vector<std::uint8_t>&>(bytes)), subtype);
    }
    if (value.is_object()) {
        OrderedValue out = OrderedValue::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            out[it.key()] = moved_into_ordered(std::move(it.value()));
        }
        return out;
    }
    if (value.is_array()) {
        OrderedValue out = OrderedValue::array();
        for (Value& element : value) out.push_back(moved_into_ordered(std::move(element)));
        return out;
    }
    return OrderedValue(value);
}

}  // namespace

OrderedValue studio_record_payload(StudioRecordingDto record) {
    StudioCompanions companions = take_studio_companions(record);
    // The record's fields in their order, each copy put in its own place.
    OrderedValue out = to_json(record);
    for (auto& [key, content] : companions) {
        if (content) out[std::string(key)] = moved_into_ordered(std::move(*content));
    }
    return out;
}

}  // namespace zolmi::recording
