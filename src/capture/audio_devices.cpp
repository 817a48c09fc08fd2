/*
 * Builds the list of selectable microphones by asking the host for its default device and its
 * input devices, then marking the default by comparing names.
 */
#include "capture/audio_devices.hpp"

#include <optional>

namespace zolmi::capture {

core::Result<std::vector<InputDeviceInfo>> list_input_devices(const platform::audio::AudioHost& host) {
    // Stays empty when there is no default device or its name cannot be read; the listing still
    // succeeds, with no row marked.
    std::string default_name;
    if (auto device = host.default_input_device()) {
        if (auto name = device->name()) default_name = *name;
    }
    auto devices = core::with_context(host.input_devices(), "enumerate input devices");
    if (!devices) return core::fail(std::move(devices.error()));
    std::vector<InputDeviceInfo> rows;
    for (const auto& device : *devices) {
        if (!device.supports_input()) continue;
        auto name = device.name();
        if (!name) continue;
        const bool is_default = !default_name.empty() && *name == default_name;
        rows.push_back({std::move(*name), is_default});
    }
    return rows;
}

core::Result<std::vector<InputDeviceInfo>> list_input_devices() {
    return list_input_devices(*platform::audio::system_host());
}

}  // namespace zolmi::capture
