/*
 * Paints pixels on the CPU in packed BGRA, for the picture behind a person and for the border
 * around a finished picture. A background is first painted as BGRA by colour, gradient or scaled
 * image, and libswscale then converts it to YUV420P. The border painter works out one thickness
 * for the picture and asks for a colour pixel by pixel, so patterns depend only on position and
 * thickness. Nothing is kept between calls; failures come back as texts.
 */
#include "capture/camera_canvas.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

extern "C" {
#include <libswscale/swscale.h>
}

namespace zolmi::capture {
namespace {

// Fields are in red, green, blue order, while the pixel writers store blue first.
struct Rgb {
    std::uint8_t r, g, b;
};

constexpr Rgb kInk{10, 13, 22};
constexpr Rgb kCream{250, 246, 240};
constexpr Rgb kCoral{255, 77, 41};
constexpr Rgb kWhite{238, 240, 245};
constexpr Rgb kAmber{255, 176, 32};
constexpr Rgb kBlue{87, 131, 225};
constexpr Rgb kConfettiBase{248, 243, 232};
constexpr Rgb kConfetti[4] = {{247, 214, 81}, {137, 107, 218}, {244, 118, 129}, {85, 183, 156}};
constexpr Rgb kLeaf{68, 120, 82};
constexpr Rgb kLeafGround{214, 231, 207};

struct SwsDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

void fill(std::vector<std::uint8_t>& bgra, Rgb colour) {
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
        bgra[i] = colour.b;
        bgra[i + 1] = colour.g;
        bgra[i + 2] = colour.r;
        bgra[i + 3] = 255;
    }
}

// Clamps before the cast, because converting a float outside the byte's range is undefined.
std::uint8_t round_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

// Projects each pixel centre onto the diagonal from the bottom left corner (t near 0) to the top
// right (t near 1); the picture's centre gets 0.5. Red stays at 255 while green climbs from 77 to
// 176 and blue falls from 41 to 33.
void paint_sunset(std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h) {
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    const float denom = fw * fw + fh * fh;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            float t = ((static_cast<float>(x) + 0.5f) * fw + (fh - static_cast<float>(y) - 0.5f) * fh) / denom;
            t = std::clamp(t, 0.0f, 1.0f);
            std::uint8_t* p = bgra.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            p[0] = round_byte(41.0f - 8.0f * t);
            p[1] = round_byte(77.0f + 99.0f * t);
            p[2] = 255;
            p[3] = 255;
        }
    }
}

// Scales the image until it covers the canvas, then copies out the centred part. The larger of the
// two ratios is used, so neither side falls short: a 400x300 image on 1280x720 has ratios 3.2 and
// 2.4, becomes 1280x960 and loses 120 rows at the top and at the bottom. The image must hold width
// * height * 4 bytes.
core::Status paint_image(std::vector<std::uint8_t>& bgra, const BackgroundImage& image, std::uint32_t w,
                         std::uint32_t h) {
    const double iw = image.width, ih = image.height;
    double f = static_cast<double>(w) / iw;
    const double fy = static_cast<double>(h) / ih;
    if (!std::isnan(fy)) f = std::max(f, fy);
    // Rounding up and the lower bound of w keep the scaled picture at least as large as the
    // canvas, which the crop below relies on.
    const auto sw = std::max<std::uint32_t>(w, static_cast<std::uint32_t>(std::ceil(iw * f)));
    const auto sh = std::max<std::uint32_t>(h, static_cast<std::uint32_t>(std::ceil(ih * f)));
    SwsPtr scaler(sws_getContext(static_cast<int>(image.width), static_cast<int>(image.height), AV_PIX_FMT_RGBA,
                                 static_cast<int>(sw), static_cast<int>(sh), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                 nullptr, nullptr));
    auto source = alloc_video_frame(AV_PIX_FMT_RGBA, static_cast<int>(image.width), static_cast<int>(image.height));
    auto scaled = alloc_video_frame(AV_PIX_FMT_BGRA, static_cast<int>(sw), static_cast<int>(sh));
    if (!scaler || !source || !scaled) return core::fail(fmt::format("camera background scale: {}", av_error_text(AVERROR(ENOMEM))));
    // Copied row by row because a frame's line size may include padding that the packed image does
    // not have.
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::copy_n(image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4, image.width * 4,
                    source->data[0] + static_cast<std::ptrdiff_t>(y) * source->linesize[0]);
    }
    const int rows = sws_scale(scaler.get(), source->data, source->linesize, 0, static_cast<int>(image.height),
                               scaled->data, scaled->linesize);
    if (rows < 0) return core::fail(fmt::format("camera background scale: {}", av_error_text(rows)));
    // An odd surplus leaves its extra column or row on the right or bottom.
    const std::uint32_t left = (sw - w) / 2, top = (sh - h) / 2;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* src =
            scaled->data[0] + static_cast<std::ptrdiff_t>(y + top) * scaled->linesize[0] + std::size_t{left} * 4;
        std::copy_n(src, std::size_t{w} * 4, bgra.data() + static_cast<std::size_t>(y) * w * 4);
    }
    return {};
}

}  // namespace

