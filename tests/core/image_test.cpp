/*
 * These GoogleTest cases build small pictures in memory, pass them through the image encoders,
 * decoders and resizers, and compare pixels and exact error texts. Valid input comes from the
 * encoders under test, from ffmpeg, from libpng and libjpeg called directly, and from byte
 * builders for PNG and DIB data. The foreign sources matter because a round trip alone would not
 * reveal an encoder and a decoder that share the same mistake. Damaged input is made by cutting,
 * flipping or splicing those bytes. Test data is local to each case, so the cases can run in any
 * order.
 */
#include "core/image.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "support/checked.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves the declaration of this variable to the program. The run helper passes it on so
// that a child process gets the same environment as the test, PATH included.
extern char** environ;

namespace zolmi::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A picture where every pixel differs from its neighbours in every channel,
// alpha included, so row order, channel order and offsets all show.
RgbaImage pattern(std::uint32_t width, std::uint32_t height, bool opaque = false) {
    // The buffer is allocated in full here because the loop below writes through raw pointers.
    // Widening the width first makes the product a size_t calculation instead of a 32-bit one.
    RgbaImage image{width, height, Bytes(std::size_t{width} * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = image.pixels.data() + (std::size_t{y} * width + x) * 4;
            // The casts keep the low eight bits, so values wrap: at x = 37, y = 0 the red value is
            // 259, stored as 3. Pixel (0,0) is 0, 5, 255, 1 and pixel (1,0) is 7, 16, 250, 18. The
            // steps per column and per row are not multiples of 256, which is what keeps direct
            // neighbours different.
            p[0] = static_cast<std::uint8_t>(x * 7 + y * 3);
            p[1] = static_cast<std::uint8_t>(x * 11 + y * 29 + 5);
            p[2] = static_cast<std::uint8_t>(255 - x * 5 - y * 13);
            p[3] = opaque ? 255 : static_cast<std::uint8_t>(x * 17 + y * 19 + 1);
        }
    }
    return image;
}

// Appends the same four bytes once per pixel, starting from an empty buffer, so the buffer length
// ends up as exactly width × height × 4. The resize tests use it both as input and as expected
// output.
RgbaImage solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
    RgbaImage image{width, height, {}};
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) image.pixels.insert(image.pixels.end(), rgba.begin(), rgba.end());
    return image;
}

// Takes its image by value, so the caller's picture keeps its alpha and can still be compared
// afterwards. Alpha is the fourth byte of a pixel, hence the start at 3 and the step of 4.
RgbaImage made_opaque(RgbaImage image) {
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    return image;
}

// Copies the four channels out so that they can be compared as one value. Rows are taken to be
// packed: in a picture 19 wide, pixel (2,1) starts at byte (19 + 2) × 4 = 84. There is no bounds
// check, so callers must stay inside the picture and check that decoding succeeded first.
std::array<std::uint8_t, 4> pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    std::array<std::uint8_t, 4> out{};
    std::memcpy(out.data(), image.pixels.data() + (std::size_t{y} * image.width + x) * 4, 4);
    return out;
}

// PNG stores its integers with the most significant byte first, so a length of 13 is appended as
// 0, 0, 0, 13. The DIB helpers further down write the opposite order.
void append_be32(Bytes& out, std::uint32_t value) {
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// One PNG chunk with a correct CRC.
Bytes png_chunk(std::string_view type, const Bytes& data) {
    Bytes out;
    // The length field counts the data alone. The type, the CRC and the length itself add 12
    // bytes, so a 13-byte IHDR makes a chunk of 25 bytes. The type passed in must have exactly
    // four characters.
    append_be32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    append_be32(out, static_cast<std::uint32_t>(crc));
    return out;
}

Bytes png_signature() { return {137, 80, 78, 71, 13, 10, 26, 10}; }

// Gives the 13 data bytes of an IHDR for an 8-bit RGBA picture without interlacing: two sizes of
// four bytes, then depth 8, colour type 6 and three zero method bytes. The sizes are not checked,
// so a test can claim a picture far larger than its data.
Bytes ihdr_data(std::uint32_t width, std::uint32_t height) {
    Bytes data;
    append_be32(data, width);
    append_be32(data, height);
    data.insert(data.end(), {8, 6, 0, 0, 0});
    return data;
}

// A PNG put together by hand: IHDR, one IDAT of the given rows (each row
// gets filter type 0 in front), IEND.
Bytes handmade_png(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth, std::uint8_t colour_type,
                   const Bytes& rows) {
    Bytes filtered;
    // The row length is derived from the data, which makes the helper independent of depth and
    // colour type. The height must not be zero and must divide the data evenly. For 19x11 pixels
    // of 16-bit RGBA, 1672 / 11 gives 152 bytes per row.
    std::size_t row_bytes = rows.size() / height;
    for (std::uint32_t y = 0; y < height; ++y) {
        // Filter type 0 means the row is stored unchanged, so the given samples are exactly what a
        // decoder should see. The extra byte makes a 152-byte row take 153 bytes before
        // compression.
        filtered.push_back(0);
        filtered.insert(filtered.end(), rows.begin() + static_cast<std::ptrdiff_t>(row_bytes * y),
                        rows.begin() + static_cast<std::ptrdiff_t>(row_bytes * (y + 1)));
    }
    // This is the upper bound for the compressed size. The compress call replaces it with the real
    // size, and the buffer must then be cut to that, or unused bytes would end up inside the IDAT
    // chunk.
    uLongf compressed_size = compressBound(static_cast<uLong>(filtered.size()));
    Bytes compressed(compressed_size);
    EXPECT_EQ(compress(compressed.data(), &compressed_size, filtered.data(), static_cast<uLong>(filtered.size())),
              Z_OK);
    compressed.resize(compressed_size);
    Bytes ihdr;
    append_be32(ihdr, width);
    append_be32(ihdr, height);
    ihdr.insert(ihdr.end(), {bit_depth, colour_type, 0, 0, 0});
    Bytes png = png_signature();
    for (const Bytes& chunk : {png_chunk("IHDR", ihdr), png_chunk("IDAT", compressed), png_chunk("IEND", {})}) {
        png.insert(png.end(), chunk.begin(), chunk.end());
    }
    return png;
}

// A file that cannot be opened gives an empty result instead of an error, so a missing ffmpeg
// output shows up later as a failed decode.
Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file. A child process started afterwards therefore finds all the bytes on disk.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Runs a program with an argument vector; the exit code.
int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    // These pointers refer to the strings inside args, which is why args is this function's own
    // copy and is not changed once they are collected. The null pointer pushed after the loop
    // marks the end of the list for the new program.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The program is looked up through PATH and no shell is involved, so arguments need no
    // quoting. A failed start and a child ended by a signal both return -1, which differs from the
    // 0 that callers expect.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A PNG made by the ffmpeg command line from raw RGBA, in another pixel format
// and optionally Adam7-interlaced.
Bytes png_from_ffmpeg(const RgbaImage& image, const std::string& pixel_format, bool interlaced) {
    test::TempDir dir;
    write_file(dir / "in.rgba", image.pixels);
    // Raw video carries no header, so format, pixel layout and size must be stated ahead of the
    // input. The second pixel format comes after the input and therefore applies to the output.
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgba",
                                     "-s", std::to_string(image.width) + "x" + std::to_string(image.height),
                                     "-i", (dir / "in.rgba").string(), "-frames:v", "1", "-pix_fmt", pixel_format};
    // The flag must come before the output path, because ffmpeg applies options to the file that
    // follows them. For its PNG encoder this flag selects interlaced output.
    if (interlaced) args.insert(args.end(), {"-flags", "+ildct"});
    args.push_back((dir / "out.png").string());
    EXPECT_EQ(run(args), 0);
    return read_file(dir / "out.png");
}

