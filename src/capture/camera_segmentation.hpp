#pragma once

// Person segmentation for the camera effects: the worker between the camera
// thread and the compositing thread. For every frame it reads the effect
// settings; when the background is to change it runs the person-segmentation
// model and attaches an 8-bit person mask (255 person, 0 background) at the
// model's input size.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/camera_effects.hpp"
#include "capture/camera_frames.hpp"
#include "capture/screen_capture.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "platform/segmentation/windows_ml.hpp"

struct SwsContext;

namespace zolmi::platform::camera {
class MediaFoundation;
}

namespace zolmi::capture {

struct EffectSettings {
    float strength = 0.0f;
    bool auto_lighting = false;
    Background background = Background::original;
    Frame frame = Frame::none;
    Canvas canvas = Canvas::transparent;
    std::array<std::uint8_t, 3> canvas_rgb{0, 0, 0};
    friend bool operator==(const EffectSettings&, const EffectSettings&) = default;
};

using EffectSettingsGetter = std::function<std::optional<EffectSettings>()>;

// The settings of the program's store: none while the effects hold a failure.
std::optional<EffectSettings> camera_effect_settings();
// The same over another store.
std::optional<EffectSettings> effect_settings_of(const CameraEffectsStore& store);

struct SegmentationMask {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bytes;
};

// No mask was needed, a failure text, or the mask.
using MaskOutcome = std::variant<std::monostate, std::string, SegmentationMask>;

struct CameraEffectsMessage {
    CapturedFrame frame;
    MaskOutcome mask;
    std::optional<EffectSettings> settings;
};

inline constexpr std::size_t kCameraEffectsChannelCapacity = 2;

// The model beside the program: resources/segmentation/selfie_segmenter.onnx.
std::filesystem::path segmentation_model_path(const std::filesystem::path& resource_dir);

// "\\?\C:\..." opens as "C:\..."; "\\?\UNC\..." stays as it is.
std::string strip_verbatim_prefix(const std::string& path);

enum class TensorLayout { channels_first, channels_last };

// The model's input shape with dynamic dimensions set to 1, and its layout,
// or "unexpected segmentation input shape [..]".
struct InputShape {
    std::vector<std::int64_t> dims;
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    TensorLayout layout = TensorLayout::channels_first;
};
core::Result<InputShape> segmentation_input_shape(std::vector<std::int64_t> dims);

// Box mean over a 5 x 5 window (fewer samples at the borders), separable.
void smooth_mask(const std::vector<float>& in, std::vector<float>& out, std::uint32_t width, std::uint32_t height,
                 std::vector<float>& scratch);

// Temporal smoothing and the guided filter (radius 2, epsilon 0.001) over a
// model output of width x height values, guided by the luma of the scaled
// frame's RGB bytes; the result as mask bytes.
class MaskFilter {
public:
    SegmentationMask apply(const std::vector<float>& values, const std::vector<std::uint8_t>& rgb,
                           std::uint32_t width, std::uint32_t height, core::Instant captured_at);

private:
    std::vector<float> previous_;
    std::optional<core::Instant> previous_at_;
    std::vector<float> guide_, m_, tmp_, mean_i_, mean_p_, corr_i_, corr_ip_, a_, b_, product_;
};

// The model session, its scaler and buffers; lives on the segmentation thread.
class Segmenter {
public:
    Segmenter(std::shared_ptr<platform::segmentation::WindowsMl> ml, std::filesystem::path model_path);
    ~Segmenter();
    Segmenter(const Segmenter&) = delete;
    Segmenter& operator=(const Segmenter&) = delete;

    // Makes the session fail with this text from now on.
    void set_failed(std::string text);
    // The mask of one frame: loads the model the first time; a load failure
    // is kept and returned for every later frame.
    core::Result<SegmentationMask> segment(const CapturedFrame& frame);
    bool loaded() const { return session_ != nullptr; }
    const InputShape& shape() const { return shape_; }

private:
    core::Status load();

    std::shared_ptr<platform::segmentation::WindowsMl> ml_;
    std::filesystem::path model_path_;
    std::optional<std::string> failed_;
    std::unique_ptr<platform::segmentation::LearningModelSession> session_;
    std::unique_ptr<platform::segmentation::LearningModelBinding> binding_;
    std::string input_name_;
    std::string output_name_;
    InputShape shape_;
    SwsContext* scaler_ = nullptr;
    std::uint32_t scaler_width_ = 0;
    std::uint32_t scaler_height_ = 0;
    AvFramePtr source_;
    AvFramePtr destination_;
    std::vector<std::uint8_t> rgb_;
    std::vector<float> input_;
    MaskFilter filter_;
};

struct SegmentationDeps {
    std::shared_ptr<platform::segmentation::WindowsMl> ml = platform::segmentation::system_windows_ml();
    // Where the thread initialises COM; none skips it.
    std::shared_ptr<platform::camera::MediaFoundation> com;
};

// The thread body ("zolmi-camera-segmentation"): returns when the frames
// channel is closed or the compositing thread is gone.
void run_camera_segmentation(std::filesystem::path model_path, EffectSettingsGetter settings,
                             core::Receiver<CapturedFrame> frames, core::Sender<CameraEffectsMessage> masks,
                             SegmentationDeps deps = {});

}  // namespace zolmi::capture
