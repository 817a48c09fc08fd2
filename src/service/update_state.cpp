#include "service/update_state.hpp"

#include <fmt/format.h>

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

std::optional<std::string> out_of_date_message(const UpdatePolicyState& state) {
    if (!state.required()) return std::nullopt;
    auto requirement = state.current();
    // A clear running at the same moment leaves the flag seen but nothing
    // stored: the refusal still holds, without the version.
    if (!requirement) return "This version of Zolmi is out of date and can no longer record. Update to continue.";
    if (requirement->message) return *requirement->message;
    return fmt::format("This version of Zolmi ({}) is out of date and can no longer record. Update to continue.",
                       requirement->current_version);
}

std::optional<std::string> staged_update_version(UpdateReadyState& state) {
    std::lock_guard lock(state.staged_mutex);
    if (!state.staged) return std::nullopt;
    auto version = state.staged->update.find("version");
    if (version == state.staged->update.end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
}

}  // namespace zolmi::service