// A PNG written by libpng's simplified API in the given format.
Bytes png_from_libpng(const void* pixels, std::uint32_t width, std::uint32_t height, std::uint32_t format,
                      const void* colormap = nullptr, std::uint32_t colormap_entries = 0) {
    png_image image{};
    // The simplified API refuses a structure without its version number. Fields that are not set
    // here stay zero from the initialisation above.
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    image.colormap_entries = colormap_entries;
    png_alloc_size_t size = 0;
    // This first pass computes the size without storing anything, and the second pass fills the
    // buffer. A row stride of 0 tells libpng that the rows are packed, so the callers' arrays need
    // no padding.
    EXPECT_NE(png_image_write_get_memory_size(image, size, 0, pixels, 0, colormap), 0);
    Bytes out(size);
    EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, colormap), 0) << image.message;
    out.resize(size);
    return out;
}

// Selects the kind of file make_jpeg writes and with it the sample layout it expects: one byte per
// pixel for grey, four for CMYK, otherwise three for RGB. If both grayscale and cmyk are set,
// grayscale wins.
struct JpegOptions {
    bool progressive = false;
    bool grayscale = false;
    bool cmyk = false;
    std::vector<jpeg_scan_info> scans = {};  // a scan script of its own (progressive)
};

// Encodes 8-bit samples (RGB, grey or CMYK as the options say) with libjpeg.
Bytes make_jpeg(const Bytes& samples, std::uint32_t width, std::uint32_t height, JpegOptions options) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr error{};
    // The standard libjpeg error handler ends the process on a fatal error. An invalid scan script
    // would therefore stop the whole test program and not merely fail one case.
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates the output itself and enlarges it as needed. Pointer
    // and size are final once compression has finished, and the memory then belongs to the caller,
    // which is why it is copied first and freed with free.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = options.grayscale ? 1 : options.cmyk ? 4 : 3;
    cinfo.in_color_space = options.grayscale ? JCS_GRAYSCALE : options.cmyk ? JCS_CMYK : JCS_RGB;
    // The defaults depend on the input colour space, so that must be set before this call. Quality
    // and progression come afterwards, since the defaults would overwrite them. For CMYK input
    // libjpeg also turns on the Adobe marker, which the CMYK test relies on.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    if (options.progressive) jpeg_simple_progression(&cinfo);
    if (!options.scans.empty()) {
        // This comes after the simple progression so that a custom script replaces the standard
        // one. libjpeg keeps just the pointer, which stays valid because options is a by-value
        // parameter that lives until the function returns.
        cinfo.scan_info = options.scans.data();
        cinfo.num_scans = static_cast<int>(options.scans.size());
    }
    jpeg_start_compress(&cinfo, TRUE);
    std::size_t row_bytes = std::size_t{width} * cinfo.input_components;
    while (cinfo.next_scanline < cinfo.image_height) {
        // The cast is needed because the libjpeg interface takes non-const rows, although it does
        // not modify them. Writing a line advances next_scanline, which both ends the loop and
        // selects the next row.
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + row_bytes * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

// Four flat quadrants: red, green, blue, white, as RGB samples.
Bytes quadrants_rgb(std::uint32_t width, std::uint32_t height) {
    // The halves split at width / 2 and height / 2, so 48x32 gives quadrants of 24x16 pixels.
    // Large flat areas survive lossy compression almost unchanged, which lets the tests use small
    // tolerances at the quadrant centres.
    Bytes out;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            bool right = x >= width / 2, bottom = y >= height / 2;
            std::array<std::uint8_t, 3> rgb = !bottom ? (right ? std::array<std::uint8_t, 3>{0, 255, 0}
                                                               : std::array<std::uint8_t, 3>{255, 0, 0})
                                                      : (right ? std::array<std::uint8_t, 3>{255, 255, 255}
                                                               : std::array<std::uint8_t, 3>{0, 0, 255});
            out.insert(out.end(), rgb.begin(), rgb.end());
        }
    }
    return out;
}

// Compares channel by channel with non-fatal checks, so one failure does not hide the others. It
// is meant for lossy or averaged results; exact results are compared with EXPECT_EQ elsewhere.
void expect_near(std::array<std::uint8_t, 4> actual, std::array<std::uint8_t, 4> expected, int tolerance,
                 const std::string& where) {
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(actual[c], expected[c], tolerance) << where << " channel " << c;
    }
}

// ---- Sniffing ----

TEST(ImageFormat, SniffsTheLeadingSignature) {
    struct Case {
        Bytes bytes;
        std::optional<ImageFormat> format;
    };
    auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    using namespace std::string_view_literals;
    // The sv suffix keeps the zero bytes inside a literal, where a plain C string would end at the
    // first one. The cases without a format are near misses: a RIFF file that is not WebP, seven
    // of the eight PNG bytes, two bytes of a JPEG, no bytes at all, and a GIF version that does
    // not exist.
    std::vector<Case> cases = {
        {png_signature(), ImageFormat::Png},
        {{0xff, 0xd8, 0xff, 0xe0}, ImageFormat::Jpeg},
        {text("GIF87a...."), ImageFormat::Gif},
        {text("GIF89a...."), ImageFormat::Gif},
        {text("RIFF\x10\x00\x00\x00WEBPVP8 "sv), ImageFormat::WebP},
        {text("BM\x36\x00"sv), ImageFormat::Bmp},
        {text("RIFF\x10\x00\x00\x00WAVEfmt "sv), std::nullopt},
        {{137, 80, 78, 71, 13, 10, 26}, std::nullopt},
        {{0xff, 0xd8}, std::nullopt},
        {{}, std::nullopt},
        {text("GIF88a"), std::nullopt},
    };
    for (const auto& [bytes, format] : cases) {
        EXPECT_EQ(sniff_image_format(bytes), format) << std::string(bytes.begin(), bytes.end());
    }
}

