/*
 * Turns clipboard image blocks into RGBA pixels, and pixels into a content hash, a PNG, a reduced
 * thumbnail or a DIB. Size is judged from the header first: the decoders go on to the pixels only
 * when it is accepted, and then measure the result again. A failure to decode or encode comes back
 * as an empty optional, without its reason. The functions share no changing state and need no
 * order of calls.
 */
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

// The byte readers here do not check the length; callers test the block's size first. This one
// serves PNG, which stores numbers high byte first: 00 00 02 80 is 640.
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

// Each side is held to 32 bits before the product is taken, so width * height cannot overflow 64
// bits. Only the product limits the shape: 20000 x 2000 is exactly the 40,000,000 allowed.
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
    // The sides have no limit of their own, since the pixel count bounds the image. At 4 bytes a
    // pixel the largest one takes 160,000,000 bytes, which fits the allocation limit below.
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
    // A bitmap is kept as the PNG made from it: a shape the encoder cannot
    // write is not decoded at all.
    auto size = dib_block_size(dib);
    // A 1 x 40,000,000 bitmap passes the pixel limit but stops here, as its height is over
    // kMaxPngSide.
    if (!size || !png_can_hold(size->width, size->height)) return std::nullopt;
    return checked(core::decode_dib(dib, clip_decode_limits()));
}

// The size is hashed ahead of the pixels because the pixel bytes alone do not tell a 2 x 3 image
// from a 3 x 2 one. Stored files are named by this value, so a change to the layout or byte order
// would give the same picture a new name.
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

// 1920 x 1080 has a scale of 0.25 and becomes 480 x 270; 200 x 100 keeps its size because the
// scale stops at 1. For 10000 x 10 the short side comes to 0.48, rounds to 0 and is raised to 1.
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

namespace {

// One axis of an area reduction: source pixel `s` covers [s, s + 1); target
// pixel `t` covers [t * ratio, (t + 1) * ratio) of the source (ratio >= 1),
// so a source pixel falls in one target pixel or straddles two. The weights
// are the covered fractions of those target pixels' areas.
struct Spread {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    float weight[2] = {0, 0};
};

// Reducing 5 pixels to 2 gives a ratio of 2.5. Source pixel 2 covers [2, 3), half in target 0 and
// half in target 1, so both weights are 0.5 / 2.5 = 0.2. Target 0 then receives 0.4 + 0.4 + 0.2 =
// 1, which keeps the brightness.
Spread area_spread(std::uint64_t s, std::uint32_t source, std::uint32_t target) {
    Spread out;
    const double ratio = static_cast<double>(source) / target;
    // Rounding in the division must not give an index past the last target pixel, hence the
    // minimum.
    auto t = static_cast<std::uint32_t>(std::min<double>(std::floor(static_cast<double>(s) / ratio), target - 1));
    out.first = t;
    for (; t < target && out.count < 2; ++t) {
        const double begin = t * ratio;
        if (begin >= static_cast<double>(s + 1)) break;
        const double end = std::min<double>((t + 1) * ratio, source);
        const double covered = std::min<double>(end, s + 1) - std::max<double>(begin, s);
        out.weight[out.count++] = covered > 0 && end > begin ? static_cast<float>(covered / (end - begin)) : 0.0f;
    }
    return out;
}

}  // namespace

