#include "platform/framework/plugins/notification.hpp"

#include "platform/framework/plugins/args.hpp"

namespace zolmi::platform::framework {

core::Status Notifications::show(std::string title, std::string body) {
    std::lock_guard lock(mutex_);
    if (fail_) return core::fail("the notification could not be shown");
    shown_.push_back({std::move(title), std::move(body)});
    return {};
}

std::vector<Notification> Notifications::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void Notifications::fail_show(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
}

core::Status NotificationPlugin::setup(AppHandle& app) {
    app.manage(std::make_shared<Notifications>());
    return {};
}

bool NotificationPlugin::invoke(std::string_view command, Invoke& call) {
    auto& notifications = call.app().state<Notifications>();
    if (command == "is_permission_granted") {
        call.resolve(true);
    } else if (command == "request_permission" || command == "permission_state" || command == "check_permissions") {
        call.resolve(notifications.permission_state());
    } else if (command == "notify" || command == "show") {
        const auto& payload = call.payload();
        const auto& options = payload.contains("options") ? payload["options"] : payload;
        auto status = notifications.show(detail::string_arg(options, "title").value_or(""),
                                         detail::string_arg(options, "body").value_or(""));
        status ? call.resolve(nullptr) : call.reject(status.error().to_string());
    } else {
        return false;
    }
    return true;
}

}  // namespace zolmi::platform::framework
