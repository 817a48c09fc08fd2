#pragma once

// The webcam bubble at the start of a recording: laid out for the recording's
// webcam options over the recorded display and shown.

#include <optional>

#include "core/error.hpp"
#include "platform/framework/app.hpp"
#include "recording/recording_options.hpp"
#include "shell/placement.hpp"

namespace zolmi::shell {

// Does nothing when the webcam is off. Otherwise lays "webcam" out for the
// options inside the recorded display (physical; a fixed 1280 x 720 area at
// 80, 80 when none is known), keeps it on top, announces the layout, shows
// the bubble and starts its camera. An error names the step that failed;
// a bubble that could not be shown is hidden again.
core::Status prepare_webcam_for_recording(const platform::framework::AppHandle& app,
                                          const recording::WebcamCaptureDto& webcam,
                                          const std::optional<RectF>& display_rect);

}  // namespace zolmi::shell
