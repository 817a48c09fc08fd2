/*
 * Checks image sizes against decode limits, detects a format by its leading bytes, hands the bytes
 * to the matching decoder, converts BGRA rows to RGBA and fits one size into another. Decoding
 * sniffs the content first and passes bytes and limits on unchanged; a format that is recognised
 * but not decoded fails with its name in the message. No state is kept between calls.
 */
#include "core/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace zolmi::core {

// The limits are inclusive: a value equal to its limit passes. The first check that fails decides
// the message.
Status check_decode_limits(ImageSize size, std::uint64_t alloc_bytes, const DecodeLimits& limits) {
    if (size.width == 0 || size.height == 0) {
        return fail(fmt::format("image has no pixels ({}x{})", size.width, size.height));
    }
    if (limits.max_width && size.width > *limits.max_width) {
        return fail(fmt::format("image width {} exceeds the limit of {}", size.width, *limits.max_width));
    }
    if (limits.max_height && size.height > *limits.max_height) {
        return fail(fmt::format("image height {} exceeds the limit of {}", size.height, *limits.max_height));
    }
    // Widened before multiplying: 70000 x 70000 is 4,900,000,000, which does not fit in 32 bits.
    std::uint64_t pixels = std::uint64_t{size.width} * size.height;
    if (limits.max_pixels && pixels > *limits.max_pixels) {
        return fail(fmt::format("image has {} pixels, more than the limit of {}", pixels, *limits.max_pixels));
    }
    if (limits.max_alloc_bytes && alloc_bytes > *limits.max_alloc_bytes) {
        return fail(fmt::format("decoding needs {} bytes, more than the allowance of {}", alloc_bytes,
                                *limits.max_alloc_bytes));
    }
    return {};
}

std::string_view image_format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png: return "PNG";
        case ImageFormat::Jpeg: return "JPEG";
        case ImageFormat::Bmp: return "BMP";
        case ImageFormat::Gif: return "GIF";
        case ImageFormat::WebP: return "WebP";
    }
    return "unknown";
}

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes) {
    auto starts_with = [&](std::string_view signature, std::size_t offset = 0) {
        // The length test comes first, so short or empty input matches nothing and memcmp stays
        // within the bytes.
        return bytes.size() >= offset + signature.size() &&
               std::memcmp(bytes.data() + offset, signature.data(), signature.size()) == 0;
    };
    if (starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
    if (starts_with("\xff\xd8\xff")) return ImageFormat::Jpeg;
    if (starts_with("GIF87a") || starts_with("GIF89a")) return ImageFormat::Gif;
    // RIFF is a container that other formats share, so the tag at offset 8, after the 4-byte size,
    // has to match too.
    if (starts_with("RIFF") && starts_with("WEBP", 8)) return ImageFormat::WebP;
    if (starts_with("BM")) return ImageFormat::Bmp;
    return std::nullopt;
}

Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    auto format = sniff_image_format(bytes);
    if (!format) return fail("unrecognised image format");
    switch (*format) {
        case ImageFormat::Png: return decode_png(bytes, limits);
        case ImageFormat::Jpeg: return decode_jpeg(bytes, limits);
        default: return fail(fmt::format("unsupported image format: {}", image_format_name(*format)));
    }
}

Result<RgbaImage> rgba_from_bgra(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                 std::size_t stride_bytes, BgraAlpha alpha) {
    std::size_t row_bytes = std::size_t{width} * 4;
    if (stride_bytes < row_bytes) {
        return fail(fmt::format("row stride {} is shorter than a row of {} bytes", stride_bytes, row_bytes));
    }
    // The last row needs no padding: 2x2 pixels with a stride of 12 need 12 + 8 = 20 bytes. Height
    // 0 skips the test, since height - 1 would wrap.
    if (height > 0 && pixels.size() < stride_bytes * (height - 1) + row_bytes) {
        return fail(fmt::format("{} bytes are too few for {}x{} pixels with a stride of {}", pixels.size(), width,
                                height, stride_bytes));
    }
    RgbaImage image{width, height, std::vector<std::uint8_t>(row_bytes * height)};
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* in = pixels.data() + stride_bytes * y;
        std::uint8_t* out = image.pixels.data() + row_bytes * y;
        for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = alpha == BgraAlpha::Opaque ? 255 : in[3];
        }
    }
    return image;
}

// The smaller ratio keeps both sides inside the bounds: 4000x3000 in 1000x1000 takes 0.25, not
// 0.33, and gives 1000x750. A size with a zero side comes back unchanged, before the divisions.
ImageSize fit_within(ImageSize size, ImageSize bounds) {
    if (size.width == 0 || size.height == 0) return size;
    double ratio = std::min(static_cast<double>(bounds.width) / size.width,
                            static_cast<double>(bounds.height) / size.height);
    auto side = [&](std::uint32_t length, std::uint32_t bound) {
        double scaled = std::round(length * ratio);
        // A side that rounds to 0 is raised to 1: 1000x1 in 100x100 scales the height to 0.1 and
        // still gives 100x1. The upper bound is kept at 1 or more because std::clamp needs low <=
        // high.
        return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::min(scaled, 4294967295.0)), 1,
                                         std::max<std::uint32_t>(bound, 1));
    };
    return {side(size.width, bounds.width), side(size.height, bounds.height)};
}

}  // namespace zolmi::core
