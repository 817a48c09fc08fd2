#pragma once

// The simulated desktop most shell tests place windows on: one 1920 x 1080
// monitor at scale 1 with a 40-pixel taskbar at the bottom.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/desktop.hpp"
#include "platform/framework/app_fixture.hpp"
#include "support/checked.hpp"

namespace zolmi::shell::test {

inline platform::desktop::Scenario one_full_hd_monitor() {
    auto scenario = platform::desktop::Scenario::builtin();
    scenario.monitors.resize(1);
    scenario.monitors[0].bounds = {0, 0, 1920, 1080};
    scenario.monitors[0].work_area = {0, 0, 1920, 1040};
    scenario.monitors[0].scale = 1.0;
    return scenario;
}

// An application on that monitor with the named windows declared, all hidden.
inline platform::framework::App app_on_one_monitor(const std::vector<std::string>& hidden_windows) {
    namespace fw = platform::framework;
    fw::Context context = fw::test::test_context();
    for (const auto& label : hidden_windows) {
        fw::WindowConfig window;
        window.label = label;
        window.visible = false;
        context.windows.push_back(window);
    }
    fw::Builder builder;
    builder.desktop(std::make_shared<platform::desktop::Desktop>(one_full_hd_monitor()));
    auto app = builder.build(std::move(context));
    return CHECKED_VALUE(std::move(app));
}

}  // namespace zolmi::shell::test
