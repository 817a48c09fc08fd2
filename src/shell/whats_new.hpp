#pragma once

// First uses of the features the what's-new notice picks out, kept in this
// run and in "features_tried" of the settings file.

#include <optional>
#include <string_view>

#include "core/task.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::shell {

// Marks a known feature as tried. The first mark of a feature in this run
// starts a save of every tried feature on the blocking pool and answers that
// save's task (callers normally drop it, so they never wait for the file);
// a feature already marked answers none, and an unknown name is only logged.
std::optional<core::Task<void>> record_feature_tried(const platform::framework::AppHandle& app,
                                                     std::string_view feature);

// Takes the features earlier runs saved in "features_tried" into this run's
// set, so the next save keeps them. Names of no known feature, other values
// and a store that cannot be opened are ignored; nothing is written.
void load_tried_features(const platform::framework::AppHandle& app);

}  // namespace zolmi::shell
