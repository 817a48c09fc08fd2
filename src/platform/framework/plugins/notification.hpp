#pragma once

// Notification plug-in ("notification"): desktop notifications, recorded in a
// journal. Permission is always granted on this platform.

#include <mutex>
#include <string>
#include <vector>

#include "platform/framework/app.hpp"

namespace zolmi::platform::framework {

struct Notification {
    std::string title;
    std::string body;
};

class Notifications {
public:
    core::Status show(std::string title, std::string body);
    std::string permission_state() const { return "granted"; }
    std::vector<Notification> shown() const;
    void fail_show(bool fail);

private:
    mutable std::mutex mutex_;
    std::vector<Notification> shown_;
    bool fail_ = false;
};

class NotificationPlugin : public Plugin {
public:
    std::string_view name() const override { return "notification"; }
    core::Status setup(AppHandle& app) override;
    bool invoke(std::string_view command, Invoke& call) override;
};

}  // namespace zolmi::platform::framework
