/*
 * Turns camera frames into person masks on a worker loop: run_camera_segmentation receives a
 * frame, reads the effect settings, has a Segmenter compute a mask if the background is to change,
 * and sends frame, mask and settings on as one message. The Segmenter loads the model on its first
 * use, scales the frame to the model's input size, evaluates it and hands the raw values to its
 * MaskFilter. The filter blends them with the previous mask and fits them to the edges of the
 * scaled picture. Frames must arrive in capture order, since the filter and the scaler keep state
 * between calls. A failed mask travels as text in the message, so the frame itself still gets
 * through.
 */
#include "capture/camera_segmentation.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/camera/media_foundation.hpp"

namespace zolmi::capture {

namespace ml = platform::segmentation;

// The store holds either the effects or something else, such as a failure; without effects the
// result is empty and the worker sends the frame without a mask. Otherwise the result joins two
// separate reads of the store, current() and look().
std::optional<EffectSettings> effect_settings_of(const CameraEffectsStore& store) {
    const auto current = store.current();
    const auto* effects = std::get_if<CameraEffects>(&current);
    if (!effects) return std::nullopt;
    const auto look = store.look();
    return EffectSettings{look.strength,  look.auto_lighting,  effects->background,
                          effects->frame, effects->canvas, effects->canvas_rgb};
}

std::optional<EffectSettings> camera_effect_settings() { return effect_settings_of(camera_effects_store()); }

std::filesystem::path segmentation_model_path(const std::filesystem::path& resource_dir) {
    return resource_dir / "segmentation" / "selfie_segmenter.onnx";
}

// A UNC path keeps its prefix because cutting four characters would leave "UNC\server\share",
// which is a relative path.
std::string strip_verbatim_prefix(const std::string& path) {
    if (path.starts_with("\\\\?\\") && path.compare(4, 4, "UNC\\") != 0) return path.substr(4);
    return path;
}

// Takes the dimensions by value because they are corrected in place and then moved into the
// result. For example [-1, 3, 256, 256] becomes [1, 3, 256, 256], channels first, while [-1, 256,
// 256, 3] becomes channels last. Channels first is tested first, so it wins when both positions
// hold 3. The error text shows the corrected numbers.
core::Result<InputShape> segmentation_input_shape(std::vector<std::int64_t> dims) {
    for (auto& d : dims) {
        if (d <= 0) d = 1;
    }
    InputShape shape;
    if (dims.size() == 4 && dims[0] == 1) {
        if (dims[1] == 3) {
            shape.layout = TensorLayout::channels_first;
            shape.height = static_cast<std::uint32_t>(dims[2]);
            shape.width = static_cast<std::uint32_t>(dims[3]);
            shape.dims = std::move(dims);
            return shape;
        }
        if (dims[3] == 3) {
            shape.layout = TensorLayout::channels_last;
            shape.height = static_cast<std::uint32_t>(dims[1]);
            shape.width = static_cast<std::uint32_t>(dims[2]);
            shape.dims = std::move(dims);
            return shape;
        }
    }
    return core::fail(fmt::format("unexpected segmentation input shape [{}]", fmt::join(dims, ", ")));
}

// Averages along the rows into scratch, then along the columns into out. Dividing by the real
// sample count in both passes gives the plain mean of the part of the window inside the image. The
// input must hold width * height values, and scratch must be a different buffer from the other two
// because the second pass reads it while writing out.
void smooth_mask(const std::vector<float>& in, std::vector<float>& out, std::uint32_t width, std::uint32_t height,
                 std::vector<float>& scratch) {
    const std::size_t n = static_cast<std::size_t>(width) * height;
    scratch.resize(n);
    out.resize(n);
    for (std::uint32_t y = 0; y < height; ++y) {
        const float* row = in.data() + static_cast<std::size_t>(y) * width;
        float* dst = scratch.data() + static_cast<std::size_t>(y) * width;
        for (std::uint32_t x = 0; x < width; ++x) {
            // The test comes before the subtraction because x is unsigned and x - 2 would wrap
            // near the left border. With width 5, x = 0 averages columns 0 to 2 (three samples)
            // and x = 2 averages columns 0 to 4 (five).
            const std::uint32_t lo = x >= 2 ? x - 2 : 0, hi = std::min(width - 1, x + 2);
            float sum = 0;
            for (std::uint32_t i = lo; i <= hi; ++i) sum += row[i];
            dst[x] = sum / static_cast<float>(hi - lo + 1);
        }
    }
    for (std::uint32_t x = 0; x < width; ++x) {
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint32_t lo = y >= 2 ? y - 2 : 0, hi = std::min(height - 1, y + 2);
            float sum = 0;
            for (std::uint32_t i = lo; i <= hi; ++i) sum += scratch[static_cast<std::size_t>(i) * width + x];
            out[static_cast<std::size_t>(y) * width + x] = sum / static_cast<float>(hi - lo + 1);
        }
    }
}

