#include "local/service_links.hpp"

namespace zolmi::local {

ServiceLinks service_links(const platform::framework::AppHandle& app) {
    if (auto links = app.try_state<ServiceLinks>()) return *links;
    ServiceLinks none;
    none.access_token = [] { return std::optional<std::string>(); };
    none.token_rejected = [](const std::string&) {};
    return none;
}

}  // namespace zolmi::local
