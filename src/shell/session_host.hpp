#pragma once

// The sign-in's view of the application (service::SessionHost) over the
// window framework, registered as a state object at start-up.

#include "platform/framework/app.hpp"
#include "service/session_host.hpp"

namespace zolmi::shell {

class AppSessionHost final : public service::SessionHost {
public:
    explicit AppSessionHost(platform::framework::WeakAppHandle app) : app_(std::move(app)) {}

    bool show_onboarding_if_open() const override;
    void show_main() const override;
    core::Status open_local_viewer_window(std::string_view recording_id, bool auto_opened) const override;

private:
    // Weak: the application owns its state objects, this one among them.
    platform::framework::WeakAppHandle app_;
};

}  // namespace zolmi::shell