TEST(ImageFormat, DecodeImageTakesPngAndJpegOnly) {
    auto png = CHECKED_VALUE(encode_png(pattern(5, 4)));
    EXPECT_EQ(CHECKED_VALUE(decode_image(png)), pattern(5, 4));
    auto jpeg = make_jpeg(quadrants_rgb(16, 16), 16, 16, {});
    // JPEG is lossy, so the width is enough to show that the data reached the right decoder. Exact
    // pixels are checked for PNG alone.
    EXPECT_EQ(CHECKED_VALUE(decode_image(jpeg)).width, 16u);

    std::string gif = "GIF89a\x01\x00\x01\x00";
    // A format that is recognised but not decodable is named in the error, while unknown bytes get
    // a different message. Callers can thus tell the two cases apart.
    auto result = decode_image(Bytes(gif.begin(), gif.end()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "unsupported image format: GIF");
    result = decode_image(Bytes{1, 2, 3, 4});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "unrecognised image format");
}

// ---- PNG ----

TEST(Png, RoundTripsRgbaExactlyAsAn8BitRgbaFile) {
    // The sizes cover a single pixel, odd dimensions, and a picture much wider than it is high,
    // where mixing up width and height would show.
    for (auto [width, height] : {std::pair{1u, 1u}, std::pair{37u, 23u}, std::pair{256u, 3u}}) {
        RgbaImage image = pattern(width, height);
        auto png = encode_png(image);
        ASSERT_TRUE(png.has_value()) << png.error().chain();
        auto chunks = list_png_chunks(*png);
        ASSERT_TRUE(chunks.has_value());
        ASSERT_EQ(chunks->front().type_name(), "IHDR");
        // The header is inspected directly because decoding turns other pixel formats into RGBA as
        // well, so an equal picture would not prove what was written. Depth and colour type follow
        // the two four-byte sizes, hence offsets 8 and 9.
        auto ihdr = chunks->front().data(*png);
        EXPECT_EQ(ihdr[8], 8);  // bit depth
        EXPECT_EQ(ihdr[9], 6);  // colour type RGBA
        auto decoded = decode_png(*png);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().chain();
        EXPECT_EQ(*decoded, image) << width << "x" << height;
    }
}

TEST(Png, EncodesBgraRowsWithAStride) {
    RgbaImage image = pattern(13, 7);
    // A row has 52 bytes of pixels and 12 of padding, 64 in all. The padding is filled with 0xee
    // so that an encoder that ignores the stride would pull those bytes into the picture and fail
    // the comparison.
    const std::size_t stride = 13 * 4 + 12;
    Bytes bgra(stride * 7, 0xee);
    for (std::uint32_t y = 0; y < 7; ++y) {
        for (std::uint32_t x = 0; x < 13; ++x) {
            auto p = pixel_at(image, x, y);
            std::uint8_t* out = bgra.data() + stride * y + x * 4;
            out[0] = p[2];
            out[1] = p[1];
            out[2] = p[0];
            out[3] = p[3];
        }
    }
    auto kept = encode_png_bgra(bgra, 13, 7, stride, BgraAlpha::Keep);
    ASSERT_TRUE(kept.has_value()) << kept.error().chain();
    EXPECT_EQ(CHECKED_VALUE(decode_png(*kept)), image);

    // The same rows are used again, still with varied alpha, so this shows that the Opaque mode
    // replaces the fourth byte. The direct conversion below must give the same pixels without
    // going through PNG.
    auto opaque = encode_png_bgra(bgra, 13, 7, stride, BgraAlpha::Opaque);
    ASSERT_TRUE(opaque.has_value());
    EXPECT_EQ(CHECKED_VALUE(decode_png(*opaque)), made_opaque(image));
    EXPECT_EQ(CHECKED_VALUE(rgba_from_bgra(bgra, 13, 7, stride, BgraAlpha::Opaque)), made_opaque(image));

    // The last row needs no padding after it; one byte less is refused.
    std::span<const std::uint8_t> tight(bgra.data(), stride * 6 + 13 * 4);
    EXPECT_TRUE(encode_png_bgra(tight, 13, 7, stride, BgraAlpha::Keep).has_value());
    // Six full rows plus one unpadded row need 6 × 64 + 52 = 436 bytes, so dropping one leaves the
    // 435 in the message.
    auto short_rows = encode_png_bgra(tight.first(tight.size() - 1), 13, 7, stride, BgraAlpha::Keep);
    ASSERT_FALSE(short_rows.has_value());
    EXPECT_EQ(short_rows.error().to_string(), "435 bytes are too few for 13x7 pixels with a stride of 64");
    // A stride of 51 cannot hold 13 pixels of four bytes and is refused even though the buffer is
    // large enough. The next two checks refuse a picture without pixels and a 2x2 picture with 15
    // of its 16 bytes.
    EXPECT_FALSE(encode_png_bgra(bgra, 13, 7, 13 * 4 - 1, BgraAlpha::Keep).has_value());
    EXPECT_FALSE(encode_png(RgbaImage{0, 0, {}}).has_value());
    EXPECT_FALSE(encode_png(RgbaImage{2, 2, Bytes(15)}).has_value());
}

