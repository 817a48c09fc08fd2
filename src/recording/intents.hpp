#pragma once

// The sharing intent of a new recording, cleaned before it is kept, and the
// recorder's process-wide registries: intents by recording id, the entries the
// encoder pump leaves when it ends, and the current share setting.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recording/recording_options.hpp"

namespace zolmi::recording {

// At most 10 lower-case host names, each with a dot, no two equal, in the
// order first given.
std::vector<std::string> normalize_share_domains(const std::vector<std::string>& domains);

// Title and description trimmed (blank becomes absent) and cut to 200 and
// 4000 characters; domains kept only for a restricted share.
RecordingIntentDto normalize_recording_intent(RecordingIntentDto intent);

// A small map by recording id that prunes itself: once it holds more than 7
// entries, the next insert starts over from an empty map. Each registry has
// its own lock, held only for the insert or the copy.
template <class Entry>
class RecordingRegistry {
public:
    enum class Pruning {
        Always,        // clear when full, whatever the id
        UnlessPresent  // clear when full and the id is not among the entries
    };
    explicit RecordingRegistry(Pruning pruning) : pruning_(pruning) {}

    void store(const std::string& recording_id, Entry entry) {
        std::lock_guard lock(mutex_);
        if (entries_.size() > 7 && (pruning_ == Pruning::Always || !entries_.contains(recording_id))) {
            entries_.clear();
        }
        entries_.insert_or_assign(recording_id, std::move(entry));
    }

    std::optional<Entry> lookup(const std::string& recording_id) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(recording_id);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    Pruning pruning_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// The process-wide intent registry (created on first use, kept until exit).
void register_recording_intent(const std::string& recording_id, RecordingIntentDto intent);
std::optional<RecordingIntentDto> lookup_recording_intent(const std::string& recording_id);

struct ShareSettings {
    std::vector<std::string> domains;  // empty unless the scope is restricted
    ShareScopeDto scope = ShareScopeDto::Public;

    bool operator==(const ShareSettings&) const = default;
};

// The process-wide share setting: absent until the recording settings are
// first read or saved.
void store_share_domains(ShareScopeDto scope, const std::vector<std::string>& domains);
std::optional<ShareSettings> load_share_domains();

}  // namespace zolmi::recording
