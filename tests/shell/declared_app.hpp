#pragma once

// An application on a given simulated desktop with every declared window,
// all of them hidden at the start.

#include <gtest/gtest.h>

#include <memory>

#include "app_context/app_context.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/framework/app_fixture.hpp"
#include "support/checked.hpp"

namespace zolmi::shell::test {

inline platform::framework::App declared_app(std::shared_ptr<platform::desktop::Desktop> desktop) {
    platform::framework::Builder builder;
    builder.desktop(std::move(desktop));
    auto context = platform::framework::test::test_context();
    context.windows = app_context::declared_windows();
    for (auto& w : context.windows) w.visible = false;
    auto app = builder.build(std::move(context));
    return CHECKED_VALUE(std::move(app));
}

}  // namespace zolmi::shell::test
