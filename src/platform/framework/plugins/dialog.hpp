#pragma once

// Dialog plug-in ("dialog"): message and save dialogs. Nobody sits at this
// desktop, so answers come from a script (tests, the front-end bridge);
// without one a dialog is cancelled. The answer is delivered on the main
// thread after the call returns, so asking never blocks the loop.

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/app.hpp"

namespace zolmi::platform::framework {

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
    MessageKind kind = MessageKind::Info;
    std::string title;
    std::string text;
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
};

struct SaveDialog {
    std::string title;
    std::optional<std::filesystem::path> default_path;
};

// A dialog as it was shown, with the answer it got.
struct ShownDialog {
    std::string kind;  // "message" or "save"
    std::string title;
    std::string text;
    nlohmann::json answer;  // true/false, or the chosen path (null: cancelled)
    // Message dialogs: "info", "warning" or "error", and the button labels
    // asked for (none: the system's own).
    std::string message_kind;
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
};

std::string_view message_kind_name(MessageKind kind);

class Dialogs {
public:
    explicit Dialogs(WeakAppHandle app) : app_(std::move(app)) {}

    void message(MessageDialog dialog, std::function<void(bool confirmed)> on_answer);
    void save_file(SaveDialog dialog, std::function<void(std::optional<std::filesystem::path>)> on_answer);

    // The next message dialog is confirmed (true) or cancelled (false).
    void script_message_answer(bool confirmed);
    // The next save dialog picks this path (none: cancelled).
    void script_save_answer(std::optional<std::filesystem::path> path);
    std::vector<ShownDialog> shown() const;

private:
    WeakAppHandle app_;
    mutable std::mutex mutex_;
    std::deque<bool> message_answers_;
    std::deque<std::optional<std::filesystem::path>> save_answers_;
    std::vector<ShownDialog> shown_;
};

class DialogPlugin : public Plugin {
public:
    std::string_view name() const override { return "dialog"; }
    core::Status setup(AppHandle& app) override;
    bool invoke(std::string_view command, Invoke& call) override;
};

}  // namespace zolmi::platform::framework
