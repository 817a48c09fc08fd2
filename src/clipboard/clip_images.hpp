#pragma once

// Image helpers of the clipboard history: decoding under its own limits, the
// content hash that names image files, thumbnails, and the clipboard's image
// formats (PNG, device-independent bitmap).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clipboard/clip_entry.hpp"
#include "core/image.hpp"

namespace zolmi::clipboard {

using Bytes = std::vector<std::uint8_t>;

// What the history accepts: at most 40,000,000 pixels, any aspect (a
// 20000 x 2000 image is fine), and a decoding allowance of 336,777,216 bytes.
core::DecodeLimits clip_decode_limits();

std::optional<core::RgbaImage> decode_clip_png(std::span<const std::uint8_t> png);
// A bitmap as the clipboard's DIB format holds it (no file header).
std::optional<core::RgbaImage> decode_clip_dib(std::span<const std::uint8_t> dib);
// SHA-256 over the width and height (4 bytes little-endian each) and the
// RGBA pixels: the same picture gives the same hash as PNG or as DIB.
std::string clip_image_hash(const core::RgbaImage& image);
std::optional<Bytes> encode_png_rgba(const core::RgbaImage& image);
// The longer side at most 480 pixels (never enlarged), by area averaging.
core::ImageSize clip_thumbnail_size(std::uint32_t width, std::uint32_t height);
std::optional<Bytes> make_clip_thumbnail(const core::RgbaImage& image);
// Area averaging to a size no larger than the image on either side, reading
// the image once with working memory of the target's size only.
core::RgbaImage clip_area_reduce(const core::RgbaImage& image, std::uint32_t width, std::uint32_t height);

// The PNG encoder (libpng) writes no side longer than this.
inline constexpr std::uint32_t kMaxPngSide = 1'000'000;
bool png_can_hold(std::uint64_t width, std::uint64_t height);

// Dimensions read from a clipboard block before anything is copied; none when
// the block is too short, not what it claims, empty or over 40,000,000
// pixels. Products are computed in 64 bits (a height of INT32_MIN included).
std::optional<core::ImageSize> png_block_size(std::span<const std::uint8_t> block);
std::optional<core::ImageSize> dib_block_size(std::span<const std::uint8_t> block);
// How many bytes of a DIB block its header accounts for (header, masks,
// colour table, pixel rows), plus a small margin: no more is copied.
std::uint64_t dib_block_needed_bytes(std::span<const std::uint8_t> block);
// A PNG block larger than this is not copied (no 40,000,000-pixel image needs it).
inline constexpr std::uint64_t kMaxClipPngBlockBytes = 400ULL << 20;

// The clipboard's DIB of an image: 40-byte header, 24 bits per pixel,
// bottom-up rows padded to 4 bytes, alpha dropped.
Bytes build_dib24(const core::RgbaImage& image);

}  // namespace zolmi::clipboard