TEST(Png, DecodesOtherPixelFormatsAndInterlacingToRgba) {
    RgbaImage image = pattern(19, 11);
    // Adam7 interlacing, with and without alpha.
    EXPECT_EQ(CHECKED_VALUE(decode_png(png_from_ffmpeg(image, "rgba", true))), image);
    // The rgb24 format has no alpha channel, so the original alpha is lost on the way and the
    // decoder must supply 255.
    EXPECT_EQ(CHECKED_VALUE(decode_png(png_from_ffmpeg(image, "rgb24", true))), made_opaque(image));

    // 16-bit samples scale to 8 bits: v × 257 comes back as v.
    Bytes samples16;
    // Writing a byte twice makes the 16-bit value v × 257: 0x12 becomes 0x1212, which is 4626 = 18
    // × 257. Because both halves are equal, byte order cannot influence this case.
    for (std::uint8_t v : image.pixels) {
        samples16.push_back(v);
        samples16.push_back(v);
    }
    auto decoded16 = decode_png(handmade_png(19, 11, 16, 6, samples16));
    ASSERT_TRUE(decoded16.has_value()) << decoded16.error().chain();
    EXPECT_EQ(*decoded16, image);
    // 16-bit grey: 0xffff is white, 0x0000 black.
    decoded16 = decode_png(handmade_png(2, 1, 16, 0, {0xff, 0xff, 0x00, 0x00}));
    ASSERT_TRUE(decoded16.has_value()) << decoded16.error().chain();
    EXPECT_EQ(decoded16->pixels, (Bytes{255, 255, 255, 255, 0, 0, 0, 255}));

    // Grey becomes equal channels; grey with alpha keeps the alpha.
    Bytes grey_alpha = {0, 255, 100, 128, 255, 0};
    // These are three pixels of two bytes each, grey then alpha. The middle one, 100 with alpha
    // 128, must come back as 100, 100, 100, 128, so the colour may not be multiplied by the alpha.
    auto decoded = decode_png(png_from_libpng(grey_alpha.data(), 3, 1, PNG_FORMAT_GA));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().chain();
    EXPECT_EQ(decoded->pixels, (Bytes{0, 0, 0, 255, 100, 100, 100, 128, 255, 255, 255, 0}));

    // A palette with transparency (tRNS) gives per-entry alpha.
    Bytes colormap = {255, 0, 0, 255, 0, 0, 255, 64};
    Bytes indices = {0, 1, 1, 0};
    // The indices 0, 1, 1, 0 point at an opaque red entry and a blue one with alpha 64. The two
    // pixels checked below use different entries, so both the colours and their alpha are covered.
    decoded = decode_png(png_from_libpng(indices.data(), 2, 2, PNG_FORMAT_RGBA_COLORMAP, colormap.data(), 2));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().chain();
    EXPECT_EQ(pixel_at(*decoded, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel_at(*decoded, 1, 0), (std::array<std::uint8_t, 4>{0, 0, 255, 64}));
}

TEST(Png, HugeIhdrIsRefusedBeforeAnyDecoding) {
    // The image data is garbage: reaching it would give a zlib error instead.
    Bytes png = png_signature();
    for (const Bytes& chunk : {png_chunk("IHDR", ihdr_data(100'000, 100'000)), png_chunk("IDAT", Bytes(64, 0x55)),
                               png_chunk("IEND", {})}) {
        png.insert(png.end(), chunk.begin(), chunk.end());
    }
    struct Case {
        DecodeLimits limits;
        std::string error;
    };
    // A picture of 100,000 x 100,000 has 10^10 pixels and needs 4 × 10^10 bytes, both beyond 32
    // bits, so the messages also prove that the products do not wrap. The first two cases switch
    // the side limits off, since those would be reported earlier. When both sides are too large,
    // the width is the one named, and empty limits still apply a default of 16384.
    std::vector<Case> cases = {
        {{.max_width = std::nullopt, .max_height = std::nullopt, .max_pixels = 40'000'000},
         "image has 10000000000 pixels, more than the limit of 40000000"},
        {{.max_width = std::nullopt, .max_height = std::nullopt, .max_pixels = std::nullopt,
          .max_alloc_bytes = 336'777'216},
         "decoding needs 40000000000 bytes, more than the allowance of 336777216"},
        {{.max_width = 4096, .max_height = 4096}, "image width 100000 exceeds the limit of 4096"},
        {{}, "image width 100000 exceeds the limit of 16384"},
    };
    for (const auto& [limits, error] : cases) {
        auto result = decode_png(png, limits);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), error);
    }
    // The height limit applies on its own.
    Bytes wide = png_signature();
    // The file ends after its IHDR, so the refusal can depend on nothing but the header. A width
    // of 10 is within the limit, which leaves the height as the sole reason.
    Bytes ihdr = png_chunk("IHDR", ihdr_data(10, 4097));
    wide.insert(wide.end(), ihdr.begin(), ihdr.end());
    auto result = decode_png(wide, {.max_width = 4096, .max_height = 4096});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "image height 4097 exceeds the limit of 4096");
}

TEST(Png, AChunkLongerThanTheDataLeftIsRefusedBeforeLibpngSizesABuffer) {
    // 44 bytes: a 1x1 IHDR, then a text chunk claiming 2 GiB.
    Bytes png = png_signature();
    Bytes ihdr = png_chunk("IHDR", ihdr_data(1, 1));
    png.insert(png.end(), ihdr.begin(), ihdr.end());
    // The length is 0x7ffffff0, below the PNG maximum of 2^31 - 1, so it is a legal value and can
    // be refused only by comparing it with what is left. The total is 8 bytes of signature, 25 of
    // IHDR and 11 here.
    png.insert(png.end(), {0x7f, 0xff, 0xff, 0xf0, 't', 'E', 'X', 't', 'a', 'b', 'c'});
    ASSERT_EQ(png.size(), 44u);
    auto result = decode_png(png);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "invalid PNG: a chunk is longer than the data left");
}

// The limits are inclusive. A 40x25 picture has exactly 1000 pixels and decodes to 4000 bytes, so
// those numbers pass, while 999 pixels or 3999 bytes are refused.
TEST(Png, LimitsAtTheBoundaryAccept) {
    RgbaImage image = pattern(40, 25);
    auto png = CHECKED_VALUE(encode_png(image));
    auto decoded = decode_png(png, {.max_width = 40, .max_height = 25, .max_pixels = 1000, .max_alloc_bytes = 4000});
    ASSERT_TRUE(decoded.has_value()) << decoded.error().chain();
    EXPECT_EQ(*decoded, image);
    EXPECT_FALSE(decode_png(png, {.max_pixels = 999}).has_value());
    EXPECT_FALSE(decode_png(png, {.max_alloc_bytes = 3999}).has_value());
}

TEST(Png, TruncatedOrCorruptDataFailsCleanly) {
    RgbaImage image = pattern(64, 64);
    Bytes png = CHECKED_VALUE(encode_png(image));
    auto chunks = CHECKED_VALUE(list_png_chunks(png));
    // The start of the second chunk is used as a cut position and so must be the first IDAT, which
    // the assertion confirms. Cutting there leaves a complete IHDR, 33 bytes in all, and nothing
    // after it.
    std::size_t idat_start = chunks[1].start;
    ASSERT_EQ(chunks[1].type_name(), "IDAT");

    struct Case {
        std::size_t length;
        std::string error;
    };
    // Each length stops in a different place: nothing, one byte short of the signature, three
    // bytes short of the end of the IHDR, exactly between two chunks, and twice inside the image
    // data. The error must tell a missing chunk from one that is cut off.
    for (const auto& [length, error] : std::vector<Case>{
             {0, "not a PNG: the signature is missing"},
             {7, "not a PNG: the signature is missing"},
             {30, "invalid PNG: the IHDR chunk is missing"},
             {idat_start, "invalid PNG: unexpected end of data"},
             {idat_start + 40, "invalid PNG: a chunk is longer than the data left"},
             {png.size() / 2, "invalid PNG: a chunk is longer than the data left"},
         }) {
        auto result = decode_png(std::span(png).first(length));
        ASSERT_FALSE(result.has_value()) << length;
        EXPECT_EQ(result.error().to_string(), error) << length;
    }

    Bytes corrupt = png;
    // The end offset is exclusive and a chunk closes with its four CRC bytes, so this flips the
    // last of them and leaves the compressed data intact.
    corrupt[chunks[1].end - 1] ^= 0xff;  // the IDAT's CRC no longer matches its data
    auto result = decode_png(corrupt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "invalid PNG: IDAT: CRC error");
}

