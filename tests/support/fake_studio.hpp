#pragma once

// The service endpoints of the native studio on the fake service: the video
// record asked for by the share status, and the five requests of a studio
// share, each answering success until a failure is scripted.
//
//     zolmi::test::FakeService service;
//     zolmi::test::FakeStudio studio(service);
//     studio.video_status({{"processing_status", "ready"}});
//     service.enqueue("PUT", zolmi::test::kStudioProjectRoute, FakeAnswer::text(500, "down"));

#include <nlohmann/json.hpp>

#include "support/fake_service.hpp"

namespace zolmi::test {

inline constexpr const char* kStudioVideoRoute = "/api/videos/:id";
inline constexpr const char* kStudioCursorRoute = "/api/videos/raw-upload/cursor";
inline constexpr const char* kStudioCameraRoute = "/api/videos/:id/camera";
inline constexpr const char* kStudioBackgroundRoute = "/api/videos/:id/background";
inline constexpr const char* kStudioProjectRoute = "/api/videos/:id/project";
inline constexpr const char* kStudioRebakeRoute = "/api/videos/:id/rebake";

class FakeStudio {
public:
    // The video is "processing"; uploads answer 200, the background
    // {"path": "backgrounds/remote.png"}, the rebake {"queued": true, "ready": false}.
    explicit FakeStudio(FakeService& service);

    // The video record answered from now on (status 200).
    void video_status(const nlohmann::json& body);

    // The share's requests in the order they arrived ("POST cursor", "PUT camera", ...).
    std::vector<std::string> share_steps() const;

private:
    FakeService& service_;
};

}  // namespace zolmi::test
