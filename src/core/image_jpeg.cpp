// JPEG through libjpeg-turbo. Errors leave libjpeg by longjmp, so every
// libjpeg call runs inside a small function whose frame holds only plain
// values; the pixel buffer is owned by the caller, outside the jump's reach.

#include <csetjmp>
#include <cstdio>
#include <new>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <fmt/format.h>

#include "core/image.hpp"

namespace zolmi::core {
namespace {

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_jpeg_error(j_common_ptr cinfo) {
    auto* error = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, error->message);
    std::longjmp(error->jump, 1);
}

// More scans than any encoder writes; each one is a pass over every
// coefficient, so thousands of them keep a core busy for minutes.
constexpr int kMaxScans = 100;

// Warnings are ignored except a premature end of the data (libjpeg would fill
// the missing rows with grey and report success) and a scan sequence that
// makes no sense (a file built to make the decoder loop).
void on_jpeg_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    cinfo->err->num_warnings++;
    if (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_BOGUS_PROGRESSION) {
        on_jpeg_error(cinfo);
    }
}

// Called between scans while the input is consumed.
void on_jpeg_progress(j_common_ptr cinfo) {
    if (cinfo->is_decompressor == 0) return;
    auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (dinfo->input_scan_number > kMaxScans) {
        auto* error = reinterpret_cast<JpegError*>(cinfo->err);
        std::snprintf(error->message, sizeof error->message, "more than %d scans", kMaxScans);
        std::longjmp(error->jump, 1);
    }
}

struct JpegHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool cmyk = false;
    bool adobe_inverted = false;
};

bool read_jpeg_header(jpeg_decompress_struct* cinfo, JpegError* error, bool* created, jpeg_progress_mgr* progress,
                      const std::uint8_t* data, std::size_t size, JpegHeader* header) {
    if (setjmp(error->jump)) return false;
    jpeg_create_decompress(cinfo);
    *created = true;
    cinfo->progress = progress;  // after creation, which clears the struct
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(cinfo, TRUE);
    header->width = cinfo->image_width;
    header->height = cinfo->image_height;
    header->cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    header->adobe_inverted = cinfo->saw_Adobe_marker != 0;
    cinfo->out_color_space = header->cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    return true;
}

// Decodes into RGBA rows; CMYK rows go through `cmyk_row` and are converted.
bool read_jpeg_pixels(jpeg_decompress_struct* cinfo, JpegError* error, std::uint8_t* pixels,
                      const JpegHeader* header, std::uint8_t* cmyk_row) {
    if (setjmp(error->jump)) return false;
    jpeg_start_decompress(cinfo);
    if (cinfo->output_components != 4 || cinfo->output_width != header->width ||
        cinfo->output_height != header->height) {
        std::snprintf(error->message, sizeof error->message, "unexpected output layout");
        return false;
    }
    std::size_t row_bytes = std::size_t{header->width} * 4;
    while (cinfo->output_scanline < cinfo->output_height) {
        std::uint8_t* row = pixels + row_bytes * cinfo->output_scanline;
        JSAMPROW target = header->cmyk ? cmyk_row : row;
        if (jpeg_read_scanlines(cinfo, &target, 1) != 1) {
            std::snprintf(error->message, sizeof error->message, "no scan line read");
            return false;
        }
        if (header->cmyk) {
            for (std::uint32_t x = 0; x < header->width; ++x) {
                unsigned c = cmyk_row[x * 4], m = cmyk_row[x * 4 + 1], y = cmyk_row[x * 4 + 2],
                         k = cmyk_row[x * 4 + 3];
                // Adobe writes the inks inverted (255 = no ink).
                if (!header->adobe_inverted) {
                    c = 255 - c;
                    m = 255 - m;
                    y = 255 - y;
                    k = 255 - k;
                }
                row[x * 4] = static_cast<std::uint8_t>((c * k + 127) / 255);
                row[x * 4 + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
                row[x * 4 + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
                row[x * 4 + 3] = 255;
            }
        }
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

}  // namespace

Result<RgbaImage> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    if (bytes.size() < 3 || bytes[0] != 0xff || bytes[1] != 0xd8 || bytes[2] != 0xff) {
        return fail("not a JPEG: the signature is missing");
    }
    JpegError error{};
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = on_jpeg_error;
    error.manager.emit_message = on_jpeg_message;
    jpeg_progress_mgr progress{};
    progress.progress_monitor = on_jpeg_progress;
    bool created = false;
    struct Destroy {
        jpeg_decompress_struct* cinfo;
        bool* created;
        ~Destroy() {
            if (*created) jpeg_destroy_decompress(cinfo);
        }
    } destroy{&cinfo, &created};

    JpegHeader header;
    if (!read_jpeg_header(&cinfo, &error, &created, &progress, bytes.data(), bytes.size(), &header)) {
        return fail(fmt::format("invalid JPEG: {}", error.message));
    }
    ImageSize size{header.width, header.height};
    std::uint64_t output_bytes = std::uint64_t{size.width} * size.height * 4;
    auto allowed = check_decode_limits(size, output_bytes, limits);
    if (!allowed) return fail(std::move(allowed.error()));

    RgbaImage image;
    std::vector<std::uint8_t> cmyk_row;
    try {
        image.pixels.resize(output_bytes);
        if (header.cmyk) cmyk_row.resize(std::size_t{size.width} * 4);
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("not enough memory to decode a {}x{} JPEG", size.width, size.height));
    }
    if (!read_jpeg_pixels(&cinfo, &error, image.pixels.data(), &header, cmyk_row.data())) {
        return fail(fmt::format("invalid JPEG: {}", error.message));
    }
    image.width = size.width;
    image.height = size.height;
    return image;
}

}  // namespace zolmi::core
