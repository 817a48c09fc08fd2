/*
 * Turns the front end's "restart" and "exit" commands into calls on the app handle, resolving
 * after each.
 */
#include "platform/framework/plugins/process.hpp"

namespace zolmi::platform::framework {

bool ProcessPlugin::invoke(std::string_view command, Invoke& call) {
    if (command == "restart") {
        call.app().restart();
        call.resolve(nullptr);
        return true;
    }
    if (command == "exit") {
        const auto& payload = call.payload();
        // A missing or non-integer code counts as 0: {"code":3} exits with 3, {"code":"3"} with 0.
        int code = payload.is_object() && payload.contains("code") && payload["code"].is_number_integer()
                       ? payload["code"].get<int>()
                       : 0;
        call.app().exit(code);
        call.resolve(nullptr);
        return true;
    }
    return false;
}

}  // namespace zolmi::platform::framework
