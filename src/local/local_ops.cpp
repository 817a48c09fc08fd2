/*
 * Turns a JSON request into one call on the desktop services or the media functions and packs the
 * result back into JSON. The `op` text picks the branch, and each branch reads its own fields
 * through tolerant readers, so a missing or mistyped field becomes empty text or 0 and the called
 * function has to deal with it. Nothing is kept between calls here, though the two priority
 * operations change the calling thread.
 */
#include "local/local_ops.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "local/local_media.hpp"

namespace zolmi::local {

using Json = core::json::Value;
namespace desktop = platform::desktop;

namespace {

std::string text_field(const Json& request, const char* key) {
    if (!request.is_object()) return {};
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number_field(const Json& value, const char* key) {
    if (!value.is_object()) return 0;
    auto it = value.find(key);
    return it != value.end() && it->is_number() ? it->get<double>() : 0.0;
}

// JSON has no NaN or infinity, so such a value is answered as null.
Json seconds_json(double seconds) { return std::isfinite(seconds) ? Json(seconds) : Json(nullptr); }

}  // namespace

core::Result<Json> run_local_op(desktop::Desktop& desktop, Json request, const core::Clock& clock) {
    const std::string op = text_field(request, "op");
    if (op == "trash") {
        std::string directory = text_field(request, "directory");
        if (auto moved = desktop.recycle(directory); !moved) {
            return core::fail(fmt::format("Could not move the recording to the Recycle Bin: {}",
                                          moved.error().chain()));
        }
        return Json::object();
    }
    if (op == "check") return Json{{"locale", ""}, {"onDevice", false}};
    if (op == "frames") {
        std::vector<FrameRequest> requests;
        if (auto it = request.find("frames"); it != request.end() && it->is_array()) {
            // A malformed item still becomes a request (0 seconds, empty output), so three items
            // give three requests and later ones keep their positions.
            for (const Json& item : *it) requests.push_back({number_field(item, "seconds"), text_field(item, "output")});
        }
        auto outcomes = extract_jpeg_frames(text_field(request, "video"), requests, text_field(request, "cancel"), clock);
        if (!outcomes) return core::fail(std::move(outcomes.error()));
        Json frames = Json::array();
        // Entries carry no index: the caller pairs them with its requests by position. One frame's
        // failure becomes an "error" entry and the others are still answered.
        for (const FrameOutcome& outcome : *outcomes) {
            if (const double* seconds = std::get_if<double>(&outcome)) {
                frames.push_back(Json{{"seconds", seconds_json(*seconds)}});
            } else {
                frames.push_back(Json{{"error", std::get<std::string>(outcome)}});
            }
        }
        return Json{{"frames", std::move(frames)}};
    }
    if (op == "duration") {
        auto seconds = probe_duration_seconds(text_field(request, "video"));
        if (!seconds) return core::fail(std::move(seconds.error()));
        return Json{{"seconds", seconds_json(*seconds)}};
    }
    if (op == "background") {
        // A refused change (already in background mode) is of no consequence.
        (void)desktop.thread_modes().set_current_thread_priority(desktop::ThreadPriorityRequest::background_begin);
        return Json::object();
    }
    // Must run on the thread that asked for "background", since both calls act on the current
    // thread.
    if (op == "foreground") {
        (void)desktop.thread_modes().set_current_thread_priority(desktop::ThreadPriorityRequest::background_end);
        (void)desktop.thread_modes().set_current_thread_priority(desktop::ThreadPriorityRequest::normal);
        return Json::object();
    }
    // A request that is not an object, or has no text `op`, also ends here, with nothing after the
    // colon.
    return core::fail(fmt::format("Unknown local operation: {}", op));
}

}  // namespace zolmi::local