core::Result<std::vector<std::uint8_t>> paint_canvas_bgra(Canvas canvas, const std::array<std::uint8_t, 3>& canvas_rgb,
                                                          std::uint32_t width, std::uint32_t height,
                                                          const CameraEffectsStore& store) {
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
    // The result has no transparency, so the transparent canvas is painted like ink. Values
    // without a case of their own are looked up as images in the store, where both an error and an
    // empty answer end the painting.
    switch (canvas) {
        case Canvas::transparent:
        case Canvas::ink: fill(bgra, kInk); break;
        case Canvas::cream: fill(bgra, kCream); break;
        case Canvas::solid: fill(bgra, {canvas_rgb[0], canvas_rgb[1], canvas_rgb[2]}); break;
        case Canvas::sunset: paint_sunset(bgra, width, height); break;
        default: {
            auto image = store.background_image(canvas);
            if (!image) return core::fail(std::move(image.error()));
            if (!*image) return core::fail("camera background image is unavailable");
            if (auto painted = paint_image(bgra, **image, width, height); !painted) {
                return core::fail(std::move(painted.error()));
            }
        }
    }
    return bgra;
}

core::Result<AvFramePtr> build_canvas_background(Canvas canvas, const std::array<std::uint8_t, 3>& canvas_rgb,
                                                 std::uint32_t width, std::uint32_t height,
                                                 const CameraEffectsStore& store) {
    auto bgra = paint_canvas_bgra(canvas, canvas_rgb, width, height, store);
    if (!bgra) return core::fail(std::move(bgra.error()));
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    auto yuv = alloc_video_frame(AV_PIX_FMT_YUV420P, w, h);
    SwsPtr scaler(
        sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!yuv || !scaler) {
        return core::fail(fmt::format("camera background conversion: {}", av_error_text(AVERROR(ENOMEM))));
    }
    // Packed BGRA has a single plane, and the vector has no row padding, so the stride is exactly
    // four bytes per pixel.
    const std::uint8_t* src[4] = {bgra->data(), nullptr, nullptr, nullptr};
    const int src_stride[4] = {w * 4, 0, 0, 0};
    const int rows = sws_scale(scaler.get(), src, src_stride, 0, h, yuv->data, yuv->linesize);
    if (rows < 0) return core::fail(fmt::format("camera background conversion: {}", av_error_text(rows)));
    return yuv;
}

// ---- frame borders -------------------------------------------------------------

std::uint32_t frame_border_thickness(Frame frame, std::uint32_t width, std::uint32_t height) {
    std::uint32_t divisor = 0;
    switch (frame) {
        case Frame::none: return 0;
        case Frame::coral:
        case Frame::white:
        case Frame::amber: divisor = 80; break;
        default: divisor = 18; break;
    }
    return std::max<std::uint32_t>(3, std::min(width, height) / divisor);
}

void frame_border_pixel(Frame frame, std::uint32_t c, std::uint32_t width, std::uint32_t x, std::uint32_t y,
                        std::span<std::uint8_t> picture) {
    const std::size_t index = (static_cast<std::size_t>(y) * width + x) * 4;
    if (index + 3 >= picture.size()) return;
    Rgb colour = kCoral;
    switch (frame) {
        case Frame::none: return;
        case Frame::coral: colour = kCoral; break;
        case Frame::white: colour = kWhite; break;
        case Frame::amber: colour = kAmber; break;
        // Squares with sides of c pixels alternate like a chessboard; c must not be zero here.
        case Frame::geometric: colour = ((x / c + y / c) % 2 == 0) ? kCoral : kBlue; break;
        case Frame::confetti: {
            // Cell size is half the thickness, but at least 4. With c = 40 the cell is 20, and
            // pixels whose x + y leaves a remainder of 0 to 6 form diagonal base-coloured bands.
            const std::uint32_t g = c / 2 >= 5 ? c / 2 : 4;
            if (((x % g) + (y % g)) % g <= g / 3) {
                colour = kConfettiBase;
            } else {
                const std::int64_t diff = static_cast<std::int64_t>(y / g) - static_cast<std::int64_t>(x / g);
                // The second remainder keeps the index within 0 to 3 when the difference is
                // negative: -1 gives 3.
                colour = kConfetti[((diff % 4) + 4) % 4];
            }
            break;
        }
        case Frame::botanical: {
            const std::uint32_t e = std::max<std::uint32_t>(c, 6);
            const double half = e / 2.0;
            const double dx = static_cast<double>(x % e) - half, dy = static_cast<double>(y % e) - half;
            // One round dot per cell, with a radius of about 0.44 of the cell: for e = 40 the
            // squared limit is 304, so about 17 pixels.
            colour = dx * dx + dy * dy < 0.19 * e * e ? kLeaf : kLeafGround;
            break;
        }
    }
    picture[index] = colour.b;
    picture[index + 1] = colour.g;
    picture[index + 2] = colour.r;
    picture[index + 3] = 255;
}

void paint_camera_frame_border(std::span<std::uint8_t> picture, std::uint32_t width, std::uint32_t height,
                               Frame frame) {
    if (frame == Frame::none) return;
    const std::uint32_t c = frame_border_thickness(frame, width, height);
    // Falling back to 0 avoids unsigned wraparound when the picture is smaller than the border;
    // then the whole picture is painted.
    const std::uint32_t bottom = height >= c ? height - c : 0;
    const std::uint32_t right = width >= c ? width - c : 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        if (y < c || y >= bottom) {
            for (std::uint32_t x = 0; x < width; ++x) frame_border_pixel(frame, c, width, x, y, picture);
        } else {
            // Rows between the top and bottom bands get only their left and right strips, so the
            // inside of the picture stays untouched.
            for (std::uint32_t x = 0; x < std::min(c, width); ++x) frame_border_pixel(frame, c, width, x, y, picture);
            for (std::uint32_t x = right; x < width; ++x) frame_border_pixel(frame, c, width, x, y, picture);
        }
    }
}

}  // namespace zolmi::capture
