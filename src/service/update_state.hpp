#pragma once

// The registered states of the release policy and of the background updater.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/sync.hpp"

namespace zolmi::service {

// The recorded requirement, also the payload of "update-required".
struct UpdateRequirement {
    std::string current_version;
    std::string min_supported_version;  // as received, not trimmed
    std::optional<std::string> latest_version;
    std::optional<std::string> message;

    nlohmann::ordered_json to_json() const;
};

// Written only by the release-policy task, read by the start of a recording.
class UpdatePolicyState {
public:
    // Replaces the stored requirement, then sets the flag.
    void set(UpdateRequirement requirement);
    // Clears the flag, then removes the stored requirement.
    void clear();
    std::optional<UpdateRequirement> current() const;
    // A fast test without the lock.
    bool required() const { return required_.load(); }

private:
    mutable std::mutex mutex_;
    std::optional<UpdateRequirement> requirement_;
    std::atomic<bool> required_{false};
};

// The sentence a refused recording start shows while the service requires a
// newer version; none while this version is supported.
std::optional<std::string> out_of_date_message(const UpdatePolicyState& state);

// A package downloaded, verified and kept ready for the next restart.
struct StagedUpdate {
    // The updater's description of the offered release as its check returned
    // it; kept whole because the install hands it back.
    nlohmann::json update;
    std::filesystem::path path;
};

struct UpdateReadyState {
    std::mutex staged_mutex;  // guards `staged`
    std::optional<StagedUpdate> staged;
    // Held for a whole check, download or install, so at most one runs.
    core::Semaphore update_check_lock{1};
};

// The version of the staged update; none when nothing is staged.
std::optional<std::string> staged_update_version(UpdateReadyState& state);

}  // namespace zolmi::service
