// The release-policy answer of the service: the strict reader and the
// version comparison that decides whether recording is still allowed.

#include <cstdlib>
#include <string_view>

#include "driver.hpp"
#include "service/update_state.hpp"
#include "service/updates.hpp"

namespace service = zolmi::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The comparison takes any text: never both older and newer.
    if (service::version_is_older(text, "1.1.82") && service::version_is_older("1.1.82", text)) std::abort();
    if (service::version_is_older(text, text)) std::abort();
    auto answer = service::parse_latest_release(text);
    if (!answer) return 0;
    if (answer->min_supported_version) {
        const auto& minimum = *answer->min_supported_version;
        if (service::version_is_older(minimum, "1.1.82") && service::version_is_older("1.1.82", minimum)) std::abort();
    }
    return 0;
}

namespace zolmi::fuzz {
std::vector<std::string> target_dictionary() {
    return {"{", "}", "\"version\":", "\"minSupportedVersion\":", "\"updateMessage\":", "null", "\"1.2.0\"",
            ".", "-", "+", "9223372036854775808", "\" \"", ",", "[", "]", "\\u0000"};
}
std::size_t target_max_length() { return 4096; }
}  // namespace zolmi::fuzz
