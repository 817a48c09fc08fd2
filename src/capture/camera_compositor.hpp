#pragma once

// Camera compositing: the last camera worker. It applies the effects to each
// camera frame with an FFmpeg filter graph (background blurred or replaced
// behind the person's mask, touch-up, automatic lighting), paints the frame
// border and hands the picture to the camera's frame sink. The graph is
// built once per combination of sizes and settings (`EffectGraphKey`) and
// reused until that changes. A failure drops the frame and is reported once
// per combination of settings.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "capture/camera_frames.hpp"
#include "capture/camera_segmentation.hpp"
#include "capture/screen_capture.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"

struct AVFilterGraph;

namespace zolmi::capture {

// Takes a finished frame; answers true while frames are still wanted.
using CameraFrameSink = std::function<bool(CapturedFrame)>;
// Takes the text of an effects failure.
using EffectsErrorReporter = std::function<void(const std::string&)>;

// round(clamp(strength, 0, 1) x 100), halves away from zero.
std::uint8_t touch_up_percent(float strength);

struct EffectGraphKey {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t mask_width = 0;
    std::uint32_t mask_height = 0;
    std::array<std::uint8_t, 3> canvas_rgb{0, 0, 0};
    std::uint8_t touch_up = 0;
    Canvas canvas = Canvas::transparent;
    Background background = Background::original;
    bool auto_lighting = false;
    friend bool operator==(const EffectGraphKey&, const EffectGraphKey&) = default;
};

struct BlurSizes {
    std::uint32_t scaled_width = 0;
    std::uint32_t scaled_height = 0;
    std::uint32_t luma_radius = 0;
    std::uint32_t chroma_radius = 0;
};
BlurSizes blur_sizes(std::uint32_t width, std::uint32_t height);

struct TouchUpSizes {
    std::uint32_t scaled_width = 0;
    std::uint32_t scaled_height = 0;
    double opacity = 1.0;
};
TouchUpSizes touch_up_sizes(std::uint32_t width, std::uint32_t height, std::uint8_t percent);

// The filtergraph text of a key.
std::string effect_graph_text(const EffectGraphKey& key);

struct LightingLevels {
    float input_min = 0.0f;
    float input_max = 1.0f;
    float output_max = 1.0f;
};
LightingLevels lighting_levels(float gain);

// The automatic-lighting gain: moves toward 0.5 / brightness every sixth
// output frame.
struct LightingController {
    float gain = 1.0f;
    std::uint32_t outputs = 0;
    void reset() { *this = {}; }
    // Measures a BGRA picture (when this output is a sixth) against the gain
    // already applied to it, then counts the output.
    void measure(const std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t height,
                 float applied_gain);
};

class CameraCompositor {
public:
    CameraCompositor(CameraFrameSink sink, EffectsErrorReporter reporter,
                     const CameraEffectsStore& store = camera_effects_store());
    ~CameraCompositor();
    CameraCompositor(const CameraCompositor&) = delete;
    CameraCompositor& operator=(const CameraCompositor&) = delete;

    // Handles one message from the segmentation worker.
    void handle(CameraEffectsMessage message);

    // For inspection: the current graph's key and text, and the gain.
    std::optional<EffectGraphKey> graph_key() const;
    std::optional<std::string> graph_text() const;
    const LightingController& lighting() const { return lighting_; }
    float applied_gain() const;

private:
    struct Graph;
    core::Status run(const CapturedFrame& frame, const SegmentationMask* mask, std::vector<CapturedFrame>& out);
    core::Status build(const EffectGraphKey& key);
    void deliver(CapturedFrame frame, const std::optional<EffectSettings>& settings);
    void fail(const std::string& text, const EffectSettings& settings);

    CameraFrameSink sink_;
    EffectsErrorReporter reporter_;
    const CameraEffectsStore& store_;
    std::unique_ptr<Graph> graph_;
    LightingController lighting_;
    std::optional<EffectSettings> failure_memory_;
    bool sink_closed_ = false;
};

// The thread body ("zolmi-camera-compositing"): returns when the masks
// channel is closed.
void run_camera_compositor(core::Receiver<CameraEffectsMessage> masks, CameraFrameSink sink,
                           EffectsErrorReporter reporter);

}  // namespace zolmi::capture
