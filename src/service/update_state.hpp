#pragma once

// The registered states of the release policy and of the background updater.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/sync.hpp"
#include "platform/framework/plugins/updater.hpp"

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

inline void set_update_requirement(UpdatePolicyState& state, UpdateRequirement requirement) {
    state.set(std::move(requirement));
}
inline void clear_update_requirement(UpdatePolicyState& state) { state.clear(); }
inline std::optional<UpdateRequirement> current_update_requirement(const UpdatePolicyState& state) {
    return state.current();
}

// The sentence a refused recording start shows while the service requires a
// newer version; none while this version is supported.
std::optional<std::string> out_of_date_message(const UpdatePolicyState& state);

// True when version text `a` is lower than `b`: parts split at ".", each a
// signed 64-bit number (anything else, or out of range, counts as 0), a
// missing part counts as 0. "1.2" is not older than "1.2.0".
bool version_is_older(std::string_view a, std::string_view b);

// A package downloaded, verified and kept ready for the next restart.
struct StagedUpdate {
    // The updater's description of the offered release as its check returned
    // it; kept whole because the install hands it back.
    platform::framework::Update update;
    std::filesystem::path path;
    // Of the bytes whose signature verified at download: the install reads
    // the file again and takes only these bytes.
    core::Sha256Digest sha256{};
};

struct UpdateReadyState {
    std::mutex staged_mutex;  // guards `staged`
    std::optional<StagedUpdate> staged;
    // Held for a whole check, download or install, so at most one runs.
    // Lock order: this lock first, then the recorder's start gate.
    core::Semaphore update_check_lock{1};
    // Set by the first failed check of this process (reported once).
    std::atomic<bool> check_failure_reported{false};
};

// The version of the staged update; none when nothing is staged.
std::optional<std::string> staged_update_version(UpdateReadyState& state);

}  // namespace zolmi::service