TEST(PngChunks, ListsChunksInOrderUpToIend) {
    Bytes png = CHECKED_VALUE(encode_png(pattern(8, 8)));
    auto base = CHECKED_VALUE(list_png_chunks(png));
    // Insert a tEXt chunk after IHDR and junk after IEND.
    std::string text = "Software\0zolmi";
    text[8] = '\0';
    // The new file is the original up to the end of IHDR, then the text chunk, then the rest.
    // Cutting at a chunk boundary taken from the list keeps the other chunks and their CRCs valid.
    Bytes with_text(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(base[0].end));
    Bytes chunk = png_chunk("tEXt", Bytes(text.begin(), text.end()));
    with_text.insert(with_text.end(), chunk.begin(), chunk.end());
    with_text.insert(with_text.end(), png.begin() + static_cast<std::ptrdiff_t>(base[0].end), png.end());
    // Twenty bytes are more than the 12 of the smallest possible chunk, so a walk that failed to
    // stop at IEND would find one more chunk here. The checks below require IEND to be last and to
    // end 20 bytes before the end of the data.
    with_text.insert(with_text.end(), 20, 0x00);

    auto chunks = list_png_chunks(with_text);
    ASSERT_TRUE(chunks.has_value());
    std::vector<std::string> types;
    for (const auto& c : *chunks) types.emplace_back(c.type_name());
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types[0], "IHDR");
    EXPECT_EQ(types[1], "tEXt");
    EXPECT_EQ(types.back(), "IEND");
    EXPECT_EQ((*chunks)[0].start, 8u);
    // The range of a chunk spans its length, type and CRC as well as its data: the signature's 8,
    // plus 12, plus the 13 data bytes give 33. The data accessor leaves out those 12 bytes and
    // needs the same file bytes that were listed.
    EXPECT_EQ((*chunks)[0].end, 8u + 12 + 13);
    EXPECT_EQ((*chunks)[1].start, (*chunks)[0].end);
    auto data = (*chunks)[1].data(with_text);
    EXPECT_EQ(std::string(data.begin(), data.end()), text);
    EXPECT_EQ(chunks->back().end + 20, with_text.size());
    EXPECT_TRUE(decode_png(with_text).has_value());

    // Fewer than 12 bytes left: the walk stops without IEND.
    Bytes ihdr_only = png_signature();
    Bytes ihdr = png_chunk("IHDR", ihdr_data(1, 1));
    ihdr_only.insert(ihdr_only.end(), ihdr.begin(), ihdr.end());
    // A chunk without data already takes 12 bytes, so 11 cannot hold one. The list succeeds with
    // the IHDR alone, so callers must not assume that a successful list ends in IEND.
    ihdr_only.insert(ihdr_only.end(), 11, 0);
    ASSERT_TRUE(list_png_chunks(ihdr_only).has_value());
    EXPECT_EQ(list_png_chunks(ihdr_only)->size(), 1u);

    // A chunk that runs past the end, or no signature: no list at all.
    EXPECT_FALSE(list_png_chunks(std::span(png).first(base[1].start + 20)).has_value());
    // Cutting into the last 12 bytes just ends the walk early.
    EXPECT_EQ(list_png_chunks(std::span(png).first(png.size() - 1))->size(), base.size() - 1);
    Bytes no_signature = png;
    no_signature[0] = 0;
    EXPECT_FALSE(list_png_chunks(no_signature).has_value());
    Bytes huge_length = png_signature();
    // Adding the 12 framing bytes to this length in 32 bits would wrap to 11 and make the chunk
    // seem to fit. The eight bytes that follow complete the 12-byte minimum, so the walk does
    // examine the length instead of stopping early.
    append_be32(huge_length, 0xffffffff);
    huge_length.insert(huge_length.end(), {'I', 'D', 'A', 'T', 0, 0, 0, 0});
    EXPECT_FALSE(list_png_chunks(huge_length).has_value());
}

// ---- JPEG ----

TEST(Jpeg, DecodesColourGreyAndProgressiveFiles) {
    const std::uint32_t width = 48, height = 32;
    Bytes rgb = quadrants_rgb(width, height);
    // The sequential and the progressive file hold the same picture, so both must pass the same
    // checks. The sample points lie 12 columns and 8 rows from the inner edges.
    for (bool progressive : {false, true}) {
        auto decoded = decode_jpeg(make_jpeg(rgb, width, height, {.progressive = progressive}));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().chain();
        ASSERT_EQ(decoded->width, width);
        ASSERT_EQ(decoded->height, height);
        ASSERT_EQ(decoded->pixels.size(), std::size_t{width} * height * 4);
        // Sample the middle of each flat quadrant, away from chroma edges.
        expect_near(pixel_at(*decoded, 12, 8), {255, 0, 0, 255}, 6, "red");
        expect_near(pixel_at(*decoded, 36, 8), {0, 255, 0, 255}, 6, "green");
        expect_near(pixel_at(*decoded, 12, 24), {0, 0, 255, 255}, 6, "blue");
        expect_near(pixel_at(*decoded, 36, 24), {255, 255, 255, 255}, 6, "white");
    }

    Bytes grey(std::size_t{width} * height);
    // The remainder of the index is the column, so the left 24 columns get 40 and the others 200.
    // Points at x = 8 and x = 40 lie well away from the edge, and one grey value must fill all
    // three colour channels.
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = (i % width) < width / 2 ? 40 : 200;
    auto decoded = decode_jpeg(make_jpeg(grey, width, height, {.grayscale = true}));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().chain();
    expect_near(pixel_at(*decoded, 8, 16), {40, 40, 40, 255}, 3, "dark");
    expect_near(pixel_at(*decoded, 40, 16), {200, 200, 200, 255}, 3, "light");
}

TEST(Jpeg, DecodesAdobeCmyk) {
    // Adobe files store the inks inverted (255 = no ink): no cyan, full
    // magenta, no yellow and no black is stored as (255, 0, 255, 255).
    Bytes cmyk;
    for (int i = 0; i < 16 * 16; ++i) cmyk.insert(cmyk.end(), {255, 0, 255, 255});
    // The samples are stored as given, together with the Adobe marker that tells a decoder how to
    // read them. With inverted inks a colour is ink times black: red is 255 × 255 / 255 = 255 and
    // green is 0 × 255 / 255 = 0, which is magenta.
    auto decoded = decode_jpeg(make_jpeg(cmyk, 16, 16, {.cmyk = true}));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().chain();
    expect_near(pixel_at(*decoded, 8, 8), {255, 0, 255, 255}, 4, "magenta");
}

TEST(Jpeg, LimitsAreCheckedOnTheHeader) {
    // The width is one over the limit and the height is just 8, which keeps the test picture small
    // while still crossing the boundary. The same file passes when the limits equal its size.
    Bytes wide_rgb(std::size_t{4097} * 8 * 3, 128);
    Bytes wide = make_jpeg(wide_rgb, 4097, 8, {});
    auto result = decode_jpeg(wide, {.max_width = 4096, .max_height = 4096});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "image width 4097 exceeds the limit of 4096");
    EXPECT_TRUE(decode_jpeg(wide, {.max_width = 4097, .max_height = 8}).has_value());

    // The allowance covers the decoded pixels, progressive or not.
    Bytes rgb = quadrants_rgb(64, 64);
    // The decoder returns four bytes per pixel although the file holds three components, so 64 x
    // 64 x 4 = 16384 is the amount to allow. One byte less must fail in both coding modes.
    const std::uint64_t output_bytes = 64 * 64 * 4;
    for (bool progressive : {false, true}) {
        Bytes jpeg = make_jpeg(rgb, 64, 64, {.progressive = progressive});
        EXPECT_TRUE(decode_jpeg(jpeg, {.max_alloc_bytes = output_bytes}).has_value());
        result = decode_jpeg(jpeg, {.max_alloc_bytes = output_bytes - 1});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), "decoding needs 16384 bytes, more than the allowance of 16383");
    }
}

