#pragma once

// The native webcam preview: while a camera recording owns the webcam, the
// bubble window shows these frames instead of opening the camera itself.
// Each finished camera frame becomes a small JPEG (at most 960 x 540, fixed
// quantiser) sent to the window "webcam" as "native-webcam-frame".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "capture/camera_frames.hpp"
#include "capture/screen_capture.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

struct AVCodecContext;
struct SwsContext;

namespace zolmi::capture {

inline constexpr std::size_t kCameraPreviewChannelCapacity = 1;

// The JPEG size for a camera frame of width x height.
struct PreviewSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
PreviewSize preview_size(std::uint32_t width, std::uint32_t height);

// The JPEG encoder, its scaler and frames; rebuilt when the input size changes.
class PreviewEncoder {
public:
    PreviewEncoder() = default;
    ~PreviewEncoder();
    PreviewEncoder(const PreviewEncoder&) = delete;
    PreviewEncoder& operator=(const PreviewEncoder&) = delete;

    // The "native-webcam-frame" payload: dataUrl, width, height.
    core::Result<core::json::OrderedValue> encode(const CapturedFrame& frame);

private:
    core::Status build(std::uint32_t width, std::uint32_t height);
    void release();

    AVCodecContext* codec_ = nullptr;
    SwsContext* scaler_ = nullptr;
    AvFramePtr source_;
    AvFramePtr destination_;
    std::uint32_t input_width_ = 0;
    std::uint32_t input_height_ = 0;
    std::int64_t counter_ = 0;
};

// Sends a payload to the "webcam" window.
using PreviewEmitter = std::function<core::Status(const core::json::OrderedValue&)>;

// The thread body ("zolmi-camera-preview"): returns when the channel closes.
void run_camera_preview(PreviewEmitter emit, core::Receiver<CapturedFrame> frames);

}  // namespace zolmi::capture
