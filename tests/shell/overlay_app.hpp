/*
 * Turns a plain options struct into a running application: the constructor builds a desktop, a
 * context and a builder from the options, then hands the finished app to a loop thread that the
 * object owns. Tests fill the struct through overlay_options, or set its work_area field
 * themselves, and afterwards reach the app through the accessors. The data directory is a
 * temporary one, named in the environment before the build.
 */
#pragma once

// An application for the overlay tests: one monitor (1920 x 1080 by default,
// its whole area usable unless a work area is given), the settings store,
// the named windows declared hidden, and optionally the program's window-event
// handler, run on a loop thread.

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/app_fixture.hpp"
#include "platform/framework/plugins/store.hpp"
#include "shell/window_events.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::shell::test {

struct OverlayAppOptions {
    std::vector<std::string> windows;
    double scale = 1.0;
    platform::desktop::Rect bounds{0, 0, 1920, 1080};
    // Empty means that the whole of bounds is usable; the constructor fills it in with value_or.
    std::optional<platform::desktop::Rect> work_area;
    bool window_events = false;
};

inline OverlayAppOptions overlay_options(std::vector<std::string> windows, double scale = 1.0,
                                         platform::desktop::Rect bounds = {0, 0, 1920, 1080},
                                         bool window_events = false) {
    OverlayAppOptions options;
    options.windows = std::move(windows);
    options.scale = scale;
    options.bounds = bounds;
    options.window_events = window_events;
    return options;
}

class OverlayApp {
public:
    explicit OverlayApp(const OverlayAppOptions& options) {
        namespace fw = platform::framework;
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        auto scenario = platform::desktop::Scenario::builtin();
        // Bounds, work area and scale are replaced below; the monitor's other fields keep what the
        // built-in scenario gave them.
        scenario.monitors.resize(1);
        scenario.monitors[0].bounds = options.bounds;
        scenario.monitors[0].work_area = options.work_area.value_or(options.bounds);
        scenario.monitors[0].scale = options.scale;
        fw::Context context = fw::test::test_context();
        for (const auto& label : options.windows) {
            fw::WindowConfig window;
            window.label = label;
            window.visible = false;
            window.width = 240;
            window.height = 240;
            context.windows.push_back(window);
        }
        fw::Builder builder;
        builder.desktop(std::make_shared<platform::desktop::Desktop>(scenario));
        // A long debounce: only the explicit saves write the file.
        builder.plugin(std::make_shared<fw::StorePlugin>(std::chrono::hours(1)));
        if (options.window_events) builder.on_window_event(handle_window_event);
        auto app = builder.build(std::move(context));
        loop_.emplace(CHECKED_VALUE(std::move(app)));
    }
    platform::framework::AppHandle& app() { return loop_->handle(); }
    platform::framework::Window window(std::string_view label) { return CHECKED_VALUE(app().get_window(label)); }
    // The injected error stays in force until this is called again with false, so a test can fail
    // several saves in a row.
    void fail_saves(bool on) {
        app().state<platform::framework::StoreCollection>().inject_save_failure(
            on ? std::optional(core::io_error(ENOSPC)) : std::nullopt);
    }
    // Payloads of the event, each as "target payload" ("*" for every window).
    std::vector<std::string> events(std::string_view name) {
        std::vector<std::string> out;
        for (const auto& e : app().emitted_events()) {
            if (e.name == name) out.push_back(e.target.value_or("*") + " " + e.payload.dump());
        }
        return out;
    }
    const std::filesystem::path& data_dir() const { return dir_.path(); }

private:
    // Declared before loop_, so it is destroyed after it: the application is gone before its data
    // directory is.
    zolmi::test::TempDir dir_;
    // Optional because the thread needs a built app, which exists only at the end of the
    // constructor body.
    std::optional<platform::framework::test::LoopThread> loop_;
};

}  // namespace zolmi::shell::test
