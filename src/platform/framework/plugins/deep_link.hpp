#pragma once

// Deep-link plug-in ("deep-link"): links of the program's schemes that arrive
// as launch arguments (this launch's, or a second launch's handed over) become
// the current links and the event "deep-link://new-url" (a JSON array of the
// link texts).

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/app.hpp"

namespace zolmi::platform::framework {

class DeepLink {
public:
    DeepLink(WeakAppHandle app, std::vector<std::string> schemes);

    // Registers a scheme with the system (recorded); fails for an empty or
    // malformed scheme, or when made to fail.
    core::Status register_scheme(std::string_view scheme);
    std::vector<std::string> registered() const;
    void fail_registration(bool fail);
    // The links of the latest launch that carried any.
    std::optional<std::vector<std::string>> get_current() const;
    // Picks the links out of launch arguments; when there are any they become
    // current and are announced. Returns them.
    std::vector<std::string> handle_cli_arguments(const std::vector<std::string>& args);

private:
    WeakAppHandle app_;
    mutable std::mutex mutex_;
    std::vector<std::string> schemes_;
    std::vector<std::string> registered_;
    bool fail_registration_ = false;
    std::optional<std::vector<std::string>> current_;
};

class DeepLinkPlugin : public Plugin {
public:
    std::string_view name() const override { return "deep-link"; }
    // Takes the schemes from the context and this launch's arguments.
    core::Status setup(AppHandle& app) override;
    bool invoke(std::string_view command, Invoke& call) override;
};

}  // namespace zolmi::platform::framework
