// PNG through libpng. libpng reports errors by longjmp, so every libpng call
// runs inside a small function whose frame holds only plain values: the jump
// never skips a destructor. Buffers are owned by the callers of those
// functions, outside the jump's reach.

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "core/image.hpp"

namespace zolmi::core {
namespace {

constexpr std::uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// This is 8 MiB, passed to png_set_chunk_malloc_max in decode_png as the cap on what libpng may
// allocate for a single chunk.
constexpr png_alloc_size_t kMaxChunkBytes = 8 * 1024 * 1024;
constexpr png_uint_32 kMaxAncillaryChunks = 1000;

// Each byte is widened to 32 unsigned bits before its shift; a plain byte would promote to int,
// and shifting one of 128 or more by 24 would run into the sign bit. The bytes 0, 0, 1, 2 give
// 258. There is no bounds check, so callers make sure four bytes are there.
std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool has_png_signature(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0;
}

// Whether a chunk before IEND claims more bytes than follow its header (a
// header cut short itself is left to libpng, which reads it and fails).
bool has_overlong_chunk(std::span<const std::uint8_t> bytes) {
    // Starts behind the signature. The caller must have checked that at least 8 bytes exist, or
    // the unsigned subtraction in the loop condition would wrap.
    std::size_t offset = 8;
    while (bytes.size() - offset >= 8) {
        // The 12 is the length field, the type and the CRC, 4 bytes each, which the length value
        // does not count: an IHDR of 13 bytes at offset 8 ends at 33. The sum is 64-bit so that a
        // length near 4 GiB cannot wrap where size_t has 32 bits.
        std::uint64_t end = std::uint64_t{offset} + 12 + read_be32(bytes.data() + offset);
        if (end > bytes.size()) return true;
        if (std::memcmp(bytes.data() + offset + 4, "IEND", 4) == 0) return false;
        offset = static_cast<std::size_t>(end);
    }
    return false;
}

// State shared with the libpng callbacks.
struct PngIo {
    const std::uint8_t* input = nullptr;
    std::size_t input_size = 0;
    // Never passes input_size: read_from_memory checks the remainder before it advances, so its
    // subtraction cannot wrap.
    std::size_t offset = 0;
    // Set for encoding only, and borrowed from encode_png_rows.
    std::vector<std::uint8_t>* output = nullptr;
    char message[256] = {};
};

// libpng requires that this handler does not return. The text is copied into PngIo first, cut to
// 255 characters if longer, and the jump then lands in the setjmp of whichever of read_png_header,
// read_png_rows or write_png is running.
void on_png_error(png_structp png, png_const_charp message) {
    auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
    std::snprintf(io->message, sizeof io->message, "%s", message);
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}  // recoverable oddities are not worth a failure

void read_from_memory(png_structp png, png_bytep out, std::size_t length) {
    auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
    // Compares with what is left instead of adding length to offset, a sum that could overflow.
    // png_error does not return, so the copy below runs only when the bytes exist.
    if (length > io->input_size - io->offset) png_error(png, "unexpected end of data");
    std::memcpy(out, io->input + io->offset, length);
    io->offset += length;
}

void write_to_memory(png_structp png, png_bytep data, std::size_t length) {
    auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
    // An exception must not travel through libpng's C frames, so a failed insert becomes a flag.
    // png_error is called after the handler has ended, because a jump out of the catch block would
    // skip the release of the exception object.
    bool stored = true;
    try {
        io->output->insert(io->output->end(), data, data + length);
    } catch (...) {
        stored = false;
    }
    if (!stored) png_error(png, "out of memory");
}

// There is nothing to flush for a vector, but the callback must be given: libpng replaces a null
// one with a default that treats the io pointer as a FILE.
void flush_memory(png_structp) {}

// Reads up to the image data and sets the transforms that turn every PNG kind
// into 8-bit RGBA rows.
bool read_png_header(png_structp png, png_infop info, PngIo* io) {
    // Returns 0 when called directly and nonzero when on_png_error jumps back. Each function that
    // calls into libpng sets its own target, since a jump into a function that has already
    // returned is undefined.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, io, read_from_memory);
    png_read_info(png, info);
    int color_type = png_get_color_type(png, info);
    int bit_depth = png_get_bit_depth(png, info);
    bool has_transparency_chunk = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // The transforms add up by kind. A 1-bit grey image without tRNS is expanded to 8 bits, turned
    // into RGB and given alpha 255; a palette image with tRNS becomes RGB and takes its alpha from
    // that chunk.
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (has_transparency_chunk) png_set_tRNS_to_alpha(png);
    if (bit_depth == 16) png_set_scale_16(png);
    if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // Only images with no alpha of either sort get the constant one. Without it their rows would
    // have three bytes a pixel and fail the row size check in decode_png.
    if ((color_type & PNG_COLOR_MASK_ALPHA) == 0 && !has_transparency_chunk) {
        png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    }
    // Must come before the info update. The returned pass count is not needed, because
    // png_read_image runs all the passes itself.
    png_set_interlace_handling(png);
    // Applies the transforms to the info struct, so that png_get_rowbytes reports the converted
    // row size and not the one in the file.
    png_read_update_info(png, info);
    return true;
}

bool read_png_rows(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    return true;
}

// Can be declared before the structs are created: libpng's destroy function does nothing for a
// null png pointer, and a failure halfway still releases what exists.
struct PngReadGuard {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReadGuard() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct PngWriteGuard {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriteGuard() { png_destroy_write_struct(&png, &info); }
};

// A borrowed view of the pixels, which must outlive the encoding. `stride` is the distance in
// bytes between row starts and may exceed width * 4; `opaque` matters only when `bgra` is set.
struct PngSource {
    const std::uint8_t* pixels;
    std::uint32_t width;
    std::uint32_t height;
    std::size_t stride;
    bool bgra;
    bool opaque;
};

// `row_buffer` must hold width * 4 bytes for a BGRA source; for RGBA it is not touched and may be
// null.
bool write_png(png_structp png, png_infop info, PngIo* io, const PngSource* source, std::uint8_t* row_buffer) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, io, write_to_memory, flush_memory);
    png_set_IHDR(png, info, source->width, source->height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < source->height; ++y) {
        const std::uint8_t* in = source->pixels + source->stride * y;
        if (source->bgra) {
            std::uint8_t* out = row_buffer;
            for (std::uint32_t x = 0; x < source->width; ++x, in += 4, out += 4) {
                // Swaps blue and red: the bytes 10, 20, 30, 40 become 30, 20, 10, 40, or 30, 20,
                // 10, 255 for an opaque source, whose fourth byte is ignored.
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                out[3] = source->opaque ? 255 : in[3];
            }
            png_write_row(png, row_buffer);
        } else {
            // The cast does not lead to a write: libpng copies the row into a buffer of its own
            // before it filters it.
            png_write_row(png, const_cast<png_bytep>(in));
        }
    }
    png_write_end(png, nullptr);
    return true;
}

Result<std::vector<std::uint8_t>> encode_png_rows(const PngSource& source) {
    if (source.width == 0 || source.height == 0) {
        return fail(fmt::format("cannot encode an image without pixels ({}x{})", source.width, source.height));
    }
    std::vector<std::uint8_t> output;
    std::vector<std::uint8_t> row_buffer(source.bgra ? std::size_t{source.width} * 4 : 0);
    PngIo io;
    io.output = &output;
    PngWriteGuard guard;
    guard.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, on_png_error, on_png_warning);
    // Failing to create a libpng struct leaves as an exception, unlike encoding errors, which come
    // back as a failed Result.
    if (guard.png == nullptr) throw std::bad_alloc();
    guard.info = png_create_info_struct(guard.png);
    if (guard.info == nullptr) throw std::bad_alloc();
    if (!write_png(guard.png, guard.info, &io, &source, row_buffer.data())) {
        return fail(fmt::format("PNG encoding failed: {}", io.message));
    }
    return output;
}

}  // namespace

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    if (!has_png_signature(bytes)) return fail("not a PNG: the signature is missing");
    // The first chunk must be a 13-byte IHDR; its size decides before libpng
    // allocates anything.
    if (bytes.size() < 33 || read_be32(bytes.data() + 8) != 13 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
        return fail("invalid PNG: the IHDR chunk is missing");
    }
    // Width and height open the IHDR data, at 8 + 4 + 4 = 16 and at 20; the 33 bytes checked above
    // cover both.
    ImageSize size{read_be32(bytes.data() + 16), read_be32(bytes.data() + 20)};
    std::uint64_t output_bytes = std::uint64_t{size.width} * size.height * 4;
    auto allowed = check_decode_limits(size, output_bytes, limits);
    if (!allowed) return fail(std::move(allowed.error()));
    // libpng takes an overlong chunk for a benign error and would allocate
    // what the length field claims.
    if (has_overlong_chunk(bytes)) return fail("invalid PNG: a chunk is longer than the data left");

    // Declared before the guard and so destroyed after it: the png struct keeps a pointer to this
    // object.
    PngIo io;
    io.input = bytes.data();
    io.input_size = bytes.size();
    PngReadGuard guard;
    guard.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, on_png_error, on_png_warning);
    if (guard.png == nullptr) throw std::bad_alloc();
    guard.info = png_create_info_struct(guard.png);
    if (guard.info == nullptr) throw std::bad_alloc();
    // Text, profile and unknown chunks are read whole into memory: bound them.
    png_set_chunk_malloc_max(guard.png, kMaxChunkBytes);
    png_set_chunk_cache_max(guard.png, kMaxAncillaryChunks);

    if (!read_png_header(guard.png, guard.info, &io)) return fail(fmt::format("invalid PNG: {}", io.message));
    // The row pointers below are spaced by size.width * 4, so a longer libpng row would run into
    // the next one and, at the last row, past the buffer.
    if (png_get_image_width(guard.png, guard.info) != size.width ||
        png_get_image_height(guard.png, guard.info) != size.height ||
        png_get_rowbytes(guard.png, guard.info) != std::size_t{size.width} * 4) {
        return fail("invalid PNG: unexpected row layout");
    }

    RgbaImage image;
    std::vector<png_bytep> rows;
    try {
        image.pixels.resize(output_bytes);
        rows.resize(size.height);
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("not enough memory to decode a {}x{} PNG", size.width, size.height));
    }
    // The pointers lead into image.pixels, which must not be resized again until read_png_rows has
    // returned.
    for (std::uint32_t y = 0; y < size.height; ++y) rows[y] = image.pixels.data() + std::size_t{size.width} * 4 * y;
    if (!read_png_rows(guard.png, rows.data())) return fail(fmt::format("invalid PNG: {}", io.message));
    image.width = size.width;
    image.height = size.height;
    return image;
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
    // write_png reads rows without a bounds check, so the buffer must match the dimensions: 2x2
    // needs exactly 16 bytes.
    if (image.pixels.size() != std::size_t{image.width} * image.height * 4) {
        return fail(fmt::format("{} pixel bytes do not make a {}x{} RGBA image", image.pixels.size(), image.width,
                                image.height));
    }
    return encode_png_rows({image.pixels.data(), image.width, image.height, std::size_t{image.width} * 4, false,
                            false});
}

