/*
 * Gives the studio routes default answers and keeps no state of its own; what arrived is read back
 * from the service's log. Because these are defaults, an answer a test enqueues for the same route
 * goes first.
 */
#include "support/fake_studio.hpp"

namespace zolmi::test {

FakeStudio::FakeStudio(FakeService& service) : service_(service) {
    video_status({{"processing_status", "processing"}, {"video_url", nullptr}});
    service_.set_default("POST", kStudioCursorRoute, FakeAnswer::json(200, {{"ok", true}}));
    service_.set_default("PUT", kStudioCameraRoute, FakeAnswer::json(200, {{"ok", true}}));
    service_.set_default("PUT", kStudioBackgroundRoute, FakeAnswer::json(200, {{"path", "backgrounds/remote.png"}}));
    service_.set_default("PUT", kStudioProjectRoute, FakeAnswer::json(200, {{"ok", true}}));
    service_.set_default("POST", kStudioRebakeRoute, FakeAnswer::json(200, {{"queued", true}, {"ready", false}}));
}

// Overwrites the earlier default, so the status set in the constructor holds until the first call
// from a test.
void FakeStudio::video_status(const nlohmann::json& body) {
    service_.set_default("GET", kStudioVideoRoute, FakeAnswer::json(200, body));
}

// Builds entries such as "PUT camera" in the order of the log, repeats included, and leaves out
// other paths. Clearing the service's requests empties this too.
std::vector<std::string> FakeStudio::share_steps() const {
    std::vector<std::string> out;
    for (const RecordedRequest& request : service_.requests()) {
        if (request.path == kStudioCursorRoute) {
            out.push_back(request.method + " cursor");
            continue;
        }
        for (const char* step : {"camera", "background", "project", "rebake"}) {
            const std::string suffix = std::string("/") + step;
            if (request.path.starts_with("/api/videos/") && request.path.ends_with(suffix)) {
                out.push_back(request.method + " " + step);
            }
        }
    }
    return out;
}

}  // namespace zolmi::test
