#pragma once

// A state object its subsystem registers at its first use, rather than at
// start-up: the registry keeps one per type, so two first uses at once keep
// the one registered first, and both use it.
//
//     WindowPickerState& state = *framework::state_on_first_use<WindowPickerState>(app);

#include <memory>
#include <utility>

#include "platform/framework/app.hpp"

namespace zolmi::platform::framework {

template <class T, class... Args>
std::shared_ptr<T> state_on_first_use(const AppHandle& app, Args&&... args) {
    if (auto value = app.try_state<T>()) return value;
    (void)app.manage(std::make_shared<T>(std::forward<Args>(args)...));
    auto value = app.try_state<T>();
    if (!value) (void)app.state<T>();  // a registry that lost it: ends the process
    return value;
}

}  // namespace zolmi::platform::framework
