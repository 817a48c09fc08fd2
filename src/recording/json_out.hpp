#pragma once

// Writing helpers for the records written by hand (those nothing reads back):
// absent values and non-finite numbers become null; a 32-bit float is
// written as its shortest 32-bit text.

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace zolmi::recording::json_out {

using Json = core::json::OrderedValue;

inline Json f64(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }
inline Json f32(float value) { return std::isfinite(value) ? Json(core::json::widen_f32(value)) : Json(nullptr); }
inline Json path(const std::filesystem::path& value) { return Json(value.string()); }

inline Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace zolmi::recording::json_out
