#pragma once

// Non-negative integers read from parsed documents, whichever integer form
// the parser gave them.

#include <cstdint>
#include <optional>
#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace zolmi::local {

inline bool is_u64(const core::json::Value& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// The member `key` of `object` when it is a non-negative integer.
inline std::optional<std::uint64_t> non_negative_integer(const core::json::Value& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !is_u64(*it)) return std::nullopt;
    return it->get<std::uint64_t>();
}

}  // namespace zolmi::local