SegmentationMask MaskFilter::apply(const std::vector<float>& values, const std::vector<std::uint8_t>& rgb,
                                   std::uint32_t width, std::uint32_t height, core::Instant captured_at) {
    const std::size_t n = static_cast<std::size_t>(width) * height;
    // The old mask is dropped on the first frame, when the number of pixels changes, or after a
    // gap of more than 250 ms, when it would say little about the present picture.
    const bool reset = previous_.size() != n || !previous_at_ ||
                       captured_at - *previous_at_ > std::chrono::milliseconds(250);
    previous_at_ = captured_at;
    previous_.resize(n);
    m_.resize(n);
    guide_.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        const float v = std::clamp(values[p], 0.0f, 1.0f);
        float m = v;
        if (!reset) {
            const float m0 = previous_[p];
            const float d = v - m0;
            // Small changes are halved to calm flicker, large ones are taken at once so that a
            // moving person leaves no trail. From 0.40, a new value of 0.60 gives 0.50, but 0.80
            // differs by more than 0.25 and is used as it is.
            m = std::fabs(d) > 0.25f ? v : m0 + 0.5f * d;
        }
        // The blended value is stored, not the model's, so a steady pixel halves its remaining
        // distance with each frame.
        previous_[p] = m;
        m_[p] = m;
        guide_[p] = (0.299f * rgb[p * 3] + 0.587f * rgb[p * 3 + 1] + 0.114f * rgb[p * 3 + 2]) / 255.0f;
    }
    // Keeps the division below defined where the picture is flat and the variance is zero. There a
    // becomes about 0 and b the local mean of the mask, which is plain smoothing; where the
    // variance is far above 0.001 the mask follows the picture's edges.
    constexpr float kEpsilon = 0.001f;
    smooth_mask(guide_, mean_i_, width, height, tmp_);
    smooth_mask(m_, mean_p_, width, height, tmp_);
    product_.resize(n);
    // product_ serves for both products, so the first must be smoothed into corr_i_ before the
    // second overwrites it.
    for (std::size_t p = 0; p < n; ++p) product_[p] = guide_[p] * guide_[p];
    smooth_mask(product_, corr_i_, width, height, tmp_);
    for (std::size_t p = 0; p < n; ++p) product_[p] = guide_[p] * m_[p];
    smooth_mask(product_, corr_ip_, width, height, tmp_);
    a_.resize(n);
    b_.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        // Variance as the mean of the squares minus the square of the mean; the next line gets the
        // covariance of picture and mask the same way.
        const float var = corr_i_[p] - mean_i_[p] * mean_i_[p];
        a_[p] = (corr_ip_[p] - mean_i_[p] * mean_p_[p]) / (var + kEpsilon);
        b_[p] = mean_p_[p] - a_[p] * mean_i_[p];
    }
    // The means of a and b reuse the buffers of the means of I and p.
    smooth_mask(a_, mean_i_, width, height, tmp_);
    smooth_mask(b_, mean_p_, width, height, tmp_);
    SegmentationMask mask{width, height, std::vector<std::uint8_t>(n)};
    for (std::size_t p = 0; p < n; ++p) {
        // The linear model can overshoot at strong edges, and a value outside 0 to 1 would not fit
        // a byte after scaling.
        const float q = std::clamp(mean_i_[p] * guide_[p] + mean_p_[p], 0.0f, 1.0f);
        mask.bytes[p] = static_cast<std::uint8_t>(std::round(q * 255.0f));
    }
    return mask;
}

Segmenter::Segmenter(std::shared_ptr<ml::WindowsMl> ml, std::filesystem::path model_path)
    : ml_(std::move(ml)), model_path_(std::move(model_path)) {}

Segmenter::~Segmenter() { sws_freeContext(scaler_); }

void Segmenter::set_failed(std::string text) { failed_ = std::move(text); }

