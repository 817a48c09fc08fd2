// What the native studio reads from outside programs: the cleanup analyzer's
// standard output and the service's answers to the share status and the
// studio share (video record, background upload, rebake). Each reader gives
// a value or an error text, never a crash; what it accepts writes back in
// its one JSON form.

#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "driver.hpp"
#include "projects/studio_results.hpp"
#include "projects/studio_share.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace projects = zolmi::projects;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto cleanup = projects::parse_native_studio_cleanup(text)) {
        // Its written form reads back to the same suggestions.
        auto again = projects::parse_native_studio_cleanup(zolmi::core::json::to_text(projects::to_json(*cleanup)));
        if (!again || again->suggestions.size() != cleanup->suggestions.size()) std::abort();
    }
    if (auto status = projects::read_share_status_answer(text, "https://share.test/video/x")) {
        if (status->ready != (status->processing_status == "ready")) std::abort();
        (void)zolmi::core::json::to_text(projects::to_json(*status));
    }
    (void)projects::read_background_answer(text);
    (void)projects::read_rebake_answer(text);
    return 0;
}

namespace zolmi::fuzz {
std::vector<std::string> target_dictionary() {
    return {"{", "}", "[", "]", "\"", ":", ",", "null", "true", "false", "1e999", "-0", "\\u0000", "\xff",
            "\"duration_s\"", "\"suggestions\"", "\"kind\"", "\"start_s\"", "\"end_s\"", "\"speed\"", "\"reason\"",
            "\"original_duration_s\"", "\"saved_s\"", "\"processing_status\"", "\"processing_error\"",
            "\"video_url\"", "\"ready\"", "\"queued\"", "\"path\""};
}
std::size_t target_max_length() { return 64 * 1024; }
}  // namespace zolmi::fuzz
