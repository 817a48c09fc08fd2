#pragma once

// The cursor tracker: while a recording runs, a thread of its own
// ("zolmi-cursor-track") samples the pointer, the five mouse buttons, the
// modifier keys and the annotation switch every 16 ms on the recording's
// pause-aware clock and keeps what changed as cursor events, in a buffer
// whose memory stays bounded (50,000 events) however long the recording
// runs. Stopping the tracker joins the thread and hands over the track.
//
// Also here: the input queries other parts of the program share (pointer
// snapshot, Escape, Control, primary button) and the `cursor_position`
// command body.
//
// Locks: the buffer's lock is taken once per stored event by the thread and
// once by the stop to swap the buffer; the timeline and click lists are
// locked only by the stop, one at a time.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "platform/desktop/desktop.hpp"
#include "projects/cursor_track.hpp"
#include "recording/recording_clock.hpp"

namespace zolmi::projects {

inline constexpr std::size_t kMaxCursorEvents = 50'000;
inline constexpr std::chrono::milliseconds kCursorSampleInterval{16};

struct CursorEventBuffer {
    std::deque<CursorEvent> events;
    std::uint64_t move_stride = 1;     // only every move_stride-th move offered is stored
    std::uint64_t moves_offered = 0;   // saturating
    std::uint64_t buffered_moves = 0;  // moves in `events` now
    std::uint64_t compactions = 0;
};

CursorEventBuffer new_cursor_event_buffer();

// Stores one event within the budget: moves are thinned by the stride and by
// compaction (every other buffered move dropped, stride doubled); when only
// non-move events remain, a new one evicts the oldest and a move is dropped.
// The caller holds the buffer's lock.
void push_cursor_event(CursorEventBuffer& buffer, CursorEvent event);

// One snapshot of the pointer: position in physical pixels (0, 0 when it
// cannot be read) and the buttons left, right, middle, X1, X2.
struct PointerState {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::array<bool, 5> buttons{};
    std::string cursor_type = "cursor";
};

PointerState poll_pointer_state(const platform::desktop::Desktop& desktop);
bool escape_pressed(const platform::desktop::Desktop& desktop);
// A Control key held and neither Windows key.
bool control_held(const platform::desktop::Desktop& desktop);
bool primary_button_pressed(const platform::desktop::Desktop& desktop);

// The `cursor_position` command: {"x", "y"} as integers, or null when the
// position cannot be read.
core::json::Value cursor_position(const platform::desktop::Desktop& desktop);

// What one pass of the tracker compares against: the last position, button,
// annotation and key states. `sample` pushes the changes in the order move,
// buttons, annotation, keys.
class CursorSampler {
public:
    explicit CursorSampler(const platform::desktop::Desktop& desktop) : desktop_(desktop) {}

    template <class Push>
    void sample(double time_ms, Push&& push);

private:
    const platform::desktop::Desktop& desktop_;
    bool has_last_position_ = false;
    std::int32_t last_x_ = 0;
    std::int32_t last_y_ = 0;
    std::array<bool, 5> buttons_{};
    std::array<bool, 5> button_down_sent_{};
    bool annotation_ = false;
    std::array<bool, 128> keys_{};
    std::array<bool, 128> key_down_sent_{};
};

// The table of key slots the track reports, from the held virtual keys:
// 55 a Windows key, 56 a Shift key, 58 an Alt key, 59 a Control key (left and
// right variants only).
std::array<bool, 128> tracked_key_slots(const std::array<bool, 256>& held);

struct SharedCursorBuffer {
    std::mutex mutex;
    CursorEventBuffer buffer = new_cursor_event_buffer();
};

class CursorTracker {
public:
    CursorTracker(CursorTracker&&) noexcept = default;
    CursorTracker& operator=(CursorTracker&&) noexcept;
    // Dropped without a stop (a failed start): the thread is stopped and joined.
    ~CursorTracker();

    CoordSpace coord_space() const { return coord_space_; }

private:
    friend core::Result<CursorTracker> start_cursor_tracker(std::shared_ptr<recording::RecordingClock>,
                                                            const platform::desktop::Desktop&, const core::Clock&);
    friend CursorTrack stop_cursor_tracker(CursorTracker tracker);
    CursorTracker() = default;
    void stop_and_join(const char* panic_text);

    std::shared_ptr<SharedCursorBuffer> buffer_;
    std::shared_ptr<std::pair<std::mutex, std::vector<CaptureTimelineEntry>>> timeline_;
    std::shared_ptr<std::pair<std::mutex, std::vector<ClickElement>>> clicks_;
    core::CancelToken stop_;
    std::optional<core::Task<void>> thread_;
    CoordSpace coord_space_ = CoordSpace::PhysicalWindows;
};

// Starts the tracker thread. `clock` is the recording's clock (none: time is
// counted on `time` from now, without pauses); `time` is what the thread
// sleeps on (tests pass a manual clock). Fails with "spawn cursor-track
// thread" when the system refuses the thread.
core::Result<CursorTracker> start_cursor_tracker(std::shared_ptr<recording::RecordingClock> clock,
                                                 const platform::desktop::Desktop& desktop,
                                                 const core::Clock& time = core::Clock::system());

// Stops and joins the thread and returns the events, oldest first, with
// sample_hz 60 and the tracker's coordinate space.
CursorTrack stop_cursor_tracker(CursorTracker tracker);

// ---------------------------------------------------------------------------

template <class Push>
void CursorSampler::sample(double time_ms, Push&& push) {
    const PointerState pointer = poll_pointer_state(desktop_);
    if (!has_last_position_ || last_x_ != pointer.x || last_y_ != pointer.y) {
        push(CursorEvent::move(time_ms, pointer.x, pointer.y, pointer.cursor_type));
        has_last_position_ = true;
        last_x_ = pointer.x;
        last_y_ = pointer.y;
    }
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        if (pointer.buttons[i] == buttons_[i]) continue;
        buttons_[i] = pointer.buttons[i];
        const auto button = static_cast<std::uint8_t>(i + 1);
        if (buttons_[i]) {
            push(CursorEvent::down(time_ms, button, pointer.x, pointer.y, pointer.cursor_type));
            button_down_sent_[i] = true;
        } else if (button_down_sent_[i]) {
            button_down_sent_[i] = false;
            push(CursorEvent::up(time_ms, button, pointer.x, pointer.y, pointer.cursor_type));
        }
    }
    const bool annotation = desktop_.annotation_mode_active();
    if (annotation != annotation_) {
        push(CursorEvent::annotation(time_ms, annotation));
        annotation_ = annotation;
    }
    const std::array<bool, 128> keys = tracked_key_slots(desktop_.key_states());
    for (std::size_t slot = 0; slot < keys.size(); ++slot) {
        if (keys[slot] == keys_[slot]) continue;
        keys_[slot] = keys[slot];
        const auto code = static_cast<std::uint16_t>(slot);
        if (keys[slot]) {
            push(CursorEvent::key_down(time_ms, code));
            key_down_sent_[slot] = true;
        } else if (key_down_sent_[slot]) {
            key_down_sent_[slot] = false;
            push(CursorEvent::key_up(time_ms, code));
        }
    }
}

}  // namespace zolmi::projects
