// One of the image decoders, chosen at build time: ZOLMI_FUZZ_IMAGE is 1 for
// PNG, 2 for JPEG, 3 for DIB. A decoded image must have the pixels it claims.

#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#if ZOLMI_FUZZ_IMAGE == 1
#include <zlib.h>
#endif

#include "core/image.hpp"
#include "driver.hpp"

#if ZOLMI_FUZZ_IMAGE == 1
namespace {
// Mutations nearly always break a chunk's checksum, and libpng stops there.
// For half the inputs the checksums are put right first, so the mutations
// reach the decoding itself.
std::vector<std::uint8_t> with_fixed_checksums(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> out(data, data + size);
    std::size_t offset = 8;
    while (offset + 12 <= out.size()) {
        const std::uint32_t length = (std::uint32_t{out[offset]} << 24) | (std::uint32_t{out[offset + 1]} << 16) |
                                     (std::uint32_t{out[offset + 2]} << 8) | out[offset + 3];
        if (length > out.size() - offset - 12) break;
        const std::uint32_t crc =
            static_cast<std::uint32_t>(::crc32(0, out.data() + offset + 4, static_cast<uInt>(length + 4)));
        std::uint8_t* field = out.data() + offset + 8 + length;
        field[0] = static_cast<std::uint8_t>(crc >> 24);
        field[1] = static_cast<std::uint8_t>(crc >> 16);
        field[2] = static_cast<std::uint8_t>(crc >> 8);
        field[3] = static_cast<std::uint8_t>(crc);
        offset += 12 + length;
    }
    return out;
}
}  // namespace
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
#if ZOLMI_FUZZ_IMAGE == 1
    std::vector<std::uint8_t> fixed;
    if (size > 0 && (data[size - 1] & 1) == 0) {
        fixed = with_fixed_checksums(data, size);
        bytes = fixed;
    }
    auto image = zolmi::core::decode_png(bytes);
    (void)zolmi::core::list_png_chunks(bytes);
#elif ZOLMI_FUZZ_IMAGE == 2
    auto image = zolmi::core::decode_jpeg(bytes);
#else
    auto image = zolmi::core::decode_dib(bytes);
#endif
    (void)zolmi::core::sniff_image_format(bytes);
    if (image && image->pixels.size() != std::size_t{image->width} * image->height * 4) std::abort();
    return 0;
}

namespace zolmi::fuzz {
std::vector<std::string> target_dictionary() {
#if ZOLMI_FUZZ_IMAGE == 1
    return {"IHDR", "IDAT", "IEND", "PLTE", "tRNS", "iCCP", "zTXt", "tEXt", "iTXt", "sBIT", "gAMA", "acTL",
            "\x78\x9c", "\x7f\xff\xff\xff"};
#elif ZOLMI_FUZZ_IMAGE == 2
    return {"\xff\xd8", "\xff\xd9", "\xff\xda", "\xff\xc0", "\xff\xc2", "\xff\xc4", "\xff\xdb", "\xff\xdd",
            "\xff\xee", "\xff\xe0", "\xff\xd0", "Adobe", "\x00\x3f\x00", "\x01\x01\x00"};
#else
    return {"\x28\x00\x00\x00", "\x0c\x00\x00\x00", "\x7c\x00\x00\x00", "\x6c\x00\x00\x00", "\x18\x00", "\x20\x00",
            "\x03\x00\x00\x00", "\x06\x00\x00\x00", "\xff\xff\xff\xff", "\x00\x00\x00\x80"};
#endif
}
std::size_t target_max_length() { return 512 * 1024; }
}  // namespace zolmi::fuzz
