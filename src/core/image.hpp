#pragma once

// Still images: PNG and JPEG decoding under limits, PNG encoding, the PNG
// chunk list, device-independent bitmaps (the clipboard's CF_DIB), format
// sniffing and resampling. Decoded images are always 8-bit RGBA.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zolmi::core {

// Tightly packed 8-bit RGBA, rows top to bottom, width × height × 4 bytes.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// Limits checked against the header before any pixel is decoded. The
// defaults bound what a hostile header can claim (16384 pixels a side, 100
// million pixels, 400 MB for the decoded buffer); a limit set to none is not
// checked. `max_alloc_bytes` bounds the decoded RGBA buffer (width × height ×
// 4), the one allocation that grows with a header's claim; a progressive
// JPEG's coefficient buffers come on top and are bounded by the dimension
// limits.
struct DecodeLimits {
    std::optional<std::uint32_t> max_width = 16384;
    std::optional<std::uint32_t> max_height = 16384;
    std::optional<std::uint64_t> max_pixels = 100'000'000;
    std::optional<std::uint64_t> max_alloc_bytes = 400'000'000;
};

// Checks a header's size against `limits` before decoding; `alloc_bytes` is
// what decoding it would allocate. A zero width or height fails too.
Status check_decode_limits(ImageSize size, std::uint64_t alloc_bytes, const DecodeLimits& limits);

// ---- Formats ----

enum class ImageFormat { Png, Jpeg, Bmp, Gif, WebP };

// "PNG", "JPEG", "BMP", "GIF", "WebP".
std::string_view image_format_name(ImageFormat format);
// The format named by the content's leading signature, none when unknown.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes);

// ---- Decoding ----

// Any PNG (palette, grey, 16-bit, interlaced, with or without transparency),
// converted to 8-bit RGBA; gamma and colour profile chunks are not applied.
// The dimensions are read from the IHDR chunk and checked against `limits`
// before libpng touches the data; a chunk that claims more bytes than are
// left fails the same way, before libpng could size a buffer by its claim.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});

// A baseline or progressive JPEG (grey, YCbCr, RGB, CMYK/YCCK), converted to
// 8-bit RGBA. The frame header's dimensions are checked against `limits`
// before decompression starts. A file cut short fails, and so does a
// progressive file with more than 100 scans or a scan sequence that makes no
// sense (each scan costs a pass over every coefficient).
Result<RgbaImage> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});

// PNG or JPEG, chosen by the content's signature; other formats fail.
Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});

// ---- PNG encoding ----

// 8-bit RGBA PNG with libpng's default compression and filtering.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

// What to do with the fourth byte of a BGRA pixel.
enum class BgraAlpha {
    Keep,    // it is the alpha
    Opaque,  // it carries nothing (GDI, capture frames): alpha becomes 255
};

// The same from BGRA rows `stride_bytes` apart (at least width × 4), as
// captured frames come.
Result<std::vector<std::uint8_t>> encode_png_bgra(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                  std::uint32_t height, std::size_t stride_bytes, BgraAlpha alpha);

// BGRA rows `stride_bytes` apart to an RGBA image. Fails when `pixels` is too
// short for the rows.
Result<RgbaImage> rgba_from_bgra(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                 std::size_t stride_bytes, BgraAlpha alpha);

// ---- PNG chunks ----

struct PngChunk {
    std::array<char, 4> type{};
    std::size_t start = 0;  // offset of the chunk's length field
    std::size_t end = 0;    // one past its CRC

    std::string_view type_name() const { return {type.data(), type.size()}; }
    // The chunk's data (between type and CRC) inside the bytes it was listed from.
    std::span<const std::uint8_t> data(std::span<const std::uint8_t> png) const {
        return png.subspan(start + 8, end - start - 12);
    }
};

// The chunks of a PNG in file order, up to and including IEND. None when the
// bytes do not begin with the PNG signature or a chunk runs past the end.
// Walks while at least 12 bytes remain; CRCs are not checked.
std::optional<std::vector<PngChunk>> list_png_chunks(std::span<const std::uint8_t> bytes);

// ---- Device-independent bitmaps (CF_DIB: BITMAPINFO followed by the pixels) ----

enum class DibRowOrder {
    BottomUp,  // positive height, last row first
    TopDown,   // negative height, first row first
};

// 40-byte header, 24 bits per pixel (blue, green, red; alpha dropped), BI_RGB,
// each row zero-padded to a multiple of 4 bytes, image size = stride × height.
std::vector<std::uint8_t> encode_dib24(const RgbaImage& image, DibRowOrder order = DibRowOrder::BottomUp);
// 40-byte header, 32 bits per pixel (blue, green, red, alpha), BI_RGB. Readers
// treat the fourth byte of a BI_RGB pixel as unused, this one included.
std::vector<std::uint8_t> encode_dib32(const RgbaImage& image, DibRowOrder order = DibRowOrder::BottomUp);

// Reads a DIB without file header. Header sizes 12 (core), 40, 52, 56, 108 and
// 124; 24 and 32 bits per pixel; BI_RGB, BI_BITFIELDS and BI_ALPHABITFIELDS;
// bottom-up or top-down. A BI_RGB pixel's fourth byte is ignored (opaque);
// an alpha mask gives alpha unless every pixel's alpha is 0 (then opaque, as
// programs that leave the byte unused write it). Colour tables are skipped.
Result<RgbaImage> decode_dib(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});

// ---- Resampling ----

// Separable triangle (linear) filter of support 1, widened by the scale factor
// when shrinking so every source pixel contributes.
RgbaImage resize_triangle(const RgbaImage& image, std::uint32_t width, std::uint32_t height);
// Area averaging: each output pixel is the mean of the source area it covers,
// partly covered pixels weighted by the covered fraction.
RgbaImage resize_area(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

// The largest size within `bounds` with the aspect ratio of `size` (scaled up
// or down), each side rounded and at least 1.
ImageSize fit_within(ImageSize size, ImageSize bounds);

}  // namespace zolmi::core
