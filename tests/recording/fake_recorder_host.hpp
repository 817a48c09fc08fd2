/*
 * Stands in for the recorder's host in tests: a call becomes a line of text in `calls`, an emit
 * also leaves its payload in `events`, and the answers come from plain fields the test sets. The
 * overrides are const, so the log and its mutex are mutable. Recorders may call from several
 * threads; the mutex covers the two logs only, so set the flags, hooks and window map before other
 * threads use the host.
 */
#pragma once

// A recorder host that records every call, in order, with the events'
// payloads. Optionally runs a check inside each emit (for the rule that no
// lock is held across an emit).

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "recording/recorder_host.hpp"

namespace zolmi::recording::test {

class FakeRecorderHost : public RecorderHost {
public:
    struct Event {
        std::string window;  // empty: every window
        std::string name;
        nlohmann::ordered_json payload;
    };

    mutable std::mutex mutex;
    mutable std::vector<std::string> calls;
    mutable std::vector<Event> events;
    std::map<std::string, bool> windows;  // label -> exists
    std::optional<double> monitor_scale;
    core::Result<double> own_scale = core::fail("no scale");
    // Affects `emit` alone; `emit_to` succeeds whatever this says.
    bool fail_emits = false;
    bool fail_main_thread = false;
    bool fail_clipboard = false;
    bool fail_open = false;
    std::function<void()> during_emit;
    std::function<void()> during_dismiss;  // inside `dismiss_webcam_bubble`

    core::Status emit(std::string_view event, const nlohmann::ordered_json& payload) const override {
        // Runs before the mutex is taken, so the check may read this host's logs or call back into
        // it without deadlock.
        if (during_emit) during_emit();
        record(fmt::format("emit {}", event));
        // `record` has already released the mutex, which is not recursive; locking before that
        // call would hang. The event is stored even when `fail_emits` then turns the answer into
        // an error.
        std::lock_guard lock(mutex);
        events.push_back({"", std::string(event), payload});
        if (fail_emits) return core::fail("event loop gone");
        return {};
    }
    core::Status emit_to(std::string_view window, std::string_view event,
                         const nlohmann::ordered_json& payload) const override {
        record(fmt::format("emit_to {} {}", window, event));
        std::lock_guard lock(mutex);
        events.push_back({std::string(window), std::string(event), payload});
        return {};
    }
    void dismiss_webcam_bubble() const override {
        if (during_dismiss) during_dismiss();
        record("dismiss_webcam_bubble");
    }
    void stop_cursor_trail() const override { record("stop_cursor_trail"); }
    void exclude_window_from_capture(std::string_view window) const override {
        record(fmt::format("exclude {}", window));
    }
    void show_native_webcam_preview() const override { record("show_native_webcam_preview"); }
    core::Status run_on_main_thread(std::function<void()> job) const override {
        record("run_on_main_thread");
        if (fail_main_thread) return core::fail("event loop gone");
        // Runs the job at once on the calling thread, so its effects are complete when this
        // returns. With `fail_main_thread` set the job is dropped unrun, though the call is still
        // logged.
        job();
        return {};
    }
    core::Status write_clipboard_text(std::string_view text) const override {
        record(fmt::format("clipboard {}", text));
        if (fail_clipboard) return core::fail("clipboard busy");
        return {};
    }
    core::Status open_url(std::string_view url) const override {
        record(fmt::format("open {}", url));
        if (fail_open) return core::fail("no browser");
        return {};
    }
    bool window_exists(std::string_view window) const override {
        auto it = windows.find(std::string(window));
        // A label missing from the map counts as no window, the same as one mapped to false.
        return it != windows.end() && it->second;
    }
    core::Status show_window(std::string_view window) const override { return ok(fmt::format("show {}", window)); }
    core::Status hide_window(std::string_view window) const override { return ok(fmt::format("hide {}", window)); }
    core::Status set_window_bounds(std::string_view window, std::int32_t x, std::int32_t y, std::uint32_t width,
                                   std::uint32_t height) const override {
        return ok(fmt::format("bounds {} {} {} {} {}", window, x, y, width, height));
    }
    core::Status set_ignore_cursor_events(std::string_view window, bool ignore) const override {
        return ok(fmt::format("ignore_cursor {} {}", window, ignore));
    }
    core::Status set_always_on_top(std::string_view window, bool on_top) const override {
        return ok(fmt::format("on_top {} {}", window, on_top));
    }
    // An error until a test assigns `own_scale`; the window's label is not looked at.
    core::Result<double> window_scale_factor(std::string_view) const override { return own_scale; }
    std::optional<double> monitor_scale_at(double, double) const override { return monitor_scale; }

    std::vector<std::string> take_calls() const {
        std::lock_guard lock(mutex);
        // Empties the log as it answers, so a second take returns only what was recorded since the
        // first.
        return std::exchange(calls, {});
    }
    std::vector<Event> take_events() const {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }

private:
    void record(std::string call) const {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // For window calls that cannot fail here: logs the text, then succeeds. Bounds of window "bar"
    // at 1, 2 sized 30 by 40 are logged as "bounds bar 1 2 30 40".
    core::Status ok(std::string call) const {
        record(std::move(call));
        return {};
    }
};

}  // namespace zolmi::recording::test