TEST(Jpeg, EndlessOrBogusProgressionFails) {
    // One coefficient per scan: 1 DC scan and 63 AC scans for each of three
    // components is a valid script of 190 scans, past the cap.
    std::vector<jpeg_scan_info> scans;
    // The first scan holds the DC coefficient of all three components together. The AC scans added
    // below name one component each, as progressive JPEG requires.
    scans.push_back({3, {0, 1, 2, 0}, 0, 0, 0, 0});
    for (int component = 0; component < 3; ++component) {
        for (int k = 1; k < 64; ++k) scans.push_back({1, {component, 0, 0, 0}, k, k, 0, 0});
    }
    Bytes rgb = quadrants_rgb(16, 16);
    auto result = decode_jpeg(make_jpeg(rgb, 16, 16, {.progressive = true, .scans = scans}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "invalid JPEG: more than 100 scans");
    // This leaves 91 scans: the DC scan, all 63 AC scans of the first component and 27 of the
    // second. Every component still has its DC values, so libjpeg accepts the script and the file
    // is complete.
    scans.resize(1 + 3 * 30);  // within the cap, the rest of the coefficients stay zero
    EXPECT_TRUE(decode_jpeg(make_jpeg(rgb, 16, 16, {.progressive = true, .scans = scans})).has_value());

    // The first scan (DC, first pass) written twice: a sequence no encoder makes.
    Bytes jpeg = make_jpeg(rgb, 16, 16, {.progressive = true});
    std::size_t sos = 0;
    // The search starts behind the two-byte start marker and stops at the first start-of-scan
    // marker, 0xff 0xda.
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xff && jpeg[i + 1] == 0xda) {
            sos = i;
            break;
        }
    }
    ASSERT_GT(sos, 0u);
    // The scan ends at the next real marker. Inside coded data 0xff is followed by 0 as stuffing
    // or by a restart code from 0xd0 up, so the loop looks for a code below 0xd0. The Huffman
    // table written ahead of the second scan has such a code, 0xc4.
    std::size_t next = sos + 2;
    while (next + 1 < jpeg.size() && !(jpeg[next] == 0xff && jpeg[next + 1] != 0 && jpeg[next + 1] < 0xd0)) ++next;
    Bytes repeated(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(next));
    // Continuing from the start-of-scan marker puts the first scan into the file a second time,
    // followed by the remaining scans unchanged. Each piece is well formed, and the repetition
    // alone makes the sequence invalid.
    repeated.insert(repeated.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(sos), jpeg.end());
    result = decode_jpeg(repeated);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().to_string().starts_with("invalid JPEG: ")) << result.error().to_string();
}

TEST(Jpeg, TruncatedAndForeignDataFail) {
    Bytes jpeg = make_jpeg(quadrants_rgb(48, 32), 48, 32, {});
    // Three bytes are enough to pass the signature check, so even the shortest case must fail as
    // an invalid JPEG and not as foreign data. Dropping the last two bytes removes just the end
    // marker, and that must be refused too.
    for (std::size_t length : {std::size_t{3}, std::size_t{100}, jpeg.size() / 2, jpeg.size() - 2}) {
        auto result = decode_jpeg(std::span(jpeg).first(length));
        ASSERT_FALSE(result.has_value()) << length;
        EXPECT_TRUE(result.error().to_string().starts_with("invalid JPEG: ")) << result.error().to_string();
    }
    auto result = decode_jpeg(std::span(jpeg).first(jpeg.size() / 2));
    // libjpeg treats this condition as a warning and would carry on with made-up data for the
    // missing part. The exact text shows that the decoder turns the warning into a failure instead
    // of returning a half-filled picture.
    EXPECT_EQ(result.error().to_string(), "invalid JPEG: Premature end of JPEG file");
    result = decode_jpeg(png_signature());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "not a JPEG: the signature is missing");
}

// ---- DIB ----

TEST(Dib, Dib24HasTheClipboardLayout) {
    // 3 x 2: 9 bytes of pixels per row padded to a stride of 12; 40 + 24 bytes.
    RgbaImage image{3, 2, {1, 2, 3, 4,  5, 6, 7, 8,  9, 10, 11, 12,  //
                           13, 14, 15, 16,  17, 18, 19, 20,  21, 22, 23, 24}};
    // Each source pixel has a fourth byte of 4, 8, 12 and so on, and none of these may appear in
    // the result, because the format has no alpha. The first stored pixel is 13, 14, 15 with its
    // channels reversed.
    Bytes dib = encode_dib24(image);
    Bytes expected = {40, 0, 0, 0,  3, 0, 0, 0,  2, 0, 0, 0,  1, 0,  24, 0,  0, 0, 0, 0,  24, 0, 0, 0,
                      0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,
                      // last row first, blue green red, three zero bytes of padding
                      15, 14, 13,  19, 18, 17,  23, 22, 21,  0, 0, 0,
                      3, 2, 1,  7, 6, 5,  11, 10, 9,  0, 0, 0};
    EXPECT_EQ(dib, expected);

    Bytes top_down = encode_dib24(image, DibRowOrder::TopDown);
    // A negative height marks rows stored from the top. The height sits at bytes 8 to 11, least
    // significant byte first, and the pixels follow the 40-byte header, now starting with the
    // first row.
    EXPECT_EQ(std::vector(top_down.begin() + 8, top_down.begin() + 12), (Bytes{0xfe, 0xff, 0xff, 0xff}));  // -2
    EXPECT_EQ(std::vector(top_down.begin() + 40, top_down.begin() + 43), (Bytes{3, 2, 1}));
}

TEST(Dib, RoundTripsBothDepthsAndRowOrders) {
    // At 24 bits these widths need 1, 2, 3, 1 and 0 bytes of row padding, so each possible amount
    // occurs. At 32 bits the rows are aligned already. An even count of six differing rows makes a
    // wrong row order visible.
    for (std::uint32_t width : {1u, 2u, 3u, 5u, 8u}) {
        RgbaImage image = pattern(width, 6);
        for (DibRowOrder order : {DibRowOrder::BottomUp, DibRowOrder::TopDown}) {
            auto from24 = decode_dib(encode_dib24(image, order));
            ASSERT_TRUE(from24.has_value()) << from24.error().chain();
            EXPECT_EQ(*from24, made_opaque(image)) << width;
            auto from32 = decode_dib(encode_dib32(image, order));
            ASSERT_TRUE(from32.has_value()) << from32.error().chain();
            EXPECT_EQ(*from32, made_opaque(image)) << width;  // BI_RGB: the fourth byte is unused
        }
    }
}