// Members are assigned only after the last step that can fail, so a set session_ means that the
// binding, the names and the shape are ready too. segment() relies on this.
core::Status Segmenter::load() {
    const std::string path = strip_verbatim_prefix(model_path_.string());
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return core::fail(fmt::format("segmentation model missing at {}", path));
    auto model = ml_->load_from_file_path(path);
    if (!model) return core::fail(fmt::format("load segmentation model: {}", model.error().to_string()));
    auto inputs = ml_->input_features(*model);
    // An empty list becomes an error here, so that front() below has an element to return.
    if (inputs && inputs->empty()) inputs = core::fail(platform::camera::system_error(0x8000000B));
    if (!inputs) return core::fail(fmt::format("segmentation model input: {}", inputs.error().to_string()));
    auto outputs = ml_->output_features(*model);
    if (outputs && outputs->empty()) outputs = core::fail(platform::camera::system_error(0x8000000B));
    if (!outputs) return core::fail(fmt::format("segmentation model output: {}", outputs.error().to_string()));
    auto input_name = ml_->feature_name(inputs->front());
    if (!input_name) return core::fail(input_name.error().to_string());
    auto output_name = ml_->feature_name(outputs->front());
    if (!output_name) return core::fail(output_name.error().to_string());
    if (!inputs->front().tensor_shape) {
        return core::fail(fmt::format("segmentation model input is not a tensor: {}",
                                      platform::camera::system_error(0x80004002).to_string()));
    }
    auto shape = segmentation_input_shape(*inputs->front().tensor_shape);
    if (!shape) return core::fail(std::move(shape.error()));
    auto device = ml_->create_device(ml::DeviceKind::Cpu);
    if (!device) return core::fail(fmt::format("segmentation device: {}", device.error().to_string()));
    auto session = ml_->create_session(*model, *device);
    if (!session) return core::fail(fmt::format("segmentation session: {}", session.error().to_string()));
    auto binding = ml_->create_binding(**session);
    if (!binding) return core::fail(fmt::format("segmentation binding: {}", binding.error().to_string()));
    session_ = std::move(*session);
    binding_ = std::move(*binding);
    input_name_ = std::move(*input_name);
    output_name_ = std::move(*output_name);
    shape_ = std::move(*shape);
    // The buffers are sized once, since the model's input size stays the same after loading.
    const std::size_t n = static_cast<std::size_t>(shape_.width) * shape_.height;
    rgb_.resize(n * 3);
    input_.resize(n * 3);
    return {};
}

