#pragma once

// Notification plug-in ("notification"): desktop notifications, recorded in a
// journal. Windows grants the permission to desktop programs; tests may put
// the plug-in in any of the four states a platform reports.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/app.hpp"

namespace zolmi::platform::framework {

struct Notification {
    std::string title;
    std::string body;
};

enum class PermissionState { Granted, Denied, Prompt, PromptWithRationale };

// "Granted", "Denied", "Prompt", "PromptWithRationale": the names logs use.
std::string_view permission_state_name(PermissionState state);
// "granted", "denied", "prompt", "prompt-with-rationale": the front end's form.
std::string_view permission_state_wire(PermissionState state);

class Notifications {
public:
    core::Status show(std::string title, std::string body);
    PermissionState permission_state() const;
    void set_permission_state(PermissionState state);
    std::vector<Notification> shown() const;
    void fail_show(bool fail);

private:
    mutable std::mutex mutex_;
    std::vector<Notification> shown_;
    PermissionState permission_ = PermissionState::Granted;
    bool fail_ = false;
};

class NotificationPlugin : public Plugin {
public:
    std::string_view name() const override { return "notification"; }
    core::Status setup(AppHandle& app) override;
    bool invoke(std::string_view command, Invoke& call) override;
};

}  // namespace zolmi::platform::framework
