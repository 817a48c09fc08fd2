#include "platform/framework/plugins/deep_link.hpp"

#include <algorithm>
#include <cctype>

namespace zolmi::platform::framework {

DeepLink::DeepLink(WeakAppHandle app, std::vector<std::string> schemes)
    : app_(std::move(app)), schemes_(std::move(schemes)) {}

core::Status DeepLink::register_scheme(std::string_view scheme) {
    bool valid = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                 std::all_of(scheme.begin(), scheme.end(), [](char c) {
                     return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                 });
    if (!valid) return core::fail("invalid URL scheme: " + std::string(scheme));
    std::lock_guard lock(mutex_);
    if (fail_registration_) return core::fail("Access is denied. (os error 5)");
    if (std::find(registered_.begin(), registered_.end(), scheme) == registered_.end()) {
        registered_.emplace_back(scheme);
    }
    if (std::find(schemes_.begin(), schemes_.end(), scheme) == schemes_.end()) schemes_.emplace_back(scheme);
    return {};
}

std::vector<std::string> DeepLink::registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

void DeepLink::fail_registration(bool fail) {
    std::lock_guard lock(mutex_);
    fail_registration_ = fail;
}

std::optional<std::vector<std::string>> DeepLink::get_current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::vector<std::string> DeepLink::handle_cli_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> links;
    {
        std::lock_guard lock(mutex_);
        for (const auto& arg : args) {
            for (const auto& scheme : schemes_) {
                // Schemes are case-insensitive: "ZOLMI://auth" is ours too,
                // and is passed on in the lower case the handlers compare.
                if (arg.size() > scheme.size() + 1 && arg[scheme.size()] == ':' &&
                    std::equal(scheme.begin(), scheme.end(), arg.begin(), [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    })) {
                    std::string link = arg;
                    for (std::size_t i = 0; i < scheme.size(); ++i) {
                        link[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(link[i])));
                    }
                    links.push_back(std::move(link));
                    break;
                }
            }
        }
        if (!links.empty()) current_ = links;
    }
    if (!links.empty()) {
        if (auto app = app_.upgrade()) (void)app->emit("deep-link://new-url", links);
    }
    return links;
}

core::Status DeepLinkPlugin::setup(AppHandle& app) {
    auto state = std::make_shared<DeepLink>(app.downgrade(), app.config().deep_link_schemes);
    app.manage(state);
    state->handle_cli_arguments(app.args());
    return {};
}

bool DeepLinkPlugin::invoke(std::string_view command, Invoke& call) {
    if (command != "get_current") return false;
    auto current = call.app().state<DeepLink>().get_current();
    call.resolve(current ? nlohmann::json(*current) : nlohmann::json());
    return true;
}

}  // namespace zolmi::platform::framework
