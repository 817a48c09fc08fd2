/*
 * Cleans what the user enters about a recording and keeps it in process-wide memory. An intent is
 * normalized on its way into a registry keyed by recording id, so lookups return the cleaned form.
 * The latest share scope and domains sit apart from it in a single mutex-guarded slot, filled
 * through the same domain rules.
 */
#include "recording/intents.hpp"

#include <algorithm>
#include <string_view>

#include "core/text.hpp"

namespace zolmi::recording {

namespace {

constexpr std::size_t kMaxShareDomains = 10;
constexpr std::size_t kMaxTitleCharacters = 200;
constexpr std::size_t kMaxDescriptionCharacters = 4000;

// Trimming comes before the cut, so leading blanks don't use up the limit; blank text becomes
// nullopt, the same as absent text.
std::optional<std::string> bounded_text(const std::optional<std::string>& text, std::size_t max_characters) {
    if (!text) return std::nullopt;
    std::string_view trimmed = core::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(core::prefix_chars(trimmed, max_characters));
}

void strip_repeated_prefix(std::string_view& text, std::string_view prefix) {
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

}  // namespace

// Keeps input order and the first of any duplicates. Skipped entries don't count towards the limit
// of 10.
std::vector<std::string> normalize_share_domains(const std::vector<std::string>& domains) {
    std::vector<std::string> result;
    for (const auto& entry : domains) {
        if (result.size() >= kMaxShareDomains) break;
        std::string_view text = core::trim(entry);
        strip_repeated_prefix(text, "@");
        strip_repeated_prefix(text, "https://");
        strip_repeated_prefix(text, "http://");
        // The scheme must be gone by now, or its own slashes would end the host.
        // `@Example.com/team` leaves `Example.com` here and is stored as `example.com`.
        text = text.substr(0, text.find('/'));
        std::string host(text);
        // Lowercasing precedes the duplicate check, so entries differing only in ASCII case count
        // as one.
        std::transform(host.begin(), host.end(), host.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        if (host.find('.') == std::string::npos) continue;
        if (std::find(result.begin(), result.end(), host) != result.end()) continue;
        result.push_back(std::move(host));
    }
    return result;
}

RecordingIntentDto normalize_recording_intent(RecordingIntentDto intent) {
    intent.title = bounded_text(intent.title, kMaxTitleCharacters);
    intent.description = bounded_text(intent.description, kMaxDescriptionCharacters);
    // Any scope but Restricted discards the domains passed in.
    intent.share_domains = intent.share_scope == ShareScopeDto::Restricted
                               ? normalize_share_domains(intent.share_domains)
                               : std::vector<std::string>{};
    return intent;
}

namespace {

RecordingRegistry<RecordingIntentDto>& intent_registry() {
    static RecordingRegistry<RecordingIntentDto> registry(RecordingRegistry<RecordingIntentDto>::Pruning::Always);
    return registry;
}

std::mutex share_mutex;
// Empty until the first store; each later store replaces scope and domains together.
std::optional<ShareSettings> share_settings;

}  // namespace

void register_recording_intent(const std::string& recording_id, RecordingIntentDto intent) {
    intent_registry().store(recording_id, normalize_recording_intent(std::move(intent)));
}

std::optional<RecordingIntentDto> lookup_recording_intent(const std::string& recording_id) {
    return intent_registry().lookup(recording_id);
}

void store_share_domains(ShareScopeDto scope, const std::vector<std::string>& domains) {
    ShareSettings settings{scope == ShareScopeDto::Restricted ? normalize_share_domains(domains)
                                                              : std::vector<std::string>{},
                           scope};
    // Normalizing is done before locking, so the lock covers just the move.
    std::lock_guard lock(share_mutex);
    share_settings = std::move(settings);
}

std::optional<ShareSettings> load_share_domains() {
    std::lock_guard lock(share_mutex);
    return share_settings;
}

}  // namespace zolmi::recording
