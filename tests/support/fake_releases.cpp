/*
 * Answers release checks and package downloads from one offered release. A single latest-release
 * path serves two readers, told apart by the format parameter: the policy check and the updater,
 * whose manifest names the download address. Each request is counted, then takes a queued failure
 * if there is one, and only then gets the normal answer. Test calls and handlers share this state
 * under one mutex.
 */
#include "support/fake_releases.hpp"

namespace zolmi::test {

FakeReleases::FakeReleases(FakeService& service) : service_(service) {
    service.set_responder("GET", kReleasesPath, [this](const RecordedRequest& request) { return answer_latest(request); });
    service.set_responder("GET", kDownloadsPath,
                          [this](const RecordedRequest& request) { return answer_download(request); });
}

// Both responders capture this object, so they have to be gone before its members are.
FakeReleases::~FakeReleases() { service_.remove_responders({{"GET", kReleasesPath}, {"GET", kDownloadsPath}}); }

void FakeReleases::set_policy(nlohmann::json body) {
    std::lock_guard lock(mutex_);
    policy_ = std::move(body);
}

// Replaces any earlier offer as a whole, so version, package and signature always change together
// under the lock.
void FakeReleases::offer(std::string version, std::string package, std::string signature,
                         std::optional<std::string> notes) {
    std::lock_guard lock(mutex_);
    offer_ = Offer{std::move(version), std::move(package), std::move(signature), std::move(notes)};
}

void FakeReleases::withdraw() {
    std::lock_guard lock(mutex_);
    offer_.reset();
}

void FakeReleases::fail_policy(FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    policy_failures_.push_back(std::move(answer));
}

void FakeReleases::fail_manifest(FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    manifest_failures_.push_back(std::move(answer));
}

void FakeReleases::fail_download(FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    download_failures_.push_back(std::move(answer));
}

// The three counters include requests that were answered with a scripted failure.
std::size_t FakeReleases::policy_requests() const {
    std::lock_guard lock(mutex_);
    return policy_requests_;
}

std::size_t FakeReleases::manifest_requests() const {
    std::lock_guard lock(mutex_);
    return manifest_requests_;
}

std::size_t FakeReleases::downloads() const {
    std::lock_guard lock(mutex_);
    return downloads_;
}

FakeAnswer FakeReleases::answer_latest(const RecordedRequest& request) {
    const auto query = request.query_map();
    auto format = query.find("format");
    std::lock_guard lock(mutex_);
    // A missing format and an unknown one both count as a policy request.
    if (format == query.end() || format->second != "zolmi-updater-v1") {
        ++policy_requests_;
        if (!policy_failures_.empty()) {
            auto failure = std::move(policy_failures_.front());
            policy_failures_.pop_front();
            return failure;
        }
        return FakeAnswer::json(200, policy_);
    }
    ++manifest_requests_;
    if (!manifest_failures_.empty()) {
        auto failure = std::move(manifest_failures_.front());
        manifest_failures_.pop_front();
        return failure;
    }
    // No offer is answered with 204 and an empty body, not with an error.
    if (!offer_) return FakeAnswer::text(204, "");
    nlohmann::json manifest = {{"version", offer_->version},
                               {"url", service_.url("/downloads/zolmi-" + offer_->version + ".update")},
                               {"signature", offer_->signature},
                               {"pub_date", "2025-03-01T09:05:07Z"}};
    // Without notes the key is still present, with the value null.
    manifest["notes"] = offer_->notes ? nlohmann::json(*offer_->notes) : nlohmann::json();
    return FakeAnswer::json(200, manifest);
}

FakeAnswer FakeReleases::answer_download(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    ++downloads_;
    if (!download_failures_.empty()) {
        auto failure = std::move(download_failures_.front());
        download_failures_.pop_front();
        return failure;
    }
    // Only the current offer is served: once 1.3.0 replaces 1.2.0, a request for
    // zolmi-1.2.0.update gets a 404, and so does any request after withdraw.
    if (!offer_ || request.path_params.at("file") != "zolmi-" + offer_->version + ".update") {
        return FakeAnswer::text(404, "no such package");
    }
    return FakeAnswer::text(200, offer_->package, "application/octet-stream");
}

}  // namespace zolmi::test
