/*
 * Loads named desktop scenarios from the folder set at build time and writes changed ones out for
 * the program to read.
 */
#include "support/desktop_scenarios.hpp"

#include <fstream>
#include <stdexcept>
#include <string>

namespace zolmi::test {

nlohmann::json desktop_scenario(std::string_view name) {
    const std::filesystem::path file = std::filesystem::path(ZOLMI_SCENARIO_DIR) / (std::string(name) + ".json");
    std::ifstream in(file);
    if (!in) throw std::runtime_error("no desktop scenario " + file.string());
    return nlohmann::json::parse(in);
}

std::string desktop_argument(const nlohmann::json& scenario, const std::filesystem::path& path) {
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path) << scenario.dump();
    return "--desktop=" + path.string();
}

}  // namespace zolmi::test
