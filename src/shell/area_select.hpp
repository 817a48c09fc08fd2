#pragma once

// The full-display overlay on which the user drags the area to record or to
// grab: placing it over a display, telling its page what the selection is
// for, and handing the selection (or the cancellation) to a waiting
// screenshot or, when none waits, to the main panel as an event.

#include <mutex>
#include <optional>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "platform/framework/app.hpp"
#include "recording/recording_enums.hpp"
#include "recording/recording_options.hpp"

namespace zolmi::shell {

inline constexpr std::string_view kAreaSelectLabel = "area-select";

// A rectangle when the user completed a selection; none when cancelled.
using AreaSelectReply = core::OneshotSender<std::optional<recording::SourceHighlightRectDto>>;

// The one screenshot that may wait for a selection (process-wide).
class AreaSelectWaiter {
public:
    // Replaces (and thereby cancels) a channel still installed.
    void install(AreaSelectReply reply);
    std::optional<AreaSelectReply> take();

    static AreaSelectWaiter& process_wide();

private:
    std::mutex mutex_;
    std::optional<AreaSelectReply> reply_;
};

core::Status show_area_select(const platform::framework::AppHandle& app, const recording::SourceHighlightRectDto& rect,
                              recording::AreaSelectPurposeDto purpose);
core::Status hide_area_select(const platform::framework::AppHandle& app);
core::Status cancel_area_select(const platform::framework::AppHandle& app);
// `rect` is in the page's logical units relative to the overlay.
core::Status complete_area_select(const platform::framework::AppHandle& app,
                                  const recording::SourceHighlightRectDto& rect);

}  // namespace zolmi::shell
