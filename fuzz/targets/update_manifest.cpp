// The updater's manifest, as an update endpoint answers it: the reader, the
// version comparison it feeds, and the front end's answer written from it.

#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "core/url.hpp"
#include "driver.hpp"
#include "platform/framework/plugins/updater.hpp"

namespace fw = zolmi::platform::framework;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)fw::semver_newer(text, "1.1.82");
    auto update = fw::parse_update_manifest(text);
    if (!update) return 0;
    // What the reader accepts is what the check relies on: a comparable
    // version and a web address.
    if (!fw::semver_newer(update->version, "1.1.82")) std::abort();
    auto url = zolmi::core::parse_url(update->download_url);
    if (!url || (url->scheme != "http" && url->scheme != "https")) std::abort();
    if (update->signature.empty()) std::abort();

    update->current_version = "1.1.82";
    auto written = zolmi::core::json::to_text(fw::update_check_answer(*update));
    auto again = zolmi::core::json::parse_ordered(written);
    if (!again || !again->is_object() || again->size() != 4) std::abort();
    const char* keys[] = {"version", "currentVersion", "date", "body"};
    std::size_t at = 0;
    for (const auto& [key, value] : again->items()) {
        if (key != keys[at++]) std::abort();
    }
    if ((*again)["version"] != update->version) std::abort();
    return 0;
}

namespace zolmi::fuzz {
std::vector<std::string> target_dictionary() {
    return {"{",          "}",          "\"version\":", "\"notes\":",    "\"pub_date\":", "\"url\":",
            "\"signature\":", "null",   "\"1.2.0\"",    "\"1.2.0-beta.1\"", "\"1.2.0+build.5\"", "-",
            "+",          ".",          "\"https://",   "\"http://",     "\"file:///",    "\"2025-03-01T09:05:07Z\"",
            "untrusted comment:", "\\n", "\\u0000",    "\\ud800",       "18446744073709551616", ","};
}
std::size_t target_max_length() { return 4096; }
}  // namespace zolmi::fuzz
