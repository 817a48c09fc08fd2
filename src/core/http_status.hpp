#pragma once

// HTTP status codes as messages show them: "404 Not Found".

#include <optional>
#include <string>
#include <string_view>

namespace zolmi::core::http {

// The standard reason phrase of a status code, or none for a code without one.
std::optional<std::string_view> reason_phrase(int status);

// The number, a space and the standard reason phrase ("503 Service
// Unavailable"); "<unknown status code>" stands in for a missing phrase
// ("599 <unknown status code>").
std::string status_text(int status);

inline bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace zolmi::core::http
