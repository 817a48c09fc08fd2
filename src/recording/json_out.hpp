#pragma once

// Writing helpers shared by the recorder's records: absent values and
// non-finite numbers become null; a 32-bit float is written as its shortest
// 32-bit text (0.1f gives 0.1, not 0.10000000149011612).

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording/recording_enums.hpp"

namespace zolmi::recording::json_out {

using Json = nlohmann::ordered_json;

inline Json f64(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }
Json f32(float value);
inline Json path(const std::filesystem::path& value) { return Json(value.string()); }

template <class Enum>
Json enumeration(Enum value) {
    return Json(std::string(spelling(value)));
}

template <class T, class Write>
Json optional(const std::optional<T>& value, Write write) {
    return value ? write(*value) : Json(nullptr);
}

inline Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

inline Json texts(const std::vector<std::string>& values) {
    Json out = Json::array();
    for (const auto& value : values) out.push_back(value);
    return out;
}

}  // namespace zolmi::recording::json_out
