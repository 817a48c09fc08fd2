#pragma once

// Reading the arguments of the plug-ins' front-end commands.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zolmi::platform::framework::detail {

inline std::optional<std::string> string_arg(const nlohmann::json& payload, const char* key) {
    if (!payload.is_object() || !payload.contains(key) || !payload.at(key).is_string()) return std::nullopt;
    return payload.at(key).get<std::string>();
}

inline std::optional<std::uint64_t> unsigned_arg(const nlohmann::json& payload, const char* key) {
    if (!payload.is_object() || !payload.contains(key) || !payload.at(key).is_number_unsigned()) return std::nullopt;
    return payload.at(key).get<std::uint64_t>();
}

inline std::string missing_arg(std::string_view command, std::string_view key) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: command " +
           std::string(command) + " missing required key " + std::string(key);
}

}  // namespace zolmi::platform::framework::detail
