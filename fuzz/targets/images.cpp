// One of the image decoders, chosen at build time: ZOLMI_FUZZ_IMAGE is 1 for
// PNG, 2 for JPEG, 3 for DIB. A decoded image must have the pixels it claims.

#include <cstdlib>
#include <span>

#include "core/image.hpp"
#include "driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
#if ZOLMI_FUZZ_IMAGE == 1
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