// Only a load failure or set_failed() is permanent. Errors in scaling, binding or running are
// returned for this frame, and the next frame tries again.
core::Result<SegmentationMask> Segmenter::segment(const CapturedFrame& frame) {
    if (failed_) return core::fail(*failed_);
    if (!session_) {
        if (auto loaded = load(); !loaded) {
            failed_ = loaded.error().to_string();
            return core::fail(*failed_);
        }
    }
    const std::uint32_t W = shape_.width, H = shape_.height;
    if (!scaler_ || scaler_width_ != frame.width || scaler_height_ != frame.height) {
        sws_freeContext(scaler_);
        scaler_ = sws_getContext(static_cast<int>(frame.width), static_cast<int>(frame.height), AV_PIX_FMT_BGRA,
                                 static_cast<int>(W), static_cast<int>(H), AV_PIX_FMT_RGB24, SWS_AREA, nullptr,
                                 nullptr, nullptr);
        source_ = alloc_video_frame(AV_PIX_FMT_BGRA, static_cast<int>(frame.width), static_cast<int>(frame.height));
        destination_ = alloc_video_frame(AV_PIX_FMT_RGB24, static_cast<int>(W), static_cast<int>(H));
        if (!scaler_ || !source_ || !destination_) {
            sws_freeContext(scaler_);
            // Cleared so that the next frame builds the scaler again instead of using a freed one.
            scaler_ = nullptr;
            return core::fail(fmt::format("segmentation scaler: {}", av_error_text(AVERROR(EINVAL))));
        }
        scaler_width_ = frame.width;
        scaler_height_ = frame.height;
    }
    if (!scaler_) return core::fail("segmentation scaler missing");
    // Captured rows are taken as tightly packed, four bytes per pixel, while the FFmpeg frame may
    // pad its rows, hence the copy row by row. The loop condition stops before a row that the
    // pixel buffer does not fully hold.
    const std::size_t row = static_cast<std::size_t>(frame.width) * 4;
    for (std::uint32_t y = 0; y < frame.height && (y + 1) * row <= frame.pixels.size(); ++y) {
        std::copy_n(frame.pixels.data() + y * row, row, source_->data[0] + static_cast<std::ptrdiff_t>(y) * source_->linesize[0]);
    }
    const int rows = sws_scale(scaler_, source_->data, source_->linesize, 0, static_cast<int>(frame.height),
                               destination_->data, destination_->linesize);
    if (rows < 0) return core::fail(fmt::format("segmentation scale: {}", av_error_text(rows)));
    // Removes the row padding: the tensor loop and the mask filter both index this buffer as p *
    // 3.
    for (std::uint32_t y = 0; y < H; ++y) {
        std::copy_n(destination_->data[0] + static_cast<std::ptrdiff_t>(y) * destination_->linesize[0],
                    std::size_t{W} * 3, rgb_.data() + static_cast<std::size_t>(y) * W * 3);
    }
    const std::size_t plane = static_cast<std::size_t>(W) * H;
    for (std::size_t p = 0; p < plane; ++p) {
        for (std::size_t c = 0; c < 3; ++c) {
            const float v = static_cast<float>(rgb_[p * 3 + c]) / 255.0f;
            if (shape_.layout == TensorLayout::channels_first) {
                // With a 256 x 256 input a plane has 65536 values, so green (c = 1) of pixel 10
                // lands at 65546 here and at 31 in the other layout.
                input_[c * plane + p] = v;
            } else {
                input_[p * 3 + c] = v;
            }
        }
    }
    auto tensor = ml_->create_tensor(shape_.dims, input_);
    if (!tensor) return core::fail(fmt::format("segmentation input: {}", tensor.error().to_string()));
    if (auto bound = ml_->bind(*binding_, input_name_, std::move(*tensor)); !bound) {
        return core::fail(fmt::format("segmentation bind: {}", bound.error().to_string()));
    }
    auto results = session_->evaluate(*binding_, "");
    if (!results) return core::fail(fmt::format("segmentation run: {}", results.error().to_string()));
    auto output = results->outputs.find(output_name_);
    if (output == results->outputs.end()) {
        return core::fail(
            fmt::format("segmentation output: {}", platform::camera::system_error(0x80070490).to_string()));
    }
    // Surplus values are cut off and a short output is refused below, because the filter reads one
    // value for each pixel without checking.
    std::vector<float> values(output->second.values.begin(),
                              output->second.values.begin() +
                                  static_cast<std::ptrdiff_t>(std::min(plane, output->second.values.size())));
    if (values.size() < plane) {
        return core::fail(fmt::format("segmentation output has {} values, expected {}", values.size(), plane));
    }
    // The filter is guided by the same scaled pixels the model saw, so mask and guide match pixel
    // by pixel. Frames that failed earlier do not touch its history.
    return filter_.apply(values, rgb_, W, H, frame.captured_at);
}

void run_camera_segmentation(std::filesystem::path model_path, EffectSettingsGetter settings,
                             core::Receiver<CapturedFrame> frames, core::Sender<CameraEffectsMessage> masks,
                             SegmentationDeps deps) {
    Segmenter segmenter(deps.ml, std::move(model_path));
    // Set only when this thread's own COM initialisation succeeded, so that the call at the end is
    // balanced. A thread already in another COM mode carries on without it; other errors make each
    // requested mask fail with the text, while frames keep flowing.
    bool com_initialised = false;
    if (deps.com) {
        auto com = deps.com->co_initialize_multithreaded();
        if (com) {
            com_initialised = true;
        } else if (platform::camera::hresult_of(com.error()) != platform::camera::kRpcEChangedMode) {
            segmenter.set_failed(fmt::format("Camera failed to start: COM {}", com.error().to_string()));
        }
    }
    while (auto frame = frames.recv()) {
        CameraEffectsMessage message;
        // Read for each frame and sent along with it, so the receiver sees the same settings that
        // decided whether a mask was made.
        message.settings = settings ? settings() : std::nullopt;
        // Background::original needs no mask, so the model is not loaded until another background
        // is chosen.
        if (message.settings && message.settings->background != Background::original) {
            auto mask = segmenter.segment(*frame);
            if (mask) {
                message.mask = std::move(*mask);
            } else {
                message.mask = mask.error().to_string();
            }
        }
        // Moved only now, because segment() reads the frame's pixels and time.
        message.frame = std::move(*frame);
        if (!masks.send(std::move(message))) break;  // the compositing thread is gone
    }
    if (com_initialised) deps.com->co_uninitialize();
}

}  // namespace zolmi::capture
