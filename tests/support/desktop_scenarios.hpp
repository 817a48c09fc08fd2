#pragma once

// Desktop scenario files kept with the tests (tests/support/scenarios), for
// the executable's --desktop= option.

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zolmi::test {

// The scenario file `name` (without ".json"), parsed, so a test can add to it
// before writing it beside its profile. Throws when the file is missing or
// not JSON: a test without its desktop cannot run.
nlohmann::json desktop_scenario(std::string_view name);

// Writes `scenario` to `path` and answers the program argument that loads it.
std::string desktop_argument(const nlohmann::json& scenario, const std::filesystem::path& path);

}  // namespace zolmi::test
