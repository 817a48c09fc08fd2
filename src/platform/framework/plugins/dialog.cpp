#include "platform/framework/plugins/dialog.hpp"

#include "platform/framework/detail/app_state.hpp"
#include "platform/framework/plugins/args.hpp"

namespace zolmi::platform::framework {
namespace {

// Answers on the main thread, queued even when asked from there: the caller
// never waits on its own answer.
void deliver(const WeakAppHandle& weak, std::function<void()> answer) {
    if (auto app = weak.upgrade()) (void)app->internal()->loop.post(std::move(answer));
}

}  // namespace

std::string_view message_kind_name(MessageKind kind) {
    switch (kind) {
        case MessageKind::Info: return "info";
        case MessageKind::Warning: return "warning";
        case MessageKind::Error: return "error";
    }
    return "info";
}

void Dialogs::message(MessageDialog dialog, std::function<void(bool)> on_answer) {
    bool confirmed = false;
    {
        std::lock_guard lock(mutex_);
        if (!message_answers_.empty()) {
            confirmed = message_answers_.front();
            message_answers_.pop_front();
        }
        shown_.push_back({"message", dialog.title, dialog.text, confirmed, std::string(message_kind_name(dialog.kind)),
                          dialog.ok_label, dialog.cancel_label});
    }
    deliver(app_, [on_answer = std::move(on_answer), confirmed] {
        if (on_answer) on_answer(confirmed);
    });
}

void Dialogs::save_file(SaveDialog dialog, std::function<void(std::optional<std::filesystem::path>)> on_answer) {
    std::optional<std::filesystem::path> chosen;
    {
        std::lock_guard lock(mutex_);
        if (!save_answers_.empty()) {
            chosen = save_answers_.front();
            save_answers_.pop_front();
        }
        shown_.push_back({"save", dialog.title, dialog.default_path ? dialog.default_path->string() : "",
                          chosen ? nlohmann::json(chosen->string()) : nlohmann::json(), "", std::nullopt,
                          std::nullopt});
    }
    deliver(app_, [on_answer = std::move(on_answer), chosen] {
        if (on_answer) on_answer(chosen);
    });
}

void Dialogs::script_message_answer(bool confirmed) {
    std::lock_guard lock(mutex_);
    message_answers_.push_back(confirmed);
}

void Dialogs::script_save_answer(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    save_answers_.push_back(std::move(path));
}

std::vector<ShownDialog> Dialogs::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

core::Status DialogPlugin::setup(AppHandle& app) {
    app.manage(std::make_shared<Dialogs>(app.downgrade()));
    return {};
}

bool DialogPlugin::invoke(std::string_view command, Invoke& call) {
    if (command != "message" && command != "save") return false;
    auto& dialogs = call.app().state<Dialogs>();
    const nlohmann::json payload = call.payload();
    auto moved = std::make_shared<Invoke>(std::move(call));
    if (command == "message") {
        MessageDialog dialog;
        dialog.title = detail::string_arg(payload, "title").value_or("");
        dialog.text = detail::string_arg(payload, "message").value_or("");
        auto kind = detail::string_arg(payload, "kind").value_or("info");
        dialog.kind = kind == "warning" ? MessageKind::Warning : kind == "error" ? MessageKind::Error : MessageKind::Info;
        dialog.ok_label = detail::string_arg(payload, "okButtonLabel");
        dialog.cancel_label = detail::string_arg(payload, "cancelButtonLabel");
        dialogs.message(dialog, [moved](bool confirmed) { moved->resolve(confirmed); });
        return true;
    }
    {
        SaveDialog dialog;
        dialog.title = detail::string_arg(payload, "title").value_or("");
        if (auto path = detail::string_arg(payload, "defaultPath")) dialog.default_path = *path;
        dialogs.save_file(dialog, [moved](std::optional<std::filesystem::path> path) {
            moved->resolve(path ? nlohmann::json(path->string()) : nlohmann::json());
        });
    }
    return true;
}

}  // namespace zolmi::platform::framework
