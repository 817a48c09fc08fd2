// The release policy: asks the service which versions may still record.

#include <chrono>

#include <fmt/format.h>

#include "core/http.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/timer.hpp"
#include "service/session_host.hpp"
#include "service/updates.hpp"

namespace zolmi::service {
namespace fw = platform::framework;

namespace {

using namespace std::chrono_literals;

// Turns the service's release policy into the update requirement held in the registered
// UpdatePolicyState. The loop runs a check when the recorder is idle; a check sends one request
// with a time limit, parses the answer strictly and compares the running version with the minimum.
// An older version sets the requirement, notifies the windows and brings up the main panel; a
// sufficient version, or an answer without a minimum, clears it; a failure leaves the state as it
// was. The same cancel token ends both a request and the waits between checks.
constexpr auto kPolicyRequestLimit = 15s;
constexpr auto kPolicyInterval = std::chrono::seconds(14400);
constexpr auto kBusyRecorderRetry = std::chrono::seconds(600);
// The answer is a few short texts; anything larger is not one.
constexpr std::size_t kPolicyBodyLimitBytes = 64 * 1024;

// Absent and null both give a success holding an empty optional, so a caller tests the outer
// result for a wrong type and the inner one for presence. `{"version": 7}` fails, while
// `{"version": ""}` counts as present.
core::Result<std::optional<std::string>> optional_text_field(const core::json::Value& doc, const char* key) {
    auto found = doc.find(key);
    if (found == doc.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return core::fail(fmt::format("`{}` is not a string", key));
    return std::optional<std::string>(found->get<std::string>());
}

core::Result<LatestReleaseResponse> fetch_release_policy(std::string_view user_agent, std::string_view origin,
                                                         const core::CancelToken& cancel) {
    auto client = core::http::Client::build({.user_agent = std::string(user_agent)});
    if (!client) return core::fail(std::move(client.error()).context("build HTTP client"));
    auto request = core::http::Request::get(release_policy_url(origin)).timeout(kPolicyRequestLimit);
    auto response = client->send(request, cancel);
    if (!response) return core::fail(std::move(response.error()).context("request the release policy"));
    // An error status still arrives as a response, so it is refused before the body is read.
    // Otherwise an error page with the body `{}` would parse as an answer without a minimum and
    // lift a requirement that still applies.
    if (response->status() >= 400 && response->status() <= 599) {
        return core::fail(fmt::format("release policy answered {}", response->status_text()));
    }
    auto body = response->text(kPolicyBodyLimitBytes);
    if (!body) return core::fail(std::move(body.error()).context("read the release policy"));
    auto parsed = parse_latest_release(*body);
    if (!parsed) return core::fail(std::move(parsed.error()).context("invalid release policy answer"));
    return parsed;
}

void show_main_panel(const fw::AppHandle& app) {
    if (auto host = app.try_state<SessionHost>()) host->show_main();
}

}  // namespace

// One bad field fails the whole answer, even a wrongly typed `updateMessage`, so the check keeps
// the previous requirement and does not act on half an answer.
core::Result<LatestReleaseResponse> parse_latest_release(std::string_view body) {
    auto doc = core::json::parse(body);  // strict: a repeated key fails
    if (!doc) return core::fail(std::move(doc.error()));
    if (!doc->is_object()) return core::fail("the answer is not a JSON object");
    LatestReleaseResponse out;
    auto version = optional_text_field(*doc, "version");
    if (!version) return core::fail(std::move(version.error()));
    out.version = std::move(*version);
    auto minimum = optional_text_field(*doc, "minSupportedVersion");
    if (!minimum) return core::fail(std::move(minimum.error()));
    out.min_supported_version = std::move(*minimum);
    auto message = optional_text_field(*doc, "updateMessage");
    if (!message) return core::fail(std::move(message.error()));
    out.update_message = std::move(*message);
    return out;
}

std::string release_policy_url(std::string_view origin) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    return fmt::format("{}/api/releases/latest?channel=stable&platform={}", origin, "windows-x86_64");
}

void check_release_policy(const fw::AppHandle& app, std::string_view origin, const core::CancelToken& cancel) {
    auto policy = app.try_state<UpdatePolicyState>();
    if (!policy) return;
    const std::string current = app.package_info().version;
    auto answer = fetch_release_policy(fmt::format("Zolmi-Desktop/{} (windows)", current), origin, cancel);
    if (!answer) {
        core::log::warn(kUpdaterLogTarget, "release policy check failed (non-fatal): " + answer.error().chain());
        return;
    }
    // A minimum of blanks only counts as no minimum. This clears the requirement, unlike a failed
    // request, because the service did answer.
    if (!answer->min_supported_version || core::trim(*answer->min_supported_version).empty()) {
        clear_update_requirement(*policy);
        return;
    }
    const std::string& minimum = *answer->min_supported_version;
    if (!version_is_older(current, minimum)) {
        clear_update_requirement(*policy);
        return;
    }
    core::log::warn(kUpdaterLogTarget, "desktop version below supported minimum — forcing update",
                    {{"current", current}, {"min", minimum}});
    UpdateRequirement requirement{current, minimum, answer->version, answer->update_message};
    // The payload is built before `requirement` is moved into the state on the next line; the
    // event needs it afterwards.
    const auto payload = requirement.to_json();
    // Stored before the event goes out, so a window that reacts to the event by asking for the
    // state already finds the requirement.
    set_update_requirement(*policy, std::move(requirement));
    (void)app.emit("update-required", payload);  // a window that misses it sees the refusal later
    show_main_panel(app);
}

void poll_release_policy(fw::AppHandle app, std::string origin, std::function<bool()> recorder_idle,
                         const core::CancelToken& stop, const core::Clock& clock) {
    while (!stop.is_cancelled()) {
        // An empty `recorder_idle` counts as idle. The loop looks again only when the wait ends,
        // so a check may start up to 10 minutes after a recording finished.
        if (recorder_idle && !recorder_idle()) {
            if (!core::sleep_for(kBusyRecorderRetry, stop, clock)) return;
            continue;
        }
        check_release_policy(app, origin, stop);
        // The wait reports false when `stop` fires, which ends the loop without another check.
        if (!core::sleep_for(kPolicyInterval, stop, clock)) return;
    }
}

}  // namespace zolmi::service
