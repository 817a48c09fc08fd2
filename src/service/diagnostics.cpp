/*
 * Builds the JSON document that describes a recording's client, machine and capture settings. The
 * capture block derives its bit rate from the same height it reports, so the two agree. Upload
 * figures are added only when the caller passes them, with the 128-bit durations cut to the 64-bit
 * range first.
 */
#include "service/diagnostics.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace zolmi::service {

namespace {

// Clamps instead of casting at once: a plain cast would wrap, so 2^64 + 5 would come out as 5
// rather than as the largest 64-bit value.
std::uint64_t saturate_ms(unsigned __int128 value) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return value > max ? max : static_cast<std::uint64_t>(value);
}

}  // namespace

// The limits are inclusive and tested in rising order: 1080 gives 3500000, 1081 falls through to
// 4700000.
std::uint64_t video_bitrate_for_height(std::optional<std::uint32_t> height) {
    if (!height) return 8000000;
    if (*height <= 720) return 2700000;
    if (*height <= 1080) return 3500000;
    if (*height <= 1440) return 4700000;
    return 8000000;
}

core::json::Value build_recording_diagnostics(std::optional<std::uint32_t> height,
                                              const std::optional<UploadStats>& stats,
                                              const std::optional<std::string>& os_version) {
    core::json::Value client = {{"name", "zolmi-desktop"}, {"version", std::string(kSourceVersion)}};
    core::json::Value runtime = {{"os_name", "windows"},
                                 {"os_version", os_version ? core::json::Value(*os_version) : core::json::Value()},
                                 {"architecture", "x86_64"}};
    core::json::Value capture = {{"source", "native"},
                                 {"height", height ? core::json::Value(*height) : core::json::Value()},
                                 {"frame_rate", 30},
                                 {"video_bitrate_bps", video_bitrate_for_height(height)}};
    core::json::Value document = core::json::Value::object();
    document["schema_version"] = 1;
    document["source"] = "windows";
    document["client"] = std::move(client);
    document["runtime"] = std::move(runtime);
    document["capture"] = std::move(capture);
    // Without stats the "health" key is left out altogether, not written as null.
    if (stats) {
        document["health"] = core::json::Value{{"upload_parts", stats->parts},
                                               {"upload_bytes", stats->bytes},
                                               {"upload_duration_ms", saturate_ms(stats->upload_duration_ms)},
                                               {"finalization_duration_ms", saturate_ms(stats->finalization_duration_ms)},
                                               {"stop_reason", "completed"}};
    }
    return document;
}

}  // namespace zolmi::service
