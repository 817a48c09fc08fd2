/*
 * Turns captured BGRA frames into small JPEG data URLs and passes them to an emitter until the
 * frame channel closes. The encoder keeps its codec, scaler and two frames between calls and
 * rebuilds them when the input size changes. Each picture is copied into an FFmpeg buffer, scaled
 * and converted to YUV in one step, compressed and wrapped in JSON. A frame that fails is dropped
 * and the loop goes on with the next.
 */
#include "capture/camera_preview.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "core/encoding.hpp"
#include "core/log.hpp"

namespace zolmi::capture {
namespace {

constexpr std::string_view kCameraPreviewLogTarget = "zolmi_desktop_lib::capture::windows_camera";

// Rounds the scaled side, then steps down to an even number because 4:2:0 chroma has half the
// resolution in both directions; 405 gives 404, and 0 or 1 gives the floor of 2. The clamp comes
// before the cast because converting an out-of-range double to an integer is undefined.
std::uint32_t preview_side(std::uint32_t side, double scale) {
    const double v = std::clamp(std::round(side * scale), 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    std::uint32_t out = static_cast<std::uint32_t>(v);
    out -= out % 2;
    return out < 3 ? 2 : out;
}

struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

}  // namespace

// Picks the largest scale that fits 960 x 540 without enlarging: 1920 x 1200 gives min(0.5, 0.45)
// = 0.45, so 864 x 540. A zero side divides to infinity, which leaves the other side or the cap of
// 1 to decide.
PreviewSize preview_size(std::uint32_t width, std::uint32_t height) {
    double g = 960.0 / width;
    const double gy = 540.0 / height;
    if (!std::isnan(gy)) g = std::min(g, gy);
    g = std::min(g, 1.0);
    return {preview_side(width, g), preview_side(height, g)};
}

PreviewEncoder::~PreviewEncoder() { release(); }

// Works before the first build and when called twice, since these calls accept null.
// avcodec_free_context clears codec_ itself, but sws_freeContext does not clear scaler_, hence the
// assignment.
void PreviewEncoder::release() {
    avcodec_free_context(&codec_);
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    source_.reset();
    destination_.reset();
}

// New objects stay in locals until all of them exist, so a failure midway frees just those and
// leaves the previous set with its recorded size. The next frame of the new size then tries again.
core::Status PreviewEncoder::build(std::uint32_t width, std::uint32_t height) {
    const PreviewSize size = preview_size(width, height);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) return core::fail("camera JPEG encoder is unavailable");
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) return core::fail(fmt::format("camera JPEG context: {}", av_error_text(AVERROR(ENOMEM))));
    context->width = static_cast<int>(size.width);
    context->height = static_cast<int>(size.height);
    context->pix_fmt = AV_PIX_FMT_YUVJ420P;
    context->color_range = AVCOL_RANGE_JPEG;
    context->time_base = AVRational{1, 30};
    // Equal limits pin the quantizer, so the quality stays constant and the JPEG size varies with
    // the picture.
    context->qmin = 5;
    context->qmax = 5;
    if (const int rc = avcodec_open2(context, codec, nullptr); rc < 0) {
        avcodec_free_context(&context);
        return core::fail(fmt::format("camera JPEG encoder: {}", av_error_text(rc)));
    }
    SwsContext* scaler = sws_getContext(static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_BGRA,
                                        context->width, context->height, AV_PIX_FMT_YUVJ420P, SWS_AREA, nullptr,
                                        nullptr, nullptr);
    if (!scaler) {
        avcodec_free_context(&context);
        return core::fail(fmt::format("camera preview scaler: {}", av_error_text(AVERROR(EINVAL))));
    }
    auto source = alloc_video_frame(AV_PIX_FMT_BGRA, static_cast<int>(width), static_cast<int>(height));
    auto destination = alloc_video_frame(AV_PIX_FMT_YUVJ420P, context->width, context->height);
    if (!source || !destination) {
        avcodec_free_context(&context);
        sws_freeContext(scaler);
        return core::fail(fmt::format("camera JPEG frame: {}", av_error_text(AVERROR(ENOMEM))));
    }
    release();
    codec_ = context;
    scaler_ = scaler;
    source_ = std::move(source);
    destination_ = std::move(destination);
    input_width_ = width;
    input_height_ = height;
    counter_ = 0;
    return {};
}

core::Result<core::json::OrderedValue> PreviewEncoder::encode(const CapturedFrame& frame) {
    if (!codec_ || input_width_ != frame.width || input_height_ != frame.height) {
        if (auto built = build(frame.width, frame.height); !built) return core::fail(std::move(built.error()));
    }
    const std::size_t row = static_cast<std::size_t>(frame.width) * 4;
    // Rows are copied one by one because linesize may include alignment padding. The size test
    // keeps the reads inside pixels when it holds fewer rows than height says.
    for (std::uint32_t y = 0; y < frame.height && (y + 1) * row <= frame.pixels.size(); ++y) {
        std::copy_n(frame.pixels.data() + y * row, row, source_->data[0] + static_cast<std::ptrdiff_t>(y) * source_->linesize[0]);
    }
    const int rows = sws_scale(scaler_, source_->data, source_->linesize, 0, static_cast<int>(frame.height),
                               destination_->data, destination_->linesize);
    if (rows < 0) return core::fail(fmt::format("camera preview scale: {}", av_error_text(rows)));
    destination_->color_range = AVCOL_RANGE_JPEG;
    // Timestamps count frames in units of the time base and start again at 0 with each newly built
    // codec.
    destination_->pts = counter_++;
    if (const int rc = avcodec_send_frame(codec_, destination_.get()); rc < 0) {
        return core::fail(fmt::format("camera JPEG frame: {}", av_error_text(rc)));
    }
    // MJPEG compresses each picture by itself, so the packet is asked for right after its frame is
    // sent. The smart pointer frees it on the error returns as well.
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (!packet) return core::fail(fmt::format("camera JPEG packet: {}", av_error_text(AVERROR(ENOMEM))));
    if (const int rc = avcodec_receive_packet(codec_, packet.get()); rc < 0) {
        return core::fail(fmt::format("camera JPEG packet: {}", av_error_text(rc)));
    }
    if (!packet->data || packet->size <= 0) return core::fail("camera JPEG packet is empty");
    core::json::OrderedValue payload;
    payload["dataUrl"] = "data:image/jpeg;base64," +
                         core::base64_encode(std::span<const std::uint8_t>(packet->data, static_cast<std::size_t>(packet->size)));
    // The reported size is that of the scaled JPEG, not of the captured frame.
    payload["width"] = destination_->width;
    payload["height"] = destination_->height;
    return payload;
}

void run_camera_preview(PreviewEmitter emit, core::Receiver<CapturedFrame> frames) {
    PreviewEncoder encoder;
    // Stays set for the rest of the run, so a fault that repeats with each frame is logged once
    // and does not flood the log.
    bool logged = false;
    while (auto frame = frames.recv()) {
        auto payload = encoder.encode(*frame);
        if (payload) {
            (void)emit(*payload);  // the bubble may be gone; the preview just goes on
        } else if (!logged) {
            logged = true;
            core::log::warn(kCameraPreviewLogTarget, fmt::format("camera preview frame failed: {}", payload.error().to_string()));
        }
    }
}

}  // namespace zolmi::capture
