/*
 * Records links the front end asks to open, once their scheme is accepted. setup must have placed
 * the Shell in the app's state before invoke passes it a URL.
 */
#include "platform/framework/plugins/shell.hpp"

#include <algorithm>
#include <cctype>

#include "platform/framework/plugins/args.hpp"

namespace zolmi::platform::framework {

core::Status Shell::open(std::string_view url) {
    auto colon = url.find(':');
    // Without a colon the scheme is empty and the link is refused.
    std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    bool allowed = scheme == "mailto" ? url.size() > colon + 1
                                      : (scheme == "http" || scheme == "https") && url.substr(colon + 1).starts_with("//") &&
                                            url.size() > colon + 3;
    if (!allowed) return core::fail("scoped shell open refused: only http, https and mailto links are opened");
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    return {};
}

std::vector<std::string> Shell::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

core::Status ShellPlugin::setup(AppHandle& app) {
    app.manage(std::make_shared<Shell>());
    return {};
}

bool ShellPlugin::invoke(std::string_view command, Invoke& call) {
    if (command != "open") return false;
    auto url = detail::string_arg(call.payload(), "path");
    if (!url) {
        call.reject(detail::missing_arg(command, "path"));
        return true;
    }
    auto status = call.app().state<Shell>().open(*url);
    if (status) {
        call.resolve(nullptr);
    } else {
        call.reject(status.error().to_string());
    }
    return true;
}

}  // namespace zolmi::platform::framework
