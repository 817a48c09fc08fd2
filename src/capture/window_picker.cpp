/*
 * Lets the user choose a window in one of two ways: by answering in picker windows opened over the
 * displays, or by clicking a window while the mouse and keyboard are polled. In the first way a
 * waiting thread claims the shared state, opens the pickers and blocks on a one-shot reply, which
 * a picker's answer, a cancellation or the time limit ends. The state's mutex guards the phase,
 * the reply sender, the snapshots by picker label and the cancelled flag. Once claimed, a pick
 * must go through `finish_pick`, or later picks are refused. The polling way uses none of this
 * state.
 */
#include "capture/window_picker.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/timer.hpp"
#include "platform/framework/first_use_state.hpp"

namespace zolmi::capture {
namespace framework = platform::framework;
namespace {

constexpr const char* kNoLongerOpen = "Window selection is no longer open";

// Converting an out-of-range double to an integer is undefined behaviour, so limits are tested
// before the cast. 3e9 gives 2147483647, NaN gives 0, and -1920.7 is cut towards zero to -1920.
std::int32_t saturate_i32(double value) {
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(value);
}

// The picker is built invisible and shown last, so it does not appear before it has its display's
// position and size.
core::Status place_picker(const framework::Window& window, const DisplaySource& display) {
    if (auto status = window.set_position(framework::PhysicalPosition{saturate_i32(display.x), saturate_i32(display.y)});
        !status) {
        return status;
    }
    if (auto status = window.set_size(framework::PhysicalSize{display.width, display.height}); !status) return status;
    return window.show();
}

bool finish_pick(const framework::AppHandle& app, WindowPickerState& state);

// Steps 3 to 6 of the interactive pick; the caller ends the pick afterwards.
core::Status open_pickers(const framework::AppHandle& app, WindowPickerState& state, const framework::Window& main,
                          const PickerHighlight& highlight) {
    // An empty `hide` is allowed. A failing one ends the pick here, whereas
    // `wait_for_window_click` ignores it.
    if (highlight.hide) {
        if (auto hidden = highlight.hide(); !hidden) return hidden;
    }
    CaptureSourceList listing =
        enumerate_capture_sources(app.desktop(), DisplayRegistry::process_wide(), WindowRegistry::process_wide());
    if (listing.displays.empty() || listing.windows.empty()) {
        return core::fail("No visible windows are available. Open a window and try again.");
    }
    for (const auto& display : listing.displays) {
        std::string label = picker_label(display.id);
        {
            std::lock_guard lock(state.mutex);
            // The lock is released between displays, so the pick may have been ended meanwhile by
            // `finish_window_pick`. Checking and storing under one lock keeps a finished pick from
            // gaining new snapshots.
            if (state.pick == WindowPickerState::Pick::none) return core::fail("Window selection was cancelled");
            // Stored before the window is built: its page can then ask for the snapshot as soon as
            // it runs, and `finish_pick` knows the label even if a later step fails.
            state.pickers[label] = WindowPickerSnapshot{display, listing.windows};
        }
        auto window = framework::WindowBuilder(app, label, "index.html#window-select")
                          .title("Select a window")
                          .decorations(false)
                          .skip_taskbar(true)
                          .always_on_top(true)
                          .visible(false)
                          .build();
        if (!window) return core::fail(fmt::format("Create window picker: {}", window.error().to_string()));
        if (auto placed = place_picker(*window, display); !placed) return core::fail(placed.error().to_string());
    }
    // Raised after the pickers, which are topmost too, so that the main window stays reachable
    // during the pick.
    if (auto status = main.set_always_on_top(true); !status) return status;
    if (auto status = main.show(); !status) return status;
    return main.set_focus();
}

}  // namespace

std::shared_ptr<WindowPickerState> window_picker_state(const framework::AppHandle& app) {
    return framework::state_on_first_use<WindowPickerState>(app);
}

std::string picker_label(std::uint32_t display_id) { return fmt::format("window-select-{}", display_id); }

core::Result<std::optional<std::uint32_t>> pick_window_interactively(const framework::AppHandle& app,
                                                                     const PickerHighlight& highlight,
                                                                     const core::Clock& clock) {
    // Looked up before the state is claimed, so this early return leaves no pick open.
    auto main = app.get_window("main");
    if (!main) return core::fail("Main window missing");
    // Owned for the whole pick: a quit may drop the application's states
    // while the pick still waits for its reply.
    const std::shared_ptr<WindowPickerState> held = window_picker_state(app);
    WindowPickerState& state = *held;
    auto [sender, receiver] = core::Oneshot<std::optional<std::uint32_t>>::make();
    {
        std::lock_guard lock(state.mutex);
        // The phase `replied` also refuses a new pick: the previous one still has its windows to
        // destroy.
        if (state.pick != WindowPickerState::Pick::none) return core::fail("Window selection is already open");
        state.pick = WindowPickerState::Pick::waiting;
        state.reply.emplace(std::move(sender));
        state.pickers.clear();
        // `finish_pick` leaves this flag set, so a cancellation of an earlier pick must be cleared
        // here.
        state.cancelled = false;
    }
    // A failure is kept, not returned at once, because pickers already opened must be destroyed
    // and the main window restored first.
    auto opened = open_pickers(app, state, *main, highlight);
    std::optional<std::uint32_t> chosen;
    if (opened) {
        // No window, a dropped channel and the time limit all give none.
        if (auto reply = receiver.recv_for(kWindowPickLimit, clock)) chosen = *reply;
    }
    bool cancelled = finish_pick(app, state);
    core::Status restored = main->set_always_on_top(false);
    // After `cancel_pending_window_pick` the main window only loses its topmost state and is not
    // brought back. The first failing step skips the rest.
    if (restored && !cancelled) restored = main->show();
    if (restored && !cancelled) restored = main->set_focus();
    // The opening error takes precedence over a restoring error, and either one replaces the
    // chosen window.
    if (!opened) return core::fail(std::move(opened.error()));
    if (!restored) return core::fail(std::move(restored.error()));
    return chosen;
}

// `caller` is the picker's label. The snapshot is returned as a copy made under the lock, so it
// outlives the clearing of the map, and it stays available after a reply until the pick is
// finished.
core::Result<WindowPickerSnapshot> get_window_picker_snapshot(WindowPickerState& state, std::string_view caller) {
    std::lock_guard lock(state.mutex);
    if (state.pick == WindowPickerState::Pick::none) return core::fail(kNoLongerOpen);
    auto it = state.pickers.find(std::string(caller));
    if (it == state.pickers.end()) return core::fail(kNoLongerOpen);
    return it->second;
}

// No `window_id` means the user closed the picker without choosing. A rejected call leaves phase
// and sender untouched, so the pick goes on and a valid answer can follow.
core::Status complete_window_picker(WindowPickerState& state, std::string_view caller,
                                    std::optional<std::uint32_t> window_id) {
    std::lock_guard lock(state.mutex);
    if (state.pick == WindowPickerState::Pick::none) return core::fail(kNoLongerOpen);
    auto it = state.pickers.find(std::string(caller));
    if (it == state.pickers.end()) return core::fail("Invalid window picker");
    if (window_id) {
        const auto& windows = it->second.windows;
        bool listed = std::any_of(windows.begin(), windows.end(), [&](const WindowSource& w) { return w.id == *window_id; });
        if (!listed) return core::fail("Selected window is unavailable");
    }
    state.pick = WindowPickerState::Pick::replied;
    // The first answer takes the sender away; a later valid one still succeeds but changes
    // nothing.
    if (state.reply) {
        (void)state.reply->send(window_id);  // the waiter may have gone: nothing to tell
        state.reply.reset();
    }
    return {};
}

// Unlike `cancel_pending_window_pick`, this leaves `cancelled` unset, so the waiting thread shows
// and focuses the main window again.
core::Status cancel_window_picker(WindowPickerState& state) {
    std::lock_guard lock(state.mutex);
    if (state.pick == WindowPickerState::Pick::none) return core::fail(kNoLongerOpen);
    state.pick = WindowPickerState::Pick::replied;
    if (state.reply) {
        (void)state.reply->send(std::nullopt);
        state.reply.reset();
    }
    return {};
}

// Uses `try_state` so that no state is created just to cancel. The phase is left alone: the
// waiting thread wakes on the empty reply and resets it in `finish_pick`. The flag is set even
// when an answer was already sent.
void cancel_pending_window_pick(const framework::AppHandle& app) {
    auto state = app.try_state<WindowPickerState>();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (state->pick == WindowPickerState::Pick::none) return;
    state->cancelled = true;
    if (state->reply) {
        (void)state->reply->send(std::nullopt);
        state->reply.reset();
    }
}

// With no pick open this destroys nothing and returns the flag left by the last pick.
bool finish_window_pick(const framework::AppHandle& app) { return finish_pick(app, *window_picker_state(app)); }

namespace {

bool finish_pick(const framework::AppHandle& app, WindowPickerState& state) {
    std::map<std::string, WindowPickerSnapshot> pickers;
    bool cancelled = false;
    {
        std::lock_guard lock(state.mutex);
        state.pick = WindowPickerState::Pick::none;
        // Dropping an unused sender closes the channel, which ends a wait still in progress with
        // no window.
        state.reply.reset();
        // The labels are moved out so that windows are destroyed without the lock; a handler run
        // by `destroy` can then take the mutex without deadlock.
        pickers.swap(state.pickers);
        cancelled = state.cancelled;
    }
    for (const auto& [label, snapshot] : pickers) {
        if (auto window = app.get_window(label)) (void)window->destroy();  // already gone: nothing to close
    }
    return cancelled;
}

}  // namespace

// Returns none on Escape, on the time limit and on a click outside the listed windows. The
// highlight is left as last set, so hiding it is up to the caller.
std::optional<std::uint32_t> wait_for_window_click(const platform::desktop::Desktop& desktop,
                                                   const std::vector<WindowSource>& windows,
                                                   const PickerHighlight& highlight, const core::Clock& clock) {
    using platform::desktop::kVkLeftButton;
    const core::Instant start = clock.now();
    // Waits for a button already held to be released, so that the click which started the pick is
    // not taken as the choice. This time counts towards the limit.
    while (desktop.is_key_down(kVkLeftButton)) {
        if (desktop.is_key_down(kVkEscape)) return std::nullopt;
        core::sleep_for(kWindowPickPoll, clock);
    }
    bool first = true;
    std::optional<std::uint32_t> previous;
    while (clock.now() - start < kWindowPickLimit) {
        if (desktop.is_key_down(kVkEscape)) return std::nullopt;
        auto pointer = desktop.cursor_position();
        if (!pointer) {
            core::sleep_for(kWindowPickPoll, clock);
            continue;
        }
        auto under = hit_test_window(windows, pointer->x, pointer->y);
        std::optional<std::uint32_t> current = under ? std::optional(under->id) : std::nullopt;
        // `first` forces one update: with the pointer initially over no window, `current` equals
        // the empty `previous`, yet an old highlight must still be hidden. Afterwards only a
        // change of window calls the highlight.
        if (first || current != previous) {
            // The frame is a hint to the user: a failure to move it does not stop the pick.
            if (under && highlight.show) {
                (void)highlight.show(*under);
            } else if (!under && highlight.hide) {
                (void)highlight.hide();
            }
            first = false;
            previous = current;
        }
        if (desktop.is_key_down(kVkLeftButton)) return current;
        core::sleep_for(kWindowPickPoll, clock);
    }
    return std::nullopt;
}

}  // namespace zolmi::capture
