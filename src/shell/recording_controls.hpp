#pragma once

// The narrow bar that controls a running recording ("stop-controls") and the
// hint window beside it ("recording-hint"): placing and sizing both, docking
// the collapsed bar to a screen edge, keeping the hint beside the bar,
// clipping the hint to its content on older Windows builds, and keeping both
// out of captures.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/framework/app.hpp"
#include "recording/recording_options.hpp"
#include "shell/window_helpers.hpp"

namespace zolmi::shell {

inline constexpr double kControlsBarHeight = 396;
inline constexpr double kControlsBarWidth = 64;
inline constexpr double kControlsMinPlacedWidth = 56;
inline constexpr double kControlsMargin = 22;
inline constexpr double kWebcamStripGap = 10;
inline constexpr double kHintWidth = 208;
inline constexpr double kHintHeight = 144;

// The last hint the bar's page set (registered state).
struct RecordingControlsHintState {
    std::mutex mutex;
    std::optional<Hint> hint;
};

enum class DockSide { left, right };

// Where the bar was before it docked (registered state).
struct ControlsDockState {
    std::mutex mutex;
    double undocked_x = 0;
    std::optional<DockSide> docked_side;
};

// Whether the hint window is clipped by a region instead of letting clicks through.
bool hint_region_clipping();

// Setup step: registers the two state objects and prepares "recording-hint".
core::Status init_recording_hint_window(const platform::framework::AppHandle& app);

core::Status set_recording_controls_layout(const platform::framework::AppHandle& app,
                                           const std::optional<recording::SourceHighlightRectDto>& rect,
                                           const std::optional<recording::WebcamCaptureDto>& webcam);
// Answers the docked side ("left" / "right") or none.
core::Result<std::optional<std::string>> set_recording_controls_size(const platform::framework::Window& caller,
                                                                     ControlsDockState& dock, double height,
                                                                     std::optional<double> width, bool collapsed);
core::Status set_recording_controls_hint(const platform::framework::Window& caller, RecordingControlsHintState& state,
                                         const std::optional<Hint>& hint);
std::optional<Hint> get_recording_controls_hint(RecordingControlsHintState& state);
core::Status set_recording_hint_bounds_command(const platform::framework::Window& caller, const HintBounds& bounds);

}  // namespace zolmi::shell
