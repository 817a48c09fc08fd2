// What reaches the screenshots from outside: the finish body with its two
// headers (from the markup page) and the service's answers. The first byte
// picks which; nothing may crash, and a carried-over pHYs chunk never makes
// the picture lose bytes of the annotated PNG.

#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/image.hpp"
#include "core/json.hpp"
#include "driver.hpp"
#include "screenshot/finish.hpp"
#include "screenshot/upload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t pick = data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    if ((pick & 1) == 0) {
        // Finish body: source and annotated PNG split at a byte the input names.
        const std::size_t split = rest.empty() ? 0 : rest[0] % (rest.size());
        auto source = rest.subspan(0, split);
        auto annotated = rest.subspan(split);
        if (zolmi::screenshot::validate_annotated_png(annotated)) {
            auto out = zolmi::screenshot::carry_over_phys_chunk(source, annotated);
            if (out.size() < annotated.size()) std::abort();
        }
        std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
        (void)zolmi::screenshot::parse_screenshot_id(text.substr(0, 24));
        (void)zolmi::screenshot::parse_screenshot_action(text.substr(0, 8));
    } else {
        // A service answer: status from the first two bytes, then the body.
        const int status = rest.size() >= 2 ? 100 + (rest[0] << 8 | rest[1]) % 500 : 404;
        std::string_view body(reinterpret_cast<const char*>(rest.data()), rest.size());
        nlohmann::json parsed = nullptr;
        if (auto value = zolmi::core::json::parse(body)) parsed = std::move(*value);
        auto error = zolmi::screenshot::classify_upload_failure(status, parsed);
        if (error.display().empty() && error.kind != zolmi::screenshot::ScreenshotUploadError::Kind::message) {
            std::abort();
        }
    }
    return 0;
}

namespace zolmi::fuzz {
std::vector<std::string> target_dictionary() {
    return {"\x89PNG\r\n\x1a\n", "IHDR", "pHYs", "IEND", "IDAT", "{\"error\":\"Screenshot not found\"}",
            "{\"publicId\":", "\"shareUrl\":", "+", "-", "upload", "copy"};
}
std::size_t target_max_length() { return 8192; }
}  // namespace zolmi::fuzz
