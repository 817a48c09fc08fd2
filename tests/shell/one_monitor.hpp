#pragma once

// The simulated desktop most shell tests place windows on: one 1920 x 1080
// monitor at scale 1 with a 40-pixel taskbar at the bottom.

#include "platform/desktop/desktop.hpp"

namespace zolmi::shell::test {

inline platform::desktop::Scenario one_full_hd_monitor() {
    auto scenario = platform::desktop::Scenario::builtin();
    scenario.monitors.resize(1);
    scenario.monitors[0].bounds = {0, 0, 1920, 1080};
    scenario.monitors[0].work_area = {0, 0, 1920, 1040};
    scenario.monitors[0].scale = 1.0;
    return scenario;
}

}  // namespace zolmi::shell::test
