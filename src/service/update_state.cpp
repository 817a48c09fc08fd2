#include "service/update_state.hpp"

namespace zolmi::service {

nlohmann::ordered_json UpdateRequirement::to_json() const {
    nlohmann::ordered_json out;
    out["currentVersion"] = current_version;
    out["minSupportedVersion"] = min_supported_version;
    out["latestVersion"] = latest_version ? nlohmann::ordered_json(*latest_version) : nullptr;
    out["message"] = message ? nlohmann::ordered_json(*message) : nullptr;
    return out;
}

void UpdatePolicyState::set(UpdateRequirement requirement) {
    {
        std::lock_guard lock(mutex_);
        requirement_ = std::move(requirement);
    }
    required_ = true;
}

void UpdatePolicyState::clear() {
    required_ = false;
    std::lock_guard lock(mutex_);
    requirement_.reset();
}

std::optional<UpdateRequirement> UpdatePolicyState::current() const {
    std::lock_guard lock(mutex_);
    return requirement_;
}

std::optional<std::string> staged_update_version(UpdateReadyState& state) {
    std::lock_guard lock(state.staged_mutex);
    if (!state.staged) return std::nullopt;
    auto version = state.staged->update.find("version");
    if (version == state.staged->update.end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
}

}  // namespace zolmi::service
