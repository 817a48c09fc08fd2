// The executable. Until the shell's start-up sequence takes over, it builds
// the application with the platform plug-ins and no windows of its own, on
// the simulated desktop, and can be driven through the front-end bridge.
//
// Switches of the stand-in (other arguments are launch arguments, e.g. links):
//   --bridge=stdio          JSON lines on standard input and output (logs go to standard error)
//   --desktop=<file.json>   the simulated desktop's scenario (default: the built-in one)

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/bridge.hpp"
#include "platform/framework/plugins/clipboard.hpp"
#include "platform/framework/plugins/deep_link.hpp"
#include "platform/framework/plugins/dialog.hpp"
#include "platform/framework/plugins/global_shortcut.hpp"
#include "platform/framework/plugins/notification.hpp"
#include "platform/framework/plugins/process.hpp"
#include "platform/framework/plugins/shell.hpp"
#include "platform/framework/plugins/store.hpp"

namespace {

using namespace zolmi;
namespace framework = zolmi::platform::framework;
namespace desktop = zolmi::platform::desktop;

constexpr const char* kTarget = "zolmi_desktop_lib";

// A 32 x 32 RGBA icon: a filled disc on a transparent ground.
framework::Image window_icon() {
    framework::Image icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            double dx = x - 15.5, dy = y - 15.5;
            if (dx * dx + dy * dy > 15.0 * 15.0) continue;
            std::size_t i = static_cast<std::size_t>(y * 32 + x) * 4;
            icon.rgba[i] = 0x6A;
            icon.rgba[i + 1] = 0x4C;
            icon.rgba[i + 2] = 0xFF;
            icon.rgba[i + 3] = 0xFF;
        }
    }
    return icon;
}

framework::Context minimal_context() {
    framework::Context context;
    context.identifier = "com.zolmi.desktopapp";
    context.package = {"Zolmi", "1.1.82", "zolmi-desktop", "Zolmi screen recorder \u2014 cross-platform desktop app"};
    context.deep_link_schemes = {"zolmi"};
    context.default_window_icon = window_icon();
    return context;
}

}  // namespace

int main(int argc, char** argv) {
    bool bridge = false;
    std::optional<std::string> scenario_path;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--bridge=stdio") {
            bridge = true;
        } else if (arg.rfind("--bridge=", 0) == 0) {
            std::fprintf(stderr, "unknown bridge %s (only --bridge=stdio)\n", arg.c_str());
            return 2;
        } else if (arg.rfind("--desktop=", 0) == 0) {
            scenario_path = arg.substr(10);
        } else {
            args.push_back(arg);
        }
    }
    core::log::init(bridge);

    auto scenario = scenario_path ? desktop::load_scenario(*scenario_path) : desktop::Scenario::builtin();
    if (!scenario) {
        core::log::error(kTarget, "could not load the desktop scenario", {{"error", scenario.error().chain()}});
        return 2;
    }
    auto simulated = std::make_shared<desktop::Desktop>(*scenario);

    framework::Builder builder;
    builder.desktop(simulated)
        .args(args)
        .plugin(std::make_shared<framework::ShellPlugin>())
        .plugin(std::make_shared<framework::DeepLinkPlugin>())
        .plugin(std::make_shared<framework::DialogPlugin>())
        .plugin(std::make_shared<framework::StorePlugin>())
        .plugin(std::make_shared<framework::ClipboardPlugin>())
        .plugin(std::make_shared<framework::NotificationPlugin>())
        .plugin(std::make_shared<framework::ProcessPlugin>())
        .plugin(std::make_shared<framework::GlobalShortcutPlugin>(
            [](framework::AppHandle&, const framework::Shortcut& shortcut, framework::ShortcutState state) {
                core::log::info(kTarget, "global shortcut",
                                {{"shortcut", shortcut.to_string()},
                                 {"pressed", state == framework::ShortcutState::Pressed}});
            }));
    auto app = builder.build(minimal_context());
    if (!app) {
        core::log::error(kTarget, "error while building Zolmi desktop", {{"error", app.error().chain()}});
        return 1;
    }
    auto handle = app->handle();

    std::optional<framework::StdioBridge> stdio;
    if (bridge) {
        stdio.emplace(handle, std::cin, std::cout);
        stdio->start();
    }
    int code = app->run();
    bool restart = handle.restart_requested();
    if (stdio) stdio->finish(code, restart);
    std::cout.flush();
    // Not fflush(nullptr): it would wait for standard input, which the
    // bridge's reader holds while it blocks on a read.
    std::fflush(stdout);
    std::fflush(stderr);
    if (restart && !bridge) {
        // A restart starts the program again with the same arguments.
        ::execv("/proc/self/exe", argv);
        core::log::error(kTarget, "restart failed", {{"errno", errno}});
    }
    // The bridge's reader may still wait on standard input: end here.
    std::_Exit(code);
}
