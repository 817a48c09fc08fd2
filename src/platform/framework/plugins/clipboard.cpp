#include "platform/framework/plugins/clipboard.hpp"

#include "platform/desktop/desktop.hpp"
#include "platform/framework/plugins/args.hpp"

namespace zolmi::platform::framework {

core::Result<std::string> ClipboardText::read_text() const {
    auto app = app_.upgrade();
    if (!app) return core::fail("the application has ended");
    return app->desktop().clipboard().read_text();
}

core::Status ClipboardText::write_text(std::string_view text) const {
    auto app = app_.upgrade();
    if (!app) return core::fail("the application has ended");
    return app->desktop().clipboard().write_text(text);
}

core::Status ClipboardPlugin::setup(AppHandle& app) {
    app.manage(std::make_shared<ClipboardText>(app.downgrade()));
    return {};
}

bool ClipboardPlugin::invoke(std::string_view command, Invoke& call) {
    auto& clipboard = call.app().state<ClipboardText>();
    if (command == "read_text") {
        auto text = clipboard.read_text();
        text ? call.resolve(*text) : call.reject(text.error().to_string());
        return true;
    }
    if (command == "write_text") {
        auto text = detail::string_arg(call.payload(), "text");
        if (!text) {
            call.reject(detail::missing_arg(command, "text"));
            return true;
        }
        auto status = clipboard.write_text(*text);
        status ? call.resolve(nullptr) : call.reject(status.error().to_string());
        return true;
    }
    return false;
}

}  // namespace zolmi::platform::framework
