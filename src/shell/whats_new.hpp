#pragma once

// The what's-new notice after an update: whether this launch follows one,
// the version whose notice was last acknowledged ("whats_new_seen_version"),
// this run's acknowledgement and snooze, the first uses of nine named
// features ("features_tried"), and the "whats-new" window. The back end never
// opens the window by itself; the front end asks, or the tray item does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::shell {

inline constexpr std::string_view kWhatsNewLabel = "whats-new";
inline constexpr std::string_view kWhatsNewFromVariable = "ZOLMI_DESKTOP_WHATS_NEW_FROM";

// Whether this launch follows an update, fixed for the run.
struct WhatsNewLaunch {
    std::optional<std::string> previous;  // the version the notice compares against
    bool updated = false;
    bool operator==(const WhatsNewLaunch&) const = default;
};

// The notice as the front end sees it.
struct WhatsNewState {
    std::string current_version;
    std::optional<std::string> previous_version;
    bool updated = false;
    bool pending = false;
    std::vector<std::string> tried;  // in the order of the feature table
};
// {"currentVersion","previousVersion","updated","pending","tried"}
core::json::OrderedValue to_json(const WhatsNewState& state);

// Version order: trimmed, leading lower-case "v"s dropped, cut at the first
// "-" or "+", split on "."; a part that is not a plain decimal (one leading
// "+" allowed) or overflows reads as 0.
std::vector<std::uint64_t> parse_version_parts(std::string_view text);
// Part by part, a missing part counting as 0.
int compare_versions(std::string_view a, std::string_view b);

// The rules of the launch record, first match wins: the preview variable
// (trimmed, not empty), then a stored seen version (updated when older than
// the current one), else updated exactly when the setup flow was completed.
WhatsNewLaunch decide_whats_new_launch(const std::optional<std::string>& from_variable,
                                       const std::optional<std::string>& seen_version,
                                       std::string_view current_version, bool onboarding_completed);

// The application's package version.
std::string current_app_version(const platform::framework::AppHandle& app);

// The launch record, computed once per run on first use.
const WhatsNewLaunch& load_whats_new_launch(const platform::framework::AppHandle& app);

// Setup-time step: takes the saved tried features into the run, fixes the
// launch record, logs it, and on a first run records the current version as
// seen. Failures are logged.
void init_whats_new_at_setup(const platform::framework::AppHandle& app);

// Marks a known feature as tried. The first mark of a feature in this run
// starts a save of every tried feature on the blocking pool, followed by
// "whats-new-changed", and answers that task (callers normally drop it, so
// they never wait for the file); a feature already marked answers none, and
// an unknown name is only logged.
std::optional<core::Task<void>> record_feature_tried(const platform::framework::AppHandle& app,
                                                     std::string_view feature);

// Takes the features earlier runs saved in "features_tried" into this run's
// set, so the next save keeps them. Names of no known feature, other values
// and a store that cannot be opened are ignored; nothing is written.
void load_tried_features(const platform::framework::AppHandle& app);

// `mark_feature_tried`: a name of the table is recorded, any other fails
// with "unknown feature: {}".
core::Status mark_feature_tried(const platform::framework::AppHandle& app, std::string_view feature);

WhatsNewState whats_new_state(const platform::framework::AppHandle& app);

// "whats-new-changed" with the current state to every window; a failed send
// is ignored.
void emit_whats_new_changed(const platform::framework::AppHandle& app);

// Records the current version as seen (pending turns false for the run even
// when that save fails), then announces the change. Fails with "Zolmi
// couldn't save that: {}".
core::Status acknowledge_whats_new(const platform::framework::AppHandle& app);

// Quiets the notice for the rest of the run, then announces the change.
void snooze_whats_new(const platform::framework::AppHandle& app);

// Creates or brings forward the "whats-new" window ("Finish the recording
// first." while a capture is active). Opening after an update acknowledges
// the notice once.
core::Status open_whats_new(const platform::framework::AppHandle& app, std::optional<std::string> feature);

// The tray item: opens the window on the async runtime; a failure is logged.
void open_whats_new_from_tray(const platform::framework::AppHandle& app);

}  // namespace zolmi::shell
