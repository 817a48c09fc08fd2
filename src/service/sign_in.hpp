#pragma once

// Browser sign-in with PKCE (S256): "begin_sign_in" keeps a verifier under a
// fresh state and opens the service's sign-in page with the challenge; the
// service sends the browser back as "zolmi://auth?code=...&state=...", and
// `handle_deep_link` trades the code and the verifier for a desktop session,
// exactly once per state.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/url.hpp"
#include "platform/framework/app.hpp"
#include "service/auth_state.hpp"

namespace zolmi::service {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
// How long a redeemed state is remembered, so a repeated callback is ignored.
inline constexpr std::chrono::seconds kConsumedStateLifetime{600};

// Base64url (no padding) of `byte_count` random bytes.
std::string random_url_token(std::size_t byte_count);
// Base64url (no padding) of SHA-256 of the verifier's bytes.
std::string pkce_challenge(std::string_view verifier);

// The sign-in page: the origin's "/desktop-login" with "code_challenge" and
// "state" as its query.
core::Result<std::string> sign_in_page_url(std::string_view service_origin, std::string_view challenge,
                                           std::string_view state);

// The command body: records a pending sign-in and opens the sign-in page in
// the default browser.
core::Status begin_sign_in(const platform::framework::AppHandle& app, AuthState& auth);

// Drops every entry redeemed `kConsumedStateLifetime` or more before `now`.
void prune_consumed_sign_in_states(std::map<std::string, core::Instant>& consumed, core::Instant now);
// Prunes, then records `state` as redeemed at `now`.
void remember_consumed_sign_in_state(std::map<std::string, core::Instant>& consumed, std::string state,
                                     core::Instant now);

// True when a cause of the error is an HTTP time-out, a failed connection or
// a failure while sending.
bool is_network_error(const core::Error& error);

// Handles one deep link (every failure is logged here): "zolmi://local/<id>"
// opens a local recording; a sign-in callback exchanges its code.
void handle_deep_link(const platform::framework::AppHandle& app, const core::Url& url);
// The same with the steps' error returned instead of logged.
core::Status run_deep_link(const platform::framework::AppHandle& app, const core::Url& url);

// The listener of "deep-link://new-url": each URL of the payload (a JSON
// array of texts) is handled by a task of its own.
void forward_deep_links(const platform::framework::AppHandle& app);

}  // namespace zolmi::service
