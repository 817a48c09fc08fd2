// A recording file read back by the recovery scan: its MP4 box headers decide
// whether it holds media. Any bytes must give an answer, read within the file.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "driver.hpp"
#include "recording/purge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "zolmi-fuzz-recording-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    const auto file = folder / "11111111-1111-4111-8111-111111111111.mp4";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));
    (void)zolmi::recording::mp4_holds_media(file);
    return 0;
}

namespace zolmi::fuzz {
std::vector<std::string> target_dictionary() {
    return {"ftyp", "moov", "moof", "mdat", "free", std::string("\0\0\0\0", 4), std::string("\0\0\0\1", 4),
            std::string("\0\0\0\x08", 4), std::string("\xff\xff\xff\xff", 4)};
}
std::size_t target_max_length() { return 8192; }
}  // namespace zolmi::fuzz
