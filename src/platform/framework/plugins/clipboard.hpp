#pragma once

// Clipboard plug-in ("clipboard"): text over the simulated system clipboard,
// so what it writes is what other programs (and the program's own clipboard
// watcher) read.

#include "platform/framework/app.hpp"

namespace zolmi::platform::framework {

class ClipboardText {
public:
    explicit ClipboardText(WeakAppHandle app) : app_(std::move(app)) {}
    core::Result<std::string> read_text() const;
    core::Status write_text(std::string_view text) const;

private:
    WeakAppHandle app_;
};

class ClipboardPlugin : public Plugin {
public:
    std::string_view name() const override { return "clipboard"; }
    core::Status setup(AppHandle& app) override;
    bool invoke(std::string_view command, Invoke& call) override;
};

}  // namespace zolmi::platform::framework
