#include "local/service_links.hpp"

#include "app_context/config.hpp"
#include "service/auth_state.hpp"

namespace zolmi::local {

ServiceLinks service_links(const platform::framework::AppHandle& app) {
    ServiceLinks links;
    if (auto config = app.try_state<app_context::Config>()) links.origin = config->origin();
    auto auth = app.try_state<service::AuthState>();
    links.access_token = [auth]() -> std::optional<std::string> {
        if (!auth) return std::nullopt;
        return service::current_access_token(*auth);
    };
    links.token_rejected = [auth, app](const std::string& token) {
        // Its error is of no consequence: the caller fails with a sign-in text anyway.
        if (auth) (void)service::clear_session_for_rejected_token(*auth, app, token);
    };
    return links;
}

}  // namespace zolmi::local
