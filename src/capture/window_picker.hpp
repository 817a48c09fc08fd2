#pragma once

// Choosing the window to record by pointing at it:
// - the interactive pick: one picker window per display lies over every
//   display; the page in each reports the user's choice through the picker
//   commands; dismissing the main panel cancels it;
// - the pick at a click: the source highlight follows the window under the
//   pointer and a press of the primary button picks it.
// The frame around the window under the pointer is the shell's; it is handed
// in as `PickerHighlight`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/windows.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::capture {

inline constexpr std::chrono::seconds kWindowPickLimit{60};
inline constexpr std::chrono::milliseconds kWindowPickPoll{16};
inline constexpr std::uint8_t kVkEscape = 0x1B;

// The shell's source highlight, as the picker uses it. Failures are the
// callers' to report; the click wait ignores them.
struct PickerHighlight {
    std::function<core::Status(const WindowSource&)> show;  // frame the window
    std::function<core::Status()> hide;
};

// The data of one picker window.
struct WindowPickerSnapshot {
    DisplaySource display;
    std::vector<WindowSource> windows;
};

// Registered as shared state at start-up (or on first use).
class WindowPickerState {
public:
    enum class Pick { none, waiting, replied };

    std::mutex mutex;
    Pick pick = Pick::none;
    std::optional<core::OneshotSender<std::optional<std::uint32_t>>> reply;
    std::map<std::string, WindowPickerSnapshot> pickers;
    bool cancelled = false;
};

// The application's picker state, registered on first use. Shared: a pick
// keeps it through its wait, whenever the application lets go of it.
std::shared_ptr<WindowPickerState> window_picker_state(const platform::framework::AppHandle& app);

// "window-select-{id}"
std::string picker_label(std::uint32_t display_id);

// The interactive pick: the chosen id, none, or the error text.
core::Result<std::optional<std::uint32_t>> pick_window_interactively(
    const platform::framework::AppHandle& app, const PickerHighlight& highlight,
    const core::Clock& clock = core::Clock::system());

core::Result<WindowPickerSnapshot> get_window_picker_snapshot(WindowPickerState& state, std::string_view caller);
core::Status complete_window_picker(WindowPickerState& state, std::string_view caller,
                                    std::optional<std::uint32_t> window_id);
core::Status cancel_window_picker(WindowPickerState& state);
// The main panel was dismissed: a running pick ends with no window.
void cancel_pending_window_pick(const platform::framework::AppHandle& app);
// Ends the pick, closes its picker windows; answers whether it was cancelled.
bool finish_window_pick(const platform::framework::AppHandle& app);

// The pick at a click over the windows of a fresh listing: the id of the
// window under the pointer when the primary button goes down, none on
// Escape, on a press over no window and after 60 seconds. A button held at
// the start is waited out first, so the click that started the pick does
// not pick.
std::optional<std::uint32_t> wait_for_window_click(const platform::desktop::Desktop& desktop,
                                                   const std::vector<WindowSource>& windows,
                                                   const PickerHighlight& highlight,
                                                   const core::Clock& clock = core::Clock::system());

}  // namespace zolmi::capture
