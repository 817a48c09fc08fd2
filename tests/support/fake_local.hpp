#pragma once

// The service endpoints of local processing on the fake service: the
// transcription flow (upload ticket, the storage PUT at the address the
// ticket names, job creation, job polling through scripted states) and
// "/api/desktop/local-moments" with scripted plans, statuses and delays.
//
//     zolmi::test::FakeService service;
//     zolmi::test::FakeLocal local(service);
//     local.script_job({"queued", "active"}, {{"segments", {...}}});   // then "completed"
//     local.plan({{"schemaVersion", 2}, {"moments", {...}}});
//
// Requests are in the service's log ("/storage/:key" for the audio PUT).

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service.hpp"

namespace zolmi::test {

inline constexpr const char* kTicketRoute = "/api/desktop/local-transcript/upload";
inline constexpr const char* kJobRoute = "/api/desktop/local-transcript";
inline constexpr const char* kJobStatusRoute = "/api/desktop/local-transcript/:id";
inline constexpr const char* kStorageRoute = "/storage/:key";
inline constexpr const char* kMomentsRoute = "/api/desktop/local-moments";

class FakeLocal {
public:
    // Serves a ticket naming "/storage/audio-1" on this service, a storage
    // that takes any PUT, and the job "job-1"; the job completes with an
    // empty result until scripted otherwise, and the moment plan is empty.
    explicit FakeLocal(FakeService& service);

    // The job's states, one per status request, then "completed" with
    // `result` (none: the completed answer has no `result`).
    void script_job(const std::vector<std::string>& running_states, const nlohmann::json& result);
    // Every later status request answers this body as it is.
    void job_status_default(FakeAnswer answer);
    // The moment plan served from now on (status 200).
    void plan(const nlohmann::json& plan);
    // Answers used once each, in order, before the plan.
    void enqueue_moments(FakeAnswer answer);

    // A transcript result of segments (start s, end s, text).
    static nlohmann::json result(const std::vector<std::tuple<double, double, std::string>>& segments);

private:
    FakeService& service_;
};

}  // namespace zolmi::test
