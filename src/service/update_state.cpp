/*
 * Keeps the update requirement, words the refusal of a recording and compares version texts. The
 * requirement is held as a value under a mutex plus an atomic flag that is tested without it.
 * Because the two change one after the other, a reader that saw the flag must still expect to find
 * no value.
 */
#include "service/update_state.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace zolmi::service {

nlohmann::ordered_json UpdateRequirement::to_json() const {
    nlohmann::ordered_json out;
    out["currentVersion"] = current_version;
    out["minSupportedVersion"] = min_supported_version;
    // Absent texts are written as null, so the payload has the same four keys every time.
    out["latestVersion"] = latest_version ? nlohmann::ordered_json(*latest_version) : nullptr;
    out["message"] = message ? nlohmann::ordered_json(*message) : nullptr;
    return out;
}

void UpdatePolicyState::set(UpdateRequirement requirement) {
    {
        std::lock_guard lock(mutex_);
        requirement_ = std::move(requirement);
    }
    // Raised last: a reader that sees the flag after a first set finds the requirement already
    // stored.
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
    // A message that came with the requirement wins over the built-in sentence.
    if (requirement->message) return *requirement->message;
    return fmt::format("This version of Zolmi ({}) is out of date and can no longer record. Update to continue.",
                       requirement->current_version);
}

namespace {

// One part of a version: an optional sign and digits; anything else, and a
// number that does not fit, counts as 0.
std::int64_t version_part(std::string_view part) {
    // std::from_chars accepts a leading "-" but not a "+", so the plus is taken off here.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return 0;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The whole part must be a number: "3-beta" stops at the "-" and counts as 0, not 3, so
    // "1.2.3-beta" compares as 1.2.0.
    if (ec != std::errc() || end != part.data() + part.size()) return 0;
    return value;
}

std::vector<std::int64_t> version_parts(std::string_view text) {
    std::vector<std::int64_t> parts;
    text = core::trim(text);
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        // Empty parts are kept as 0: "1..2" gives 1, 0, 2, and an empty text gives a single 0.
        parts.push_back(version_part(text.substr(start, dot == std::string_view::npos ? dot : dot - start)));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

}  // namespace

bool version_is_older(std::string_view a, std::string_view b) {
    const auto left = version_parts(a);
    const auto right = version_parts(b);
    // The first difference decides, compared as numbers: "1.9" is older than "1.10" because 9 is
    // less than 10.
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const std::int64_t x = i < left.size() ? left[i] : 0;
        const std::int64_t y = i < right.size() ? right[i] : 0;
        if (x != y) return x < y;
    }
    return false;
}

std::optional<std::string> staged_update_version(UpdateReadyState& state) {
    std::lock_guard lock(state.staged_mutex);
    if (!state.staged) return std::nullopt;
    return state.staged->update.version;
}

}  // namespace zolmi::service
