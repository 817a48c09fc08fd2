// Opening a streaming upload on the service, and the hosts its parts go to.

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/timer.hpp"
#include "core/url.hpp"
#include "service/diagnostics.hpp"
#include "service/upload_shared.hpp"

namespace zolmi::service {

namespace {

constexpr std::chrono::seconds kInitiateTimeout{10};
// Bounds the wait at about 33 s: three attempts of up to 10 s each, plus pauses of 1 s and 2 s
// between them.
constexpr int kInitiateAttempts = 3;

struct AttemptFailure {
    core::Error error;
    // Left empty when no usable answer arrived, which also covers a success answer that could not
    // be read or parsed. Filling it in or not decides whether retryable() allows another attempt.
    std::optional<int> status;
};

// No status means try again. With one, only 408, 429 and 500 to 599 do: 503 is retried, 401 is
// not.
bool retryable(const AttemptFailure& failure) {
    if (!failure.status) return true;
    int status = *failure.status;
    return (status >= 500 && status <= 599) || status == 408 || status == 429;
}

// Bounds are inclusive: 1080 is "standard", 1081 is "pro_1440" and 1441 is "pro_4k". An unknown
// height gets the highest tier, so it is not requested too low.
std::string quality_tier(std::optional<std::uint32_t> height) {
    if (height && *height <= 1080) return "standard";
    if (height && *height <= 1440) return "pro_1440";
    return "pro_4k";
}

std::expected<InitiateResponse, AttemptFailure> initiate_once(const core::http::Client& client,
                                                              const std::string& url, const std::string& token,
                                                              const core::json::Value& body,
                                                              const core::CancelToken& cancel) {
    auto request = core::http::Request::post(url);
    request.bearer_auth(token).json(body).timeout(kInitiateTimeout);
    auto response = client.send(request, cancel);
    if (!response) return std::unexpected(AttemptFailure{std::move(response.error()).context("initiate request"), {}});
    int status = response->status();
    if (response->is_success()) {
        auto text = response->text(core::http::kJsonAnswerMaxBytes);
        if (!text) {
            return std::unexpected(AttemptFailure{std::move(text.error()).context("initiate response parse"), {}});
        }
        auto parsed = parse_initiate_response(*text);
        if (!parsed) {
            // The status is withheld on purpose of the retry rule: with a 200 filled in, a garbled
            // answer would end the initiate at once.
            return std::unexpected(AttemptFailure{std::move(parsed.error()).context("initiate response parse"), {}});
        }
        // The parser accepts an empty token, so it is refused here. The success status goes along,
        // which makes this failure final at the first attempt.
        if (parsed->upload_token.empty()) {
            return std::unexpected(AttemptFailure{core::Error("server did not return an upload token"), status});
        }
        return std::move(*parsed);
    }
    std::string text = response->text_prefix(core::http::kErrorBodyMaxBytes).value_or("");
    ApiRefusal refusal = upload_error_message(static_cast<std::uint16_t>(status), text, "initiate");
    return std::unexpected(AttemptFailure{api_refusal_error(std::move(refusal)), status});
}

}  // namespace

// Only `uploadToken` is required; the other fields keep their defaults when absent. A null is
// accepted for `directUploadBase` but is a type error for `outOfOrderParts`.
core::Result<InitiateResponse> parse_initiate_response(std::string_view body) {
    auto parsed = core::json::parse(body);
    if (!parsed) return core::fail(std::move(parsed.error()));
    const auto& value = *parsed;
    if (!value.is_object()) return core::fail("invalid type: expected struct InitiateResponse");
    InitiateResponse out;
    auto token = value.find("uploadToken");
    if (token == value.end()) return core::fail("missing field `uploadToken`");
    if (!token->is_string()) return core::fail("invalid type for `uploadToken`: expected a string");
    out.upload_token = token->get<std::string>();
    if (auto order = value.find("outOfOrderParts"); order != value.end()) {
        if (!order->is_boolean()) return core::fail("invalid type for `outOfOrderParts`: expected a boolean");
        out.out_of_order_parts = order->get<bool>();
    }
    if (auto base = value.find("directUploadBase"); base != value.end() && !base->is_null()) {
        if (!base->is_string()) return core::fail("invalid type for `directUploadBase`: expected a string");
        out.direct_upload_base = base->get<std::string>();
    }
    return out;
}

// The diagnostics carry no upload statistics yet, since nothing has been sent. Tier and bitrate
// both derive from the same target height.
core::json::Value initiate_request_body(const std::string& recording_id, std::optional<std::uint32_t> target_height,
                                        const std::optional<std::string>& os_version) {
    return core::json::Value{
        {"recordingId", recording_id},
        {"createVideoRow", true},
        {"sourcePlatform", "windows"},
        {"sourceVersion", std::string(kSourceVersion)},
        {"recordingDiagnostics", build_recording_diagnostics(target_height, std::nullopt, os_version)},
        {"requestedQualityTier", quality_tier(target_height)},
        {"sourceFps", 30},
        {"sourceBitrateBps", video_bitrate_for_height(target_height)},
    };
}

core::Result<InitiateResponse> initiate_streaming_upload(const core::http::Client& client, const std::string& origin,
                                                         const std::string& token, const std::string& recording_id,
                                                         std::optional<std::uint32_t> target_height,
                                                         const UploadEnv& env) {
    std::optional<std::string> os_version = env.os_version ? env.os_version() : std::nullopt;
    // Built once, so every attempt sends the same recording id and the same values.
    core::json::Value body = initiate_request_body(recording_id, target_height, os_version);
    std::string url = core::join_origin_path(origin, "/api/videos/raw-upload/initiate");
    for (int attempt = 1;; ++attempt) {
        auto outcome = initiate_once(client, url, token, body, env.initiate_cancel);
        if (outcome) return std::move(*outcome);
        AttemptFailure failure = std::move(outcome.error());
        // Checked before the failure is judged: a cancelled request can look like a network error
        // without a status, which would be retried.
        if (env.initiate_cancel.is_cancelled()) return core::fail(upload_cancelled_error());
        if (attempt >= kInitiateAttempts || !retryable(failure)) return core::fail(std::move(failure.error));
        // Doubles from one second: 1 s after the first attempt, 2 s after the second. A third
        // failure has already returned above.
        auto delay = std::chrono::seconds(1 << (attempt - 1));
        std::string message = fmt::format("initiate retrying: {}", failure.error.chain());
        if (failure.status) {
            core::log::warn(kUploadLogTarget, message,
                            {{"attempt", attempt}, {"status", *failure.status}, {"delay_s", delay.count()}});
        } else {
            core::log::warn(kUploadLogTarget, message, {{"attempt", attempt}, {"delay_s", delay.count()}});
        }
        // A wait cut short by cancellation ends the initiate. The clock pointer must be set, as it
        // is dereferenced here without a check.
        if (!core::sleep_for(delay, env.initiate_cancel, *env.clock)) return core::fail(upload_cancelled_error());
    }
}

// Hosts are listed in order of preference. The service's own origin is always the last entry, so
// the list is never empty, even when the direct base is absent or rejected.
std::vector<std::string> service_origin_candidates(const std::string& origin,
                                                   const std::optional<std::string>& direct_upload_base) {
    std::vector<std::string> hosts;
    if (direct_upload_base) {
        auto base = core::parse_url(*direct_upload_base);
        auto own = core::parse_url(origin);
        // Accepts nothing but a plain https host: credentials, a port, a query, a fragment or a
        // longer path rule the base out. That is why the candidate can be rebuilt from the host
        // alone.
        if (base && own && base->scheme == "https" && base->host && !base->host->empty() && base->username.empty() &&
            !base->password && !base->port && base->path == "/" && !base->query && !base->fragment && own->host) {
            const std::string& host = *base->host;
            const std::string& origin_host = *own->host;
            // The dot before the suffix must be there, not just a matching ending. For the origin
            // host a.test, up.a.test passes because the character at 9 - 6 - 1 = 2 is a dot;
            // bada.test has a d there and is refused.
            bool same_domain = host == origin_host ||
                               (host.size() > origin_host.size() + 1 && host.ends_with(origin_host) &&
                                host[host.size() - origin_host.size() - 1] == '.');
            std::string candidate = "https://" + host;
            // A base equal to the origin is skipped, or the same host would be listed twice.
            if (same_domain && candidate != origin) hosts.push_back(std::move(candidate));
        }
    }
    hosts.push_back(origin);
    return hosts;
}

}  // namespace zolmi::service
