#pragma once

// Small readers and writers of values in the editor's JSON documents.

#include <cmath>

#include "core/json.hpp"

namespace zolmi::projects {

// A number as the documents hold it: a value that is not finite becomes null.
inline core::json::Value f64(double value) {
    return std::isfinite(value) ? core::json::Value(value) : core::json::Value(nullptr);
}

// Whether `object` holds `key` as the boolean true.
inline bool read_bool(const core::json::Value& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace zolmi::projects
