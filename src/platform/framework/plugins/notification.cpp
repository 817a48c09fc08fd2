/*
 * Keeps a mutex-guarded journal of notifications, with a permission state and a failure switch,
 * and lets the front end reach it by command. setup puts one shared Notifications object into the
 * app's state, so it must run before invoke, which looks that object up first whatever the
 * command.
 */
#include "platform/framework/plugins/notification.hpp"

#include "platform/framework/plugins/args.hpp"

namespace zolmi::platform::framework {

std::string_view permission_state_name(PermissionState state) {
    switch (state) {
        case PermissionState::Granted: return "Granted";
        case PermissionState::Denied: return "Denied";
        case PermissionState::Prompt: return "Prompt";
        case PermissionState::PromptWithRationale: return "PromptWithRationale";
    }
    // The switch covers the four named states; this return serves a value outside them.
    return "Granted";
}

std::string_view permission_state_wire(PermissionState state) {
    switch (state) {
        case PermissionState::Granted: return "granted";
        case PermissionState::Denied: return "denied";
        case PermissionState::Prompt: return "prompt";
        case PermissionState::PromptWithRationale: return "prompt-with-rationale";
    }
    return "granted";
}

PermissionState Notifications::permission_state() const {
    std::lock_guard lock(mutex_);
    return permission_;
}

void Notifications::set_permission_state(PermissionState state) {
    std::lock_guard lock(mutex_);
    permission_ = state;
}

// With the failure switch on, the call fails before the journal is touched, so shown() holds just
// the notifications that succeeded.
core::Status Notifications::show(std::string title, std::string body) {
    std::lock_guard lock(mutex_);
    if (fail_) return core::fail("the notification could not be shown");
    shown_.push_back({std::move(title), std::move(body)});
    return {};
}

// Returns a copy made under the lock, so the caller can walk it while show() appends.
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
        call.resolve(notifications.permission_state() == PermissionState::Granted);
    } else if (command == "request_permission" || command == "permission_state" || command == "check_permissions") {
        // A request opens no prompt: all three commands answer with the current state.
        call.resolve(std::string(permission_state_wire(notifications.permission_state())));
    } else if (command == "notify" || command == "show") {
        const auto& payload = call.payload();
        // Takes the fields nested or flat: {"options":{"title":"A"}} and {"title":"A"} both give
        // the title "A". A missing title or body becomes an empty string.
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