// Builds a DIB by hand: header of `header_size` bytes, then `extra` (masks or
// colour table), then the pixel rows as given.
Bytes dib(std::uint32_t header_size, std::int32_t width, std::int32_t height, std::uint16_t bits,
          std::uint32_t compression, std::vector<std::uint32_t> header_masks, const Bytes& extra, const Bytes& rows,
          std::uint32_t colours_used = 0) {
    Bytes out(header_size, 0);
    // DIB fields are stored with the least significant byte first. The offset is not checked, so
    // header masks need a header with room behind byte 40: 52 bytes for three masks and 56 for
    // four.
    auto put32 = [&](std::size_t offset, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    put32(0, header_size);
    // The 12-byte core header has 16-bit sizes and no fields for compression, colours or masks, so
    // those arguments are ignored for it. The longer headers share one layout for their first 40
    // bytes.
    if (header_size == 12) {
        out[4] = static_cast<std::uint8_t>(width);
        out[5] = static_cast<std::uint8_t>(width >> 8);
        out[6] = static_cast<std::uint8_t>(height);
        out[7] = static_cast<std::uint8_t>(height >> 8);
        out[8] = 1;
        out[10] = static_cast<std::uint8_t>(bits);
    } else {
        // The cast keeps the bit pattern of a negative number, so -2 is written as 0xfffffffe.
        // This is how a test gets a top-down picture or a forbidden negative width.
        put32(4, static_cast<std::uint32_t>(width));
        put32(8, static_cast<std::uint32_t>(height));
        out[12] = 1;
        out[14] = static_cast<std::uint8_t>(bits);
        put32(16, compression);
        put32(32, colours_used);
        for (std::size_t i = 0; i < header_masks.size(); ++i) put32(40 + i * 4, header_masks[i]);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), rows.begin(), rows.end());
    return out;
}

// Supplies masks that follow a 40-byte header as separate data. The larger headers carry the same
// values inside themselves, which the builder writes through its header_masks argument.
Bytes le32s(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (std::uint32_t v : values) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return out;
}

TEST(Dib, ReadsEveryHeaderVersionAndMaskLayout) {
    // 2 x 2 top-down (or bottom-up for the core header), first row red then
    // half-transparent green, second row blue then white.
    const Bytes rows32_bgra = {0, 0, 255, 255,  0, 255, 0, 128,  255, 0, 0, 255,  255, 255, 255, 255};
    // The same picture with red in the lowest byte. It is read with swapped masks, so a decoder
    // that ignored the masks and assumed blue first would exchange red and blue.
    const Bytes rows32_rgba_masks = {255, 0, 0, 255,  0, 255, 0, 128,  0, 0, 255, 255,  255, 255, 255, 255};
    const RgbaImage with_alpha{2, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255, 255, 255, 255, 255}};
    const RgbaImage opaque = made_opaque(with_alpha);
    // A mask applies to the 32-bit value read with its lowest byte first. The red mask 0x00ff0000
    // therefore selects the third byte in memory, which gives the blue, green, red, alpha order of
    // the rows above.
    const std::uint32_t R = 0x00ff0000, G = 0x0000ff00, B = 0x000000ff, A = 0xff000000;

    struct Case {
        std::string name;
        Bytes bytes;
        RgbaImage expected;
    };
    // Alpha counts only when an alpha mask applies, so the 52-byte header and plain BI_RGB give
    // opaque pixels from the same rows. An alpha channel that is zero throughout also counts as
    // opaque, or the picture would vanish. The colour table case skips 2 × 4 bytes before the
    // pixels. The core header case stores its bottom row first and pads each 6-byte row to 8.
    std::vector<Case> cases = {
        {"v5 bitfields with alpha", dib(124, 2, -2, 32, 3, {R, G, B, A}, {}, rows32_bgra), with_alpha},
        {"v4 bitfields with alpha", dib(108, 2, -2, 32, 3, {R, G, B, A}, {}, rows32_bgra), with_alpha},
        {"56 bitfields with alpha", dib(56, 2, -2, 32, 3, {R, G, B, A}, {}, rows32_bgra), with_alpha},
        {"52 bitfields", dib(52, 2, -2, 32, 3, {R, G, B}, {}, rows32_bgra), opaque},
        {"40 bitfields, masks after the header", dib(40, 2, -2, 32, 3, {}, le32s({R, G, B}), rows32_bgra), opaque},
        {"40 alpha bitfields", dib(40, 2, -2, 32, 6, {}, le32s({R, G, B, A}), rows32_bgra), with_alpha},
        {"other mask order", dib(124, 2, -2, 32, 3, {0xff, 0xff00, 0xff0000, A}, {}, rows32_rgba_masks), with_alpha},
        {"v5 BI_RGB ignores the fourth byte", dib(124, 2, -2, 32, 0, {R, G, B, A}, {}, rows32_bgra), opaque},
        {"colour table skipped", dib(40, 2, -2, 32, 0, {}, Bytes(8, 0xaa), rows32_bgra, 2), opaque},
        {"all-zero alpha is opaque",
         dib(124, 2, -2, 32, 3, {R, G, B, A}, {}, {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0}),
         opaque},
        {"core header, bottom-up 24-bit",
         dib(12, 2, 2, 24, 0, {}, {}, {255, 0, 0, 255, 255, 255, 0, 0,  0, 0, 255, 0, 255, 0, 0, 0}), opaque},
    };
    for (const auto& test : cases) {
        auto decoded = decode_dib(test.bytes);
        ASSERT_TRUE(decoded.has_value()) << test.name << ": " << decoded.error().chain();
        EXPECT_EQ(*decoded, test.expected) << test.name;
    }
}

