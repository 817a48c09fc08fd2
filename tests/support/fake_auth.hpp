#pragma once

// The service's side of the browser sign-in and its analytics endpoints, on
// a FakeService:
//
//   GET  /desktop-login?code_challenge=..&state=..   what the browser would
//        show: a one-time code issued for the challenge and the callback link
//        ("zolmi://auth?code=...&state=...") as the page's text;
//   POST /api/auth/desktop-exchange   {"code","code_verifier"}: a session when
//        the code was issued and base64url(SHA-256(verifier)) equals its
//        challenge, else 400 "bad code" (each code works once);
//   POST /api/analytics/posthog-event, POST /api/telemetry/install: 200.
//
// A test that reads the opened sign-in URL calls `issue_code` itself.
// Scripted answers (FakeService::enqueue) come before the computed ones, so
// a refusal of the exchange is one enqueue.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_service.hpp"

namespace zolmi::test {

inline constexpr const char* kExchangeRoute = "/api/auth/desktop-exchange";
inline constexpr const char* kAnalyticsRoute = "/api/analytics/posthog-event";
inline constexpr const char* kInstallRoute = "/api/telemetry/install";
inline constexpr const char* kSignInPageRoute = "/desktop-login";

struct FakeUser {
    std::string id = "user-1";
    std::string email = "ann@example.com";
    std::optional<std::string> name = "Ann";
    std::optional<std::string> avatar_url;
};

class FakeAuth {
public:
    explicit FakeAuth(FakeService& service);
    // Takes its endpoints off the service, waiting out calls still running.
    ~FakeAuth();
    FakeAuth(const FakeAuth&) = delete;
    FakeAuth& operator=(const FakeAuth&) = delete;

    // A fresh one-time code for a challenge seen on the sign-in page.
    std::string issue_code(const std::string& challenge);
    // The callback link for a sign-in page URL (reads its challenge and state).
    std::string callback_for(const std::string& sign_in_url);

    // What the exchange answers with from now on.
    void set_user(FakeUser user);
    void set_expires_at(std::string expires_at);
    // The session body answered for the last successful exchange.
    std::optional<nlohmann::json> last_session() const;

private:
    FakeAnswer exchange(const RecordedRequest& request);

    FakeService& service_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> challenges_;  // code -> challenge
    FakeUser user_;
    std::string expires_at_ = "2999-01-01T00:00:00Z";
    std::optional<nlohmann::json> last_session_;
    int next_ = 1;
};

}  // namespace zolmi::test
