#pragma once

// What local processing takes from the service session: the service's web
// origin, the bearer token of a fresh session, and the sign-out after the
// service rejected that token.

#include <functional>
#include <optional>
#include <string>

#include "platform/framework/app.hpp"

namespace zolmi::local {

struct ServiceLinks {
    std::string origin;
    // The token of a held, fresh session; none when signed out.
    std::function<std::optional<std::string>()> access_token;
    // Drops the session when it still holds this token; errors are ignored.
    std::function<void(const std::string& rejected_token)> token_rejected;
};

// The links of the running application, read from its registered state.
ServiceLinks service_links(const platform::framework::AppHandle& app);

}  // namespace zolmi::local
