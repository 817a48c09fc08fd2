#pragma once

// A service call the service refused, carried as a cause in an error chain,
// and the user texts chosen for a refused upload step.
//
// Written as text, a refusal is its message alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace zolmi::service {

struct ApiRefusal {
    std::uint16_t status = 0;
    std::string message;
    std::optional<std::string> code;
    std::optional<std::string> level;

    friend bool operator==(const ApiRefusal&, const ApiRefusal&) = default;
};

// The diagnostic form: ApiRefusal { status: 401, message: "...", code: None, level: Some("warn") }.
std::string debug_text(const ApiRefusal& refusal);

// An error whose text is the refusal's message, with the refusal attached.
inline core::Error api_refusal_error(ApiRefusal refusal) {
    std::string message = refusal.message;
    return core::Error::with_cause(std::move(message), std::move(refusal));
}

// The error body the service may send with a refusal. A body that is not a
// JSON object of these keys (each a string or null), or has text after the
// object, reads as all four absent.
struct ServiceErrorBody {
    std::optional<std::string> error;
    std::optional<std::string> message;
    std::optional<std::string> code;
    std::optional<std::string> level;
};
ServiceErrorBody read_service_error_body(std::string_view body);

// The refusal for a refused upload step: the service's "error" (else its
// "message") trimmed when not blank, otherwise the text for the status
// followed by an excerpt of the body (200 characters at most). `step` is the
// step as the caller names it ("initiate", "chunk 3", "finalize").
ApiRefusal upload_error_message(std::uint16_t status, std::string_view body, std::string_view step);

// The text to show for a failed upload: the message of a refusal among the
// error's causes, otherwise the whole chain.
std::string upload_failure_text(const core::Error& error);

}  // namespace zolmi::service
