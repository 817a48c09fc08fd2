#pragma once

// The microphones the user can choose for recording. A device's id is its
// name: the front end passes it back as the microphone to record with, and
// the capture matches it by name.

#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/audio/audio_host.hpp"

namespace zolmi::capture {

struct InputDeviceInfo {
    std::string name;
    bool is_default = false;

    bool operator==(const InputDeviceInfo&) const = default;
};

// The host's input devices in its order; devices that offer no input or
// whose name cannot be read are left out. Only the enumeration can fail.
core::Result<std::vector<InputDeviceInfo>> list_input_devices(const platform::audio::AudioHost& host);
// The same on the process's audio host.
core::Result<std::vector<InputDeviceInfo>> list_input_devices();

}  // namespace zolmi::capture
