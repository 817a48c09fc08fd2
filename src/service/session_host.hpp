#pragma once

// What the sign-in asks of the application around it once a deep link has
// arrived: the windows to bring forward after a sign-in, and the local
// recording viewer that "zolmi://local/<id>" opens. The shell implements it
// and registers it as a state object; tests register a double.

#include <string_view>

#include "core/error.hpp"

namespace zolmi::service {

class SessionHost {
public:
    virtual ~SessionHost() = default;

    // True when the onboarding window exists and was brought to the front
    // (or is being opened).
    virtual bool show_onboarding_if_open() const = 0;
    // Shows and focuses the main panel (refused while a capture runs).
    virtual void show_main() const = 0;
    // Opens the viewer window of a local recording.
    virtual core::Status open_local_viewer_window(std::string_view recording_id, bool auto_opened) const = 0;
};

}  // namespace zolmi::service