Result<std::vector<std::uint8_t>> encode_png_bgra(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                  std::uint32_t height, std::size_t stride_bytes, BgraAlpha alpha) {
    std::size_t row_bytes = std::size_t{width} * 4;
    if (stride_bytes < row_bytes) {
        return fail(fmt::format("row stride {} is shorter than a row of {} bytes", stride_bytes, row_bytes));
    }
    // The last row needs no padding: width 2, height 3 and stride 12 take 12 * 2 + 8 = 32 bytes,
    // not 36. Height 0 is kept out because height - 1 would wrap; encode_png_rows refuses it.
    if (height > 0 && pixels.size() < stride_bytes * (height - 1) + row_bytes) {
        return fail(fmt::format("{} bytes are too few for {}x{} pixels with a stride of {}", pixels.size(), width,
                                height, stride_bytes));
    }
    return encode_png_rows({pixels.data(), width, height, stride_bytes, true, alpha == BgraAlpha::Opaque});
}

// Gives nullopt for a missing signature or a chunk that runs past the data. The walk ends after
// IEND or when fewer than 12 bytes, the size of an empty chunk, are left, so the list need not end
// with IEND.
std::optional<std::vector<PngChunk>> list_png_chunks(std::span<const std::uint8_t> bytes) {
    if (!has_png_signature(bytes)) return std::nullopt;
    std::vector<PngChunk> chunks;
    std::size_t offset = 8;
    while (bytes.size() - offset >= 12) {
        std::uint64_t end = std::uint64_t{offset} + 12 + read_be32(bytes.data() + offset);
        if (end > bytes.size()) return std::nullopt;
        PngChunk chunk;
        std::memcpy(chunk.type.data(), bytes.data() + offset + 4, 4);
        // The range runs from the length field to just past the CRC, so consecutive chunks share a
        // boundary: a leading 13-byte IHDR is 8 to 33.
        chunk.start = offset;
        chunk.end = static_cast<std::size_t>(end);
        chunks.push_back(chunk);
        offset = chunk.end;
        if (chunk.type_name() == "IEND") break;
    }
    return chunks;
}

}  // namespace zolmi::core
