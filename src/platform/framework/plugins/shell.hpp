#pragma once

// Shell plug-in ("shell"): opens a link in the default browser. The stand-in
// records what would be opened; only http, https and mailto links are taken.

#include <mutex>
#include <string>
#include <vector>

#include "platform/framework/app.hpp"

namespace zolmi::platform::framework {

class Shell {
public:
    core::Status open(std::string_view url);
    std::vector<std::string> opened() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

class ShellPlugin : public Plugin {
public:
    std::string_view name() const override { return "shell"; }
    core::Status setup(AppHandle& app) override;
    bool invoke(std::string_view command, Invoke& call) override;
};

}  // namespace zolmi::platform::framework