// For input it cannot work with, such as an enlargement or too few pixels, the result has the
// requested width and height but no pixels, so its size alone does not show success.
core::RgbaImage clip_area_reduce(const core::RgbaImage& image, std::uint32_t width, std::uint32_t height) {
    core::RgbaImage out{width, height, {}};
    if (width == 0 || height == 0 || image.width == 0 || image.height == 0 || width > image.width ||
        height > image.height || image.pixels.size() < std::size_t{image.width} * image.height * 4) {
        return out;
    }
    // Source rows are visited once, top to bottom, and added straight into
    // the target: the working memory is the target, one reduced row and the
    // column weights (16 bytes a column; no side is over kMaxPngSide), never
    // a buffer of the source's height (a 1 x 40,000,000 bitmap included).
    std::vector<Spread> columns(image.width);
    for (std::uint32_t x = 0; x < image.width; ++x) columns[x] = area_spread(x, image.width, width);
    std::vector<double> sums(std::size_t{width} * height * 4, 0.0);
    std::vector<double> row(std::size_t{width} * 4);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::fill(row.begin(), row.end(), 0.0);
        const std::uint8_t* p = image.pixels.data() + std::size_t{image.width} * 4 * y;
        for (std::uint32_t x = 0; x < image.width; ++x, p += 4) {
            const Spread& spread = columns[x];
            for (std::uint32_t k = 0; k < spread.count; ++k) {
                double* target = row.data() + (std::size_t{spread.first} + k) * 4;
                for (int c = 0; c < 4; ++c) target[c] += spread.weight[k] * p[c];
            }
        }
        // The narrowed row is shared between the one or two target rows it falls in. A source
        // pixel's total weight is column weight times row weight: from 4 x 4 to 2 x 2 that is 0.5
        // * 0.5 = 0.25.
        const Spread down = area_spread(y, image.height, height);
        for (std::uint32_t k = 0; k < down.count; ++k) {
            double* target = sums.data() + (std::size_t{down.first} + k) * width * 4;
            for (std::size_t i = 0; i < row.size(); ++i) target[i] += down.weight[k] * row[i];
        }
    }
    out.pixels.resize(sums.size());
    for (std::size_t i = 0; i < sums.size(); ++i) {
        // The float weights may not add up to exactly 1; the clamp keeps a sum that rounds past
        // 255 from wrapping round in the cast.
        out.pixels[i] = static_cast<std::uint8_t>(std::clamp(std::lround(sums[i]), 0L, 255L));
    }
    return out;
}

std::optional<Bytes> make_clip_thumbnail(const core::RgbaImage& image) {
    if (image.width == 0 || image.height == 0) return std::nullopt;
    auto size = clip_thumbnail_size(image.width, image.height);
    if (size.width == image.width && size.height == image.height) return encode_png_rgba(image);
    return encode_png_rgba(clip_area_reduce(image, size.width, size.height));
}

bool png_can_hold(std::uint64_t width, std::uint64_t height) {
    return width <= kMaxPngSide && height <= kMaxPngSide;
}

std::optional<core::ImageSize> png_block_size(std::span<const std::uint8_t> block) {
    // 24 bytes hold the signature (8), the first chunk's length and type (4 each) and the width
    // and height (4 each), which is why the sides are read at 16 and 20.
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
    // A 12-byte header has unsigned 16-bit sides. The longer ones have signed 32-bit sides, where
    // a negative height marks rows stored top to bottom, so only the absolute value is the size.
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

// Answers 0 for a refused block. A 3 x 2 bitmap with a 40-byte header and 24 bits a pixel has rows
// of 12 bytes and needs 40 + 12 * 2 = 64 bytes, or 4160 with the margin.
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
    // With at most 64 bits for each of at most 40,000,000 pixels, the products below stay far
    // within 64 bits.
    if (bits == 0 || bits > 64) bits = 32;
    // Only the 40-byte header has its colour masks after it; longer ones hold theirs inside. Room
    // is counted for four masks of 4 bytes.
    const std::uint64_t masks = (header == 40 && (compression == 3 || compression == 6)) ? 16 : 0;
    // A count of 0 stands for the full table: 4 bits a pixel give 16 colours, 8 bits give 256.
    if (colours == 0 && bits <= 8) colours = 1ULL << bits;
    colours = std::min<std::uint64_t>(colours, 256);
    const std::uint64_t stride = ((size->width * bits + 31) / 32) * 4;
    // The header length is read from the block and may be any 32-bit value, so its share is
    // capped.
    return std::min<std::uint64_t>(header, 1024) + masks + colours * 4 + stride * size->height + kMargin;
}

Bytes build_dib24(const core::RgbaImage& image) { return core::encode_dib24(image, core::DibRowOrder::BottomUp); }

}  // namespace zolmi::clipboard
