#pragma once

// A service call the service refused, carried as a cause in an error chain.
// Written as text, a refusal is its message alone.
//
// Header-only: the recording engine finds refusals in its error chains
// without linking the service client.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace zolmi::service {

struct ApiRefusal {
    std::uint16_t status = 0;
    std::string message;
    std::optional<std::string> code;
    std::optional<std::string> level;
};

// An error whose text is the refusal's message, with the refusal attached.
inline core::Error api_refusal_error(ApiRefusal refusal) {
    std::string message = refusal.message;
    return core::Error::with_cause(std::move(message), std::move(refusal));
}

}  // namespace zolmi::service
