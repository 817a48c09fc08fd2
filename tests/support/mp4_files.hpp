#pragma once

// Small MP4 files made by hand, for tests of what the program does with a
// recording left on disk.

#include <cstdint>
#include <string>

namespace zolmi::test {

// A file left by a recording that had written media: a file-type box, then
// a media-data box of `bytes` bytes (a file of headers alone is not offered).
inline std::string mp4_with_media(std::uint32_t bytes) {
    auto box_header = [](std::uint32_t size, const char* type) {
        std::string header = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                              static_cast<char>(size)};
        return header + type;
    };
    return box_header(16, "ftyp") + "isom" + std::string(4, '\0') + box_header(8 + bytes, "mdat") +
           std::string(bytes, 'x');
}

}  // namespace zolmi::test
