#pragma once

// Process plug-in ("process"): exit and restart of the application through
// its run events.

#include "platform/framework/app.hpp"

namespace zolmi::platform::framework {

class ProcessPlugin : public Plugin {
public:
    std::string_view name() const override { return "process"; }
    bool invoke(std::string_view command, Invoke& call) override;
};

}  // namespace zolmi::platform::framework
