#pragma once

// The frame around the source the user is about to record: the window
// "source-highlight" placed exactly over a rectangle while a source is being
// chosen. While the recorder shows its own frame around a running capture,
// the show and hide commands leave the window alone.

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "platform/framework/app.hpp"
#include "recording/recording_options.hpp"

namespace zolmi::shell {

inline constexpr std::string_view kSourceHighlightLabel = "source-highlight";

// Saturating conversions of front-end numbers: rounded half away from zero,
// not-a-number as 0.
std::int32_t round_to_i32(double value);
// As above, raised to at least `minimum`.
std::uint32_t round_to_u32(double value, std::uint32_t minimum = 0);

// The command "show_source_highlight": a preview frame over `rect`.
core::Status show_source_highlight(const platform::framework::AppHandle& app,
                                   const recording::SourceHighlightRectDto& rect);
// The command "hide_source_highlight".
core::Status hide_source_highlight(const platform::framework::AppHandle& app);
// Hides the frame whatever the recorder shows (the dismissal of the capture
// set-up overlays).
core::Status hide_source_highlight_window(const platform::framework::AppHandle& app);

}  // namespace zolmi::shell
