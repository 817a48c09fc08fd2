// URLs: the parser, the written form reading back, the query helpers, and the
// address error texts show, which must never carry the password.

#include <cstdlib>
#include <string_view>

#include "core/http.hpp"
#include "core/url.hpp"
#include "driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto shown = zolmi::core::http::url_for_messages(text);
    (void)zolmi::core::percent_decode(text);
    (void)zolmi::core::form_encode_component(text);
    auto url = zolmi::core::parse_url(text);
    if (!url) return 0;
    // A password left in an error text (unless the text it may show, the
    // origin and path, happens to hold the same characters).
    if (url->password && url->password->size() >= 4 && shown.find(*url->password) != std::string::npos &&
        (url->origin() + url->path).find(*url->password) == std::string::npos) {
        std::abort();
    }
    (void)url->query_pairs();
    (void)url->origin();
    (void)url->join_path("/x");
    auto again = zolmi::core::parse_url(url->to_string());
    if (!again) std::abort();  // the written form reads back
    return 0;
}

namespace zolmi::fuzz {
std::vector<std::string> target_dictionary() {
    return {"http://", "https://", "zolmi://", "file:///", "ws://", "mailto:", "//", "@", ":", "[::1]", "[",
            "]", "%", "%00", "%zz", "?", "#", "user:pass@", ":443", ":65536", "..", "/./", "\\", "xn--", "\t"};
}
std::size_t target_max_length() { return 4096; }
}  // namespace zolmi::fuzz
