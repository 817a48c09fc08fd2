/*
 * Sets up fixed and queued answers for the transcription and moments endpoints; the service itself
 * does the serving. A queued answer is used once, before the endpoint's default, and the default
 * then repeats, so a job can pass through states and stay completed.
 */
#include "support/fake_local.hpp"

namespace zolmi::test {

FakeLocal::FakeLocal(FakeService& service) : service_(service) {
    // Built from the service's own address, so the audio upload comes back to this fake and meets
    // the storage route.
    const std::string upload_url = service.url("/storage/audio-1");
    service.set_default("POST", kTicketRoute,
                        FakeAnswer::json(200, {{"uploadUrl", upload_url}, {"b2Key", "audio-1"}}));
    service.set_default("PUT", kStorageRoute, FakeAnswer::text(200, ""));
    service.set_default("POST", kJobRoute, FakeAnswer::json(200, {{"jobId", "job-1"}}));
    service.set_default("GET", kJobStatusRoute,
                        FakeAnswer::json(200, {{"state", "completed"}, {"result", {{"segments", nlohmann::json::array()}}}}));
    plan({{"schemaVersion", 2}, {"moments", nlohmann::json::array()}});
}

void FakeLocal::script_job(const std::vector<std::string>& running_states, const nlohmann::json& result) {
    for (const std::string& state : running_states) {
        service_.enqueue("GET", kJobStatusRoute, FakeAnswer::json(200, {{"state", state}}));
    }
    nlohmann::json done = {{"state", "completed"}};
    // A null result leaves the key out altogether instead of sending it as null.
    if (!result.is_null()) done["result"] = result;
    service_.set_default("GET", kJobStatusRoute, FakeAnswer::json(200, done));
}

// Replaces only the default; states already queued by script_job are still answered first.
void FakeLocal::job_status_default(FakeAnswer answer) { service_.set_default("GET", kJobStatusRoute, std::move(answer)); }

void FakeLocal::plan(const nlohmann::json& plan) {
    service_.set_default("POST", kMomentsRoute, FakeAnswer::json(200, plan));
}

void FakeLocal::enqueue_moments(FakeAnswer answer) { service_.enqueue("POST", kMomentsRoute, std::move(answer)); }

nlohmann::json FakeLocal::result(const std::vector<std::tuple<double, double, std::string>>& segments) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [start, end, text] : segments) list.push_back({{"start", start}, {"end", end}, {"text", text}});
    return {{"segments", list}, {"language", "en"}};
}

}  // namespace zolmi::test