TEST(Dib, RefusesWhatItCannotRead) {
    // Eight bytes are more than a single pixel needs at any depth used here, so a case with this
    // row fails for the property it names and not for missing data.
    const Bytes row = Bytes(8, 0);
    struct Case {
        std::string name;
        Bytes bytes;
        DecodeLimits limits;
        std::string error;
    };
    // Some messages carry derived numbers. A table of 1000 colours moves the pixels to 40 + 4 ×
    // 1000 = 4040, past the end of the data. Four pixels of four bytes need 16 bytes, and 15 are
    // given. The red mask 0x00ff00ff has a gap between two runs of set bits, so it cannot describe
    // one channel.
    std::vector<Case> cases = {
        {"short", {40, 0}, {}, "DIB is too short for a header"},
        {"header size", dib(64, 1, 1, 32, 0, {}, {}, row), {}, "unsupported DIB header size 64"},
        {"truncated header", Bytes{124, 0, 0, 0, 1, 0}, {}, "DIB is too short for its 124-byte header"},
        {"16-bit", dib(40, 1, 1, 16, 0, {}, {}, row), {}, "unsupported DIB bit depth 16"},
        {"8-bit", dib(40, 1, 1, 8, 0, {}, {}, row), {}, "unsupported DIB bit depth 8"},
        {"RLE", dib(40, 1, 1, 24, 1, {}, {}, row), {}, "unsupported DIB compression 1 at 24 bits per pixel"},
        {"bitfields at 24 bits", dib(40, 1, 1, 24, 3, {}, le32s({1, 2, 4}), row), {},
         "unsupported DIB compression 3 at 24 bits per pixel"},
        {"zero width", dib(40, 0, 1, 32, 0, {}, {}, row), {}, "image has no pixels (0x1)"},
        {"negative width", dib(40, -2, 1, 32, 0, {}, {}, row), {}, "invalid DIB width -2"},
        {"rows cut short", dib(40, 2, 2, 32, 0, {}, {}, Bytes(15, 0)), {},
         "DIB pixel data is cut short: 2x2 at 32 bits needs 16 bytes after offset 40, 15 present"},
        {"colour table past the end", dib(40, 1, 1, 32, 0, {}, {}, row, 1000), {},
         "DIB pixel data is cut short: 1x1 at 32 bits needs 4 bytes after offset 4040, 0 present"},
        {"mask not contiguous", dib(124, 1, 1, 32, 3, {0x00ff00ff, 0x0000ff00, 0x000000ff, 0}, {}, Bytes(4, 0)), {},
         "DIB red mask 0x00ff00ff is not contiguous"},
        // 8000 x 5001 is over 40,000,000 pixels; no pixel data is needed to refuse it.
        {"pixel limit", dib(40, 8000, 5001, 32, 0, {}, {}, {}), {.max_pixels = 40'000'000},
         "image has 40008000 pixels, more than the limit of 40000000"},
    };
    for (const auto& test : cases) {
        auto decoded = decode_dib(test.bytes, test.limits);
        ASSERT_FALSE(decoded.has_value()) << test.name;
        EXPECT_EQ(decoded.error().to_string(), test.error) << test.name;
    }
}

// ---- Resampling ----

TEST(Resize, TriangleInterpolatesAndKeepsFlatColour) {
    RgbaImage ramp{2, 1, {0, 0, 0, 255, 255, 255, 255, 255}};
    // The centres of the four new pixels fall at -0.25, 0.25, 0.75 and 1.25 in source pixels. The
    // outer two lie beyond the source centres and take the edge values; the inner two give 63.75
    // and 191.25, rounded to 64 and 191.
    RgbaImage wide = resize_triangle(ramp, 4, 1);
    std::vector<int> reds;
    for (std::uint32_t x = 0; x < 4; ++x) reds.push_back(pixel_at(wide, x, 0)[0]);
    EXPECT_EQ(reds, (std::vector<int>{0, 64, 191, 255}));

    // A flat picture must stay exactly flat, alpha included. This fails as soon as the filter
    // weights of a pixel do not add up to one or a rounding error builds up, so shrinking, a
    // single long row and strong enlargement are all tried.
    RgbaImage flat = solid(1920, 1080, {10, 13, 22, 200});
    RgbaImage small = resize_triangle(flat, 256, 144);
    EXPECT_EQ(small, solid(256, 144, {10, 13, 22, 200}));
    EXPECT_EQ(resize_triangle(solid(3000, 1, {1, 2, 3, 4}), 256, 1), solid(256, 1, {1, 2, 3, 4}));
    EXPECT_EQ(resize_triangle(solid(7, 5, {9, 8, 7, 6}), 1920, 1080), solid(1920, 1080, {9, 8, 7, 6}));

    // Shrinking averages: a fine checkerboard becomes mid grey.
    RgbaImage checker{64, 64, {}};
    for (std::uint32_t i = 0; i < 64 * 64; ++i) {
        // The sum of column and row decides the colour, so neighbours alternate in both
        // directions. Picking single source pixels would give pure black or white, whereas
        // averaging comes close to 127.5.
        std::uint8_t v = ((i % 64) + (i / 64)) % 2 == 0 ? 0 : 255;
        checker.pixels.insert(checker.pixels.end(), {v, v, v, 255});
    }
    RgbaImage grey = resize_triangle(checker, 8, 8);
    expect_near(pixel_at(grey, 4, 4), {128, 128, 128, 255}, 2, "checker");
}

TEST(Resize, AreaAveragesCoveredPixelsWithPartialWeights) {
    RgbaImage row{3, 1, {0, 0, 0, 255, 90, 90, 90, 255, 180, 180, 180, 255}};
    // Each new pixel covers 1.5 old ones, so the middle pixel is shared with half weight. The
    // results are (0 + 45) / 1.5 = 30 and (45 + 180) / 1.5 = 150.
    RgbaImage two = resize_area(row, 2, 1);
    EXPECT_EQ(pixel_at(two, 0, 0), (std::array<std::uint8_t, 4>{30, 30, 30, 255}));
    EXPECT_EQ(pixel_at(two, 1, 0), (std::array<std::uint8_t, 4>{150, 150, 150, 255}));

    RgbaImage image = pattern(4, 4);
    RgbaImage half = resize_area(image, 2, 2);
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 0; x < 2; ++x) {
            for (int c = 0; c < 4; ++c) {
                // Halving both sides makes each new pixel the mean of a 2x2 block, with no partial
                // weights. The tolerance of 0.5 allows for rounding to a whole number in either
                // direction.
                int sum = pixel_at(image, 2 * x, 2 * y)[c] + pixel_at(image, 2 * x + 1, 2 * y)[c] +
                          pixel_at(image, 2 * x, 2 * y + 1)[c] + pixel_at(image, 2 * x + 1, 2 * y + 1)[c];
                EXPECT_NEAR(pixel_at(half, x, y)[c], sum / 4.0, 0.5) << x << "," << y << " channel " << c;
            }
        }
    }
    // With an unchanged size each pixel covers exactly one source pixel, so the result must be
    // identical and not slightly blurred.
    EXPECT_EQ(resize_area(image, 4, 4), image);
}

TEST(Resize, FitWithinKeepsTheAspectRatio) {
    struct Case {
        ImageSize size, bounds, expected;
    };
    // The smaller of the two side ratios sets the scale, and it may exceed 1, so 960x540 grows to
    // fill the bounds. For 1080x1920 the scale is 0.5625 and the width 607.5 rounds to 608. For
    // 1x3000 the scale is 0.36, which would round the width to 0, so a side is kept at 1 or more.
    for (auto [size, bounds, expected] : {
             Case{{4096, 4096}, {1920, 1080}, {1080, 1080}},
             Case{{960, 540}, {1920, 1080}, {1920, 1080}},
             Case{{1920, 1080}, {1920, 1080}, {1920, 1080}},
             Case{{1080, 1920}, {1920, 1080}, {608, 1080}},
             Case{{3000, 1}, {1920, 1080}, {1920, 1}},
             Case{{1, 3000}, {1920, 1080}, {1, 1080}},
         }) {
        EXPECT_EQ(fit_within(size, bounds), expected) << size.width << "x" << size.height;
    }
}

}  // namespace
}  // namespace zolmi::core
