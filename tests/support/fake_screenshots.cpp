/*
 * Answers the screenshot routes from one in-memory set of ids: POST adds an id, PUT checks that it
 * is there, DELETE takes it out. The responders run on the service's threads, so the counter and
 * the set are touched only under mutex_. They capture this, which is why the destructor removes
 * them while the members still exist.
 */
#include "support/fake_screenshots.hpp"

namespace zolmi::test {

FakeScreenshots::FakeScreenshots(FakeService& service) : service_(service) {
    service.set_responder("POST", kScreenshotsRoute, [this](const RecordedRequest& request) {
        if (request.parts.size() != 2 || request.parts[0].name != "file" || request.parts[1].name != "name") {
            return FakeAnswer::json(400, {{"error", "expected file then name"}});
        }
        std::lock_guard lock(mutex_);
        // The counter only goes up, so after shot-1 is deleted the next copy is shot-2.
        const std::string id = "shot-" + std::to_string(next_++);
        copies_.insert(id);
        return FakeAnswer::json(201, {{"publicId", id}, {"shareUrl", share_url(id)}});
    });
    service.set_responder("PUT", kScreenshotImageRoute, [this](const RecordedRequest& request) {
        if (request.parts.size() != 2 || request.parts[0].name != "file" || request.parts[1].name != "annotations") {
            return FakeAnswer::json(400, {{"error", "expected file then annotations"}});
        }
        std::lock_guard lock(mutex_);
        if (!copies_.contains(request.path_params.at("id"))) return not_found();
        return FakeAnswer::json(200, {{"ok", true}});
    });
    service.set_responder("DELETE", kScreenshotRoute, [this](const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        // erase returns how many ids it removed, so a second DELETE of the same id gets 0 and
        // answers 404.
        if (copies_.erase(request.path_params.at("id")) == 0) return not_found();
        return FakeAnswer::json(200, {{"ok", true}});
    });
}

FakeScreenshots::~FakeScreenshots() {
    service_.remove_responders(
        {{"POST", kScreenshotsRoute}, {"PUT", kScreenshotImageRoute}, {"DELETE", kScreenshotRoute}});
}

FakeAnswer FakeScreenshots::not_found() { return FakeAnswer::json(404, {{"error", "Screenshot not found"}}); }

bool FakeScreenshots::exists(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return copies_.contains(id);
}

}  // namespace zolmi::test
