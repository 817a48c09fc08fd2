// Device-independent bitmaps as the clipboard carries them (CF_DIB): a
// BITMAPCOREHEADER or BITMAPINFOHEADER (or one of its longer versions),
// optional colour masks and colour table, then the pixel rows, each padded to
// a multiple of 4 bytes. Integers are little-endian.

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "core/image.hpp"

namespace zolmi::core {
namespace {

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiAlphaBitfields = 6;

std::uint16_t read_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t read_le32(const std::uint8_t* p) {
    // Each byte is widened to unsigned first; as an int, a top byte of 0x80 or more shifted by 24
    // would reach the sign bit.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// Overwrites bytes in place without growing the vector, so the caller must have sized it past the
// last byte written.
void write_le16(std::vector<std::uint8_t>& out, std::size_t offset, std::uint16_t value) {
    out[offset] = static_cast<std::uint8_t>(value);
    out[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}
void write_le32(std::vector<std::uint8_t>& out, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One colour channel described by a bit mask.
struct Channel {
    // 0 marks an absent channel; shift and bits then stay 0 too.
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    std::uint8_t extract(std::uint32_t pixel) const {
        if (mask == 0) return 0;
        std::uint32_t value = (pixel & mask) >> shift;
        // Wider channels keep their top 8 bits: the 10-bit value 1023 becomes 1023 >> 2 = 255.
        if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
        // Narrower channels are scaled with rounding so that their maximum maps to 255: with 5
        // bits, 16 gives (16 * 255 + 15) / 31 = 132.
        return static_cast<std::uint8_t>((value * 255 + ((1u << bits) - 1) / 2) / ((1u << bits) - 1));
    }
};

// Derives shift and width from a mask and fails when its set bits have gaps. A zero mask is no
// error: it gives an absent channel.
Result<Channel> channel_from_mask(std::uint32_t mask, std::string_view name) {
    Channel channel;
    if (mask == 0) return channel;
    channel.mask = mask;
    channel.shift = std::countr_zero(mask);
    channel.bits = std::popcount(mask);
    // Held in 64 bits because a full 32-bit mask needs a shift by 32. 0x00FF0000 shifted down by
    // 16 equals the run 0xFF and passes; 0x00F0F000 shifted down by 12 leaves 0xF0F and fails.
    std::uint64_t run = (std::uint64_t{1} << channel.bits) - 1;
    if ((std::uint64_t{mask} >> channel.shift) != run) {
        return fail(fmt::format("DIB {} mask 0x{:08x} is not contiguous", name, mask));
    }
    return channel;
}

// Allocates header and pixel area together, all zero, so row padding and the header fields not
// written here stay 0.
std::vector<std::uint8_t> dib_header(const RgbaImage& image, DibRowOrder order, std::uint16_t bits,
                                     std::uint32_t stride) {
    std::vector<std::uint8_t> out(40 + std::size_t{stride} * image.height, 0);
    std::int32_t height = static_cast<std::int32_t>(image.height);
    write_le32(out, 0, 40);
    write_le32(out, 4, image.width);
    // A negative height goes out as its two's complement bits: a top-down image of 2 rows stores
    // 0xFFFFFFFE, which decode_dib reads back as -2.
    write_le32(out, 8, static_cast<std::uint32_t>(order == DibRowOrder::TopDown ? -height : height));
    write_le16(out, 12, 1);
    write_le16(out, 14, bits);
    write_le32(out, 16, kBiRgb);
    write_le32(out, 20, stride * image.height);
    return out;
}

// Shared by both encoders: it walks the rows in stored order, finds the source row for each and
// leaves the channel order to put_pixel, which must write no more than bits / 8 bytes.
template <class PutPixel>
std::vector<std::uint8_t> encode_dib(const RgbaImage& image, DibRowOrder order, std::uint16_t bits,
                                     PutPixel put_pixel) {
    // Rounds the row up to a multiple of 4 bytes: 3 pixels at 24 bits take 9 bytes and get a
    // stride of 12.
    auto stride = static_cast<std::uint32_t>((std::uint64_t{image.width} * bits / 8 + 3) / 4 * 4);
    std::vector<std::uint8_t> out = dib_header(image, order, bits, stride);
    std::size_t bytes_per_pixel = bits / 8;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // Bottom-up with height 3 fills stored row 0 from source row 2.
        std::uint32_t source_row = order == DibRowOrder::TopDown ? y : image.height - 1 - y;
        std::uint8_t* row = out.data() + 40 + std::size_t{stride} * y;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            std::size_t index = (std::size_t{source_row} * image.width + x) * 4;
            std::uint8_t rgba[4] = {0, 0, 0, 0};
            // Pixels that a too short buffer lacks are written as zeros instead of being read past
            // its end.
            if (index + 4 <= image.pixels.size()) std::memcpy(rgba, image.pixels.data() + index, 4);
            put_pixel(row + x * bytes_per_pixel, rgba);
        }
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> encode_dib24(const RgbaImage& image, DibRowOrder order) {
    return encode_dib(image, order, 24, [](std::uint8_t* out, const std::uint8_t* rgba) {
        out[0] = rgba[2];
        out[1] = rgba[1];
        out[2] = rgba[0];
    });
}

std::vector<std::uint8_t> encode_dib32(const RgbaImage& image, DibRowOrder order) {
    return encode_dib(image, order, 32, [](std::uint8_t* out, const std::uint8_t* rgba) {
        out[0] = rgba[2];
        out[1] = rgba[1];
        out[2] = rgba[0];
        out[3] = rgba[3];
    });
}

// Works in stages that rely on each other: header fields, masks, limits, data length, then pixels.
// The output buffer is allocated only once the size and the length of the data have passed.
Result<RgbaImage> decode_dib(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    if (bytes.size() < 4) return fail("DIB is too short for a header");
    const std::uint8_t* data = bytes.data();
    std::uint32_t header_size = read_le32(data);
    if (header_size != 12 && header_size != 40 && header_size != 52 && header_size != 56 && header_size != 108 &&
        header_size != 124) {
        return fail(fmt::format("unsupported DIB header size {}", header_size));
    }
    if (bytes.size() < header_size) return fail(fmt::format("DIB is too short for its {}-byte header", header_size));

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool top_down = false;
    std::uint16_t bits = 0;
    std::uint32_t compression = kBiRgb;
    std::uint64_t colour_table_bytes = 0;
    // The 12-byte header has unsigned 16-bit sides and no compression or colour count, so its rows
    // are bottom-up BI_RGB.
    if (header_size == 12) {
        width = read_le16(data + 4);
        height = read_le16(data + 6);
        bits = read_le16(data + 10);
    } else {
        auto signed_width = static_cast<std::int32_t>(read_le32(data + 4));
        auto signed_height = static_cast<std::int32_t>(read_le32(data + 8));
        if (signed_width < 0) return fail(fmt::format("invalid DIB width {}", signed_width));
        // INT32_MIN has no positive counterpart, so the negation below would overflow.
        if (signed_height == INT32_MIN) return fail(fmt::format("invalid DIB height {}", signed_height));
        width = static_cast<std::uint32_t>(signed_width);
        top_down = signed_height < 0;
        height = static_cast<std::uint32_t>(top_down ? -signed_height : signed_height);
        bits = read_le16(data + 14);
        compression = read_le32(data + 16);
        // Number of colour table entries at 4 bytes each, widened first so that a large count
        // cannot wrap.
        colour_table_bytes = std::uint64_t{read_le32(data + 32)} * 4;
    }
    if (bits != 24 && bits != 32) return fail(fmt::format("unsupported DIB bit depth {}", bits));
    bool bitfields = compression == kBiBitfields || compression == kBiAlphaBitfields;
    // Masks are accepted at 32 bits only, which is why the pixel loop can treat 24-bit data as
    // plain blue, green, red.
    if (compression != kBiRgb && !(bitfields && bits == 32)) {
        return fail(fmt::format("unsupported DIB compression {} at {} bits per pixel", compression, bits));
    }

    // Masks: after a 40-byte header (three, or four with alpha), inside the
    // longer headers.
    std::uint64_t offset = header_size;
    // Red, green, blue, alpha. An entry that is not read stays 0, and a zero alpha mask makes the
    // pixels opaque.
    std::uint32_t masks[4] = {0, 0, 0, 0};
    if (bitfields) {
        if (header_size == 40) {
            int count = compression == kBiAlphaBitfields ? 4 : 3;
            if (bytes.size() < 40 + std::size_t(count) * 4) return fail("DIB is too short for its colour masks");
            for (int i = 0; i < count; ++i) masks[i] = read_le32(data + 40 + i * 4);
            // These masks follow the header and push the pixels back by 12 or 16 bytes; masks
            // inside a longer header are already counted in header_size.
            offset += std::uint64_t(count) * 4;
        } else {
            // A 52-byte header ends after three masks (40 + 12), so a fourth would come from the
            // bytes behind it.
            int count = header_size >= 56 ? 4 : 3;
            for (int i = 0; i < count; ++i) masks[i] = read_le32(data + 40 + i * 4);
        }
    }
    offset += colour_table_bytes;

    ImageSize size{width, height};
    std::uint64_t output_bytes = std::uint64_t{width} * height * 4;
    // Also rejects a zero width, which keeps the stride used as a divisor below above 0.
    auto allowed = check_decode_limits(size, output_bytes, limits);
    if (!allowed) return fail(std::move(allowed.error()));

    std::uint64_t stride = (std::uint64_t{width} * bits + 31) / 32 * 4;
    // Testing offset first keeps the unsigned subtraction from wrapping. Counting whole strides
    // means the last row needs its padding too, unlike in rgba_from_bgra.
    if (offset > bytes.size() || (bytes.size() - offset) / stride < height) {
        return fail(fmt::format("DIB pixel data is cut short: {}x{} at {} bits needs {} bytes after offset {}, "
                                "{} present",
                                width, height, bits, stride * height, offset,
                                bytes.size() > offset ? bytes.size() - offset : 0));
    }

    Channel red, green, blue, alpha;
    if (bitfields) {
        auto r = channel_from_mask(masks[0], "red");
        auto g = channel_from_mask(masks[1], "green");
        auto b = channel_from_mask(masks[2], "blue");
        auto a = channel_from_mask(masks[3], "alpha");
        for (auto* channel : {&r, &g, &b, &a}) {
            if (!*channel) return fail(std::move(channel->error()));
        }
        red = *r;
        green = *g;
        blue = *b;
        alpha = *a;
    }

    RgbaImage image;
    try {
        image.pixels.resize(output_bytes);
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("not enough memory to decode a {}x{} DIB", width, height));
    }
    image.width = width;
    image.height = height;
    bool any_alpha = false;
    for (std::uint32_t y = 0; y < height; ++y) {
        // The output is top to bottom, so a bottom-up DIB is read from its last stored row
        // backwards.
        std::uint32_t stored_row = top_down ? y : height - 1 - y;
        const std::uint8_t* in = data + offset + stride * stored_row;
        std::uint8_t* out = image.pixels.data() + std::size_t{width} * 4 * y;
        for (std::uint32_t x = 0; x < width; ++x, out += 4) {
            if (bits == 24) {
                out[0] = in[x * 3 + 2];
                out[1] = in[x * 3 + 1];
                out[2] = in[x * 3];
                out[3] = 255;
            } else if (!bitfields) {
                out[0] = in[x * 4 + 2];
                out[1] = in[x * 4 + 1];
                out[2] = in[x * 4];
                out[3] = 255;
            } else {
                std::uint32_t pixel = read_le32(in + x * 4);
                out[0] = red.extract(pixel);
                out[1] = green.extract(pixel);
                out[2] = blue.extract(pixel);
                out[3] = alpha.mask != 0 ? alpha.extract(pixel) : 255;
                // Stays false only when every pixel's alpha came out as 0, which can be known only
                // after the last row; hence the separate pass below.
                any_alpha = any_alpha || out[3] != 0;
            }
        }
    }
    // An alpha mask over bytes that are all zero is an unused byte, not a
    // fully transparent picture.
    if (alpha.mask != 0 && !any_alpha) {
        // Touches only the alpha bytes at 3, 7, 11 and so on; the colours stay as read.
        for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    }
    return image;
}

}  // namespace zolmi::core
