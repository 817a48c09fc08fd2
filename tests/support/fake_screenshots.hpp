#pragma once

// The screenshot endpoints of the fake service: creating a web copy
// (multipart "file" then "name"; answers {publicId, shareUrl}), attaching an
// annotated image (multipart "file" then "annotations") and removing a copy.
// Copies are numbered "shot-1", "shot-2", ...; scripted answers go through
// the service's queues.
//
//     zolmi::test::FakeScreenshots shots(service);
//     service.enqueue("PUT", kScreenshotImageRoute, FakeScreenshots::not_found());

#include <mutex>
#include <set>
#include <string>

#include "support/fake_service.hpp"

namespace zolmi::test {

inline constexpr const char* kScreenshotsRoute = "/api/screenshots";
inline constexpr const char* kScreenshotImageRoute = "/api/screenshots/:id/image";
inline constexpr const char* kScreenshotRoute = "/api/screenshots/:id";

class FakeScreenshots {
public:
    explicit FakeScreenshots(FakeService& service);
    // Takes its endpoints off the service, waiting out calls still running.
    ~FakeScreenshots();
    FakeScreenshots(const FakeScreenshots&) = delete;
    FakeScreenshots& operator=(const FakeScreenshots&) = delete;

    // 404 {"error":"Screenshot not found"}.
    static FakeAnswer not_found();
    std::string share_url(const std::string& id) const { return service_.url("/s/" + id); }
    bool exists(const std::string& id) const;

private:
    FakeService& service_;
    mutable std::mutex mutex_;
    int next_ = 1;
    std::set<std::string> copies_;
};

}  // namespace zolmi::test
