#pragma once

// The release endpoints of the fake web service: GET /api/releases/latest
// answers the release policy ({"version", "minSupportedVersion",
// "updateMessage"}), or, asked with format=zolmi-updater-v1, the updater's
// manifest of the offered release (204 when none is offered); the package
// itself is served at GET /downloads/:file. Failures are scripted per
// endpoint and used one per request before the normal answer.
//
//     zolmi::test::FakeReleases releases(service);
//     releases.set_policy({{"version", "9.0.0"}, {"minSupportedVersion", "9.0.0"}});
//     releases.offer("1.2.0", package_bytes, signer.wrapped_signature(package));

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_service.hpp"

namespace zolmi::test {

inline constexpr std::string_view kReleasesPath = "/api/releases/latest";
inline constexpr std::string_view kDownloadsPath = "/downloads/:file";

class FakeReleases {
public:
    // Installs the endpoints on `service`, which must outlive this fake.
    explicit FakeReleases(FakeService& service);
    // Takes its endpoints off the service, waiting out calls still running.
    ~FakeReleases();
    FakeReleases(const FakeReleases&) = delete;
    FakeReleases& operator=(const FakeReleases&) = delete;

    // The policy answer's body (200); by default {} (no minimum).
    void set_policy(nlohmann::json body);
    // A release for the updater: its package and signature text.
    void offer(std::string version, std::string package, std::string signature,
               std::optional<std::string> notes = std::nullopt);
    void withdraw();

    // Answers used, one per request, before the normal one.
    void fail_policy(FakeAnswer answer);
    void fail_manifest(FakeAnswer answer);
    void fail_download(FakeAnswer answer);

    // Requests of each kind so far.
    std::size_t policy_requests() const;
    std::size_t manifest_requests() const;
    std::size_t downloads() const;

private:
    struct Offer {
        std::string version;
        std::string package;
        std::string signature;
        std::optional<std::string> notes;
    };
    FakeAnswer answer_latest(const RecordedRequest& request);
    FakeAnswer answer_download(const RecordedRequest& request);

    FakeService& service_;
    mutable std::mutex mutex_;
    nlohmann::json policy_ = nlohmann::json::object();
    std::optional<Offer> offer_;
    std::deque<FakeAnswer> policy_failures_;
    std::deque<FakeAnswer> manifest_failures_;
    std::deque<FakeAnswer> download_failures_;
    std::size_t policy_requests_ = 0;
    std::size_t manifest_requests_ = 0;
    std::size_t downloads_ = 0;
};

}  // namespace zolmi::test
