/*
 * Plays the service's part in a sign-in with a proof key. The page handler stores the challenge
 * under a new code and returns the callback link; the exchange later hashes the verifier it is
 * sent and compares it with that challenge. Handlers and test calls share the codes, user and last
 * session under one mutex.
 */
#include "support/fake_auth.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/url.hpp"

namespace zolmi::test {
namespace {

std::string challenge_of(const std::string& verifier) {
    auto digest = core::sha256(verifier);
    return core::base64url_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::string callback_link(const std::string& code, const std::string& state) {
    return "zolmi://auth?" + core::form_encode({{"code", code}, {"state", state}});
}

}  // namespace

FakeAuth::FakeAuth(FakeService& service) : service_(service) {
    service_.set_responder("POST", kExchangeRoute, [this](const RecordedRequest& request) { return exchange(request); });
    service_.set_responder("GET", kSignInPageRoute, [this](const RecordedRequest& request) {
        auto query = core::form_decode_map(request.query);
        if (!query.contains("code_challenge") || !query.contains("state")) {
            return FakeAnswer::text(400, "code_challenge and state are required");
        }
        return FakeAnswer::text(200, callback_link(issue_code(query["code_challenge"]), query["state"]) + "\n");
    });
    // Fixed answers that hold no pointer to this object, unlike the two responders above, which
    // the destructor has to remove.
    service_.set_default("POST", kAnalyticsRoute, FakeAnswer::json(200, nlohmann::json::object()));
    service_.set_default("POST", kInstallRoute, FakeAnswer::json(200, nlohmann::json::object()));
}

FakeAuth::~FakeAuth() { service_.remove_responders({{"POST", kExchangeRoute}, {"GET", kSignInPageRoute}}); }

// Takes the mutex itself, so it must not be called with the mutex held. The counter also numbers
// sessions: a first sign-in gives "code-1" and then "session-2".
std::string FakeAuth::issue_code(const std::string& challenge) {
    std::lock_guard lock(mutex_);
    std::string code = "code-" + std::to_string(next_++);
    challenges_[code] = challenge;
    return code;
}

std::string FakeAuth::callback_for(const std::string& sign_in_url) {
    auto url = core::parse_url(sign_in_url);
    // An address that cannot be parsed or has no query gives an empty link, and no code is issued.
    if (!url || !url->query) return {};
    auto query = core::form_decode_map(*url->query);
    return callback_link(issue_code(query["code_challenge"]), query["state"]);
}

void FakeAuth::set_user(FakeUser user) {
    std::lock_guard lock(mutex_);
    user_ = std::move(user);
}

void FakeAuth::set_expires_at(std::string expires_at) {
    std::lock_guard lock(mutex_);
    expires_at_ = std::move(expires_at);
}

std::optional<nlohmann::json> FakeAuth::last_session() const {
    std::lock_guard lock(mutex_);
    return last_session_;
}

FakeAnswer FakeAuth::exchange(const RecordedRequest& request) {
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object and
    // so gets the 400.
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("code") || !body["code"].is_string() || !body.contains("code_verifier") ||
        !body["code_verifier"].is_string()) {
        return FakeAnswer::text(400, "bad request");
    }
    // Held from lookup to erase, so two requests with the same code cannot both succeed.
    std::lock_guard lock(mutex_);
    auto found = challenges_.find(body["code"].get<std::string>());
    if (found == challenges_.end() || found->second != challenge_of(body["code_verifier"].get<std::string>())) {
        return FakeAnswer::text(400, "bad code");
    }
    // Reached only after a match; a wrong verifier leaves the code usable.
    challenges_.erase(found);
    nlohmann::json user = {{"id", user_.id}, {"email", user_.email}};
    user["name"] = user_.name ? nlohmann::json(*user_.name) : nlohmann::json(nullptr);
    user["avatar_url"] = user_.avatar_url ? nlohmann::json(*user_.avatar_url) : nlohmann::json(nullptr);
    nlohmann::json session = {{"token", "session-" + std::to_string(next_++)}, {"expires_at", expires_at_}, {"user", user}};
    last_session_ = session;
    return FakeAnswer::json(200, session);
}

}  // namespace zolmi::test
