#include "clipboard/clip_images.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace zolmi::clipboard {

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           std::uint32_t(b[at + 3]);
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
           (std::uint32_t(b[at + 3]) << 24);
}

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

bool acceptable(std::uint64_t width, std::uint64_t height) {
    return width != 0 && height != 0 && width <= std::numeric_limits<std::uint32_t>::max() &&
           height <= std::numeric_limits<std::uint32_t>::max() && width * height <= kMaxClipPixels;
}

std::optional<core::RgbaImage> checked(core::Result<core::RgbaImage> decoded) {
    if (!decoded || !acceptable(decoded->width, decoded->height)) return std::nullopt;
    return std::move(*decoded);
}

}  // namespace

core::DecodeLimits clip_decode_limits() {
    core::DecodeLimits limits;
    limits.max_width = std::nullopt;
    limits.max_height = std::nullopt;
    limits.max_pixels = kMaxClipPixels;
    limits.max_alloc_bytes = 336'777'216;
    return limits;
}

std::optional<core::RgbaImage> decode_clip_png(std::span<const std::uint8_t> png) {
    auto size = png_block_size(png);
    if (!size) return std::nullopt;  // no pixel is decoded for a refused header
    return checked(core::decode_png(png, clip_decode_limits()));
}

std::optional<core::RgbaImage> decode_clip_dib(std::span<const std::uint8_t> dib) {
    if (!dib_block_size(dib)) return std::nullopt;
    return checked(core::decode_dib(dib, clip_decode_limits()));
}

std::string clip_image_hash(const core::RgbaImage& image) {
    core::Sha256 hasher;
    std::uint8_t dims[8];
    for (int i = 0; i < 4; ++i) {
        dims[i] = static_cast<std::uint8_t>(image.width >> (8 * i));
        dims[4 + i] = static_cast<std::uint8_t>(image.height >> (8 * i));
    }
    hasher.update(std::span<const std::uint8_t>(dims, 8));
    hasher.update(std::span<const std::uint8_t>(image.pixels));
    auto digest = hasher.finish();
    return core::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::optional<Bytes> encode_png_rgba(const core::RgbaImage& image) {
    auto encoded = core::encode_png(image);
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
}

core::ImageSize clip_thumbnail_size(std::uint32_t width, std::uint32_t height) {
    const double longer = std::max(width, height);
    const double scale = longer > 0 ? std::min(480.0 / longer, 1.0) : 1.0;
    auto side = [scale](std::uint32_t v) {
        double scaled = std::round(static_cast<double>(v) * scale);
        scaled = std::clamp(scaled, 0.0, 4294967295.0);
        return std::max<std::uint32_t>(static_cast<std::uint32_t>(scaled), 1);
    };
    return {side(width), side(height)};
}

std::optional<Bytes> make_clip_thumbnail(const core::RgbaImage& image) {
    if (image.width == 0 || image.height == 0) return std::nullopt;
    auto size = clip_thumbnail_size(image.width, image.height);
    if (size.width == image.width && size.height == image.height) return encode_png_rgba(image);
    return encode_png_rgba(core::resize_area(image, size.width, size.height));
}

std::optional<core::ImageSize> png_block_size(std::span<const std::uint8_t> block) {
    if (block.size() < 24 || !std::equal(std::begin(kPngSignature), std::end(kPngSignature), block.begin())) {
        return std::nullopt;
    }
    std::uint64_t width = be32(block, 16);
    std::uint64_t height = be32(block, 20);
    if (!acceptable(width, height)) return std::nullopt;
    return core::ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

std::optional<core::ImageSize> dib_block_size(std::span<const std::uint8_t> block) {
    if (block.size() < 4) return std::nullopt;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    if (le32(block, 0) == 12) {
        if (block.size() < 8) return std::nullopt;
        width = le16(block, 4);
        height = le16(block, 6);
    } else {
        if (block.size() < 12) return std::nullopt;
        // In 64 bits: the absolute value of INT32_MIN does not fit 32.
        width = static_cast<std::uint64_t>(std::llabs(static_cast<std::int64_t>(static_cast<std::int32_t>(le32(block, 4)))));
        height = static_cast<std::uint64_t>(std::llabs(static_cast<std::int64_t>(static_cast<std::int32_t>(le32(block, 8)))));
    }
    if (!acceptable(width, height)) return std::nullopt;
    return core::ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

std::uint64_t dib_block_needed_bytes(std::span<const std::uint8_t> block) {
    constexpr std::uint64_t kMargin = 4096;
    auto size = dib_block_size(block);
    if (!size) return 0;
    const std::uint64_t header = le32(block, 0);
    std::uint64_t bits = 32;
    std::uint64_t compression = 0;
    std::uint64_t colours = 0;
    if (header == 12) {
        bits = block.size() >= 12 ? le16(block, 10) : 32;
    } else if (block.size() >= 36) {
        bits = le16(block, 14);
        compression = le32(block, 16);
        colours = le32(block, 32);
    }
    if (bits == 0 || bits > 64) bits = 32;
    const std::uint64_t masks = (header == 40 && (compression == 3 || compression == 6)) ? 16 : 0;
    if (colours == 0 && bits <= 8) colours = 1ULL << bits;
    colours = std::min<std::uint64_t>(colours, 256);
    const std::uint64_t stride = ((size->width * bits + 31) / 32) * 4;
    return std::min<std::uint64_t>(header, 1024) + masks + colours * 4 + stride * size->height + kMargin;
}

Bytes build_dib24(const core::RgbaImage& image) { return core::encode_dib24(image, core::DibRowOrder::BottomUp); }

}  // namespace zolmi::clipboard
