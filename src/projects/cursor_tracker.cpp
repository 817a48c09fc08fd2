/*
 * Samples input on a thread of its own and collects the changes as a bounded list of cursor
 * events. start_cursor_tracker fixes the zero of time and spawns the thread, whose loop asks a
 * CursorSampler for changes and stores them through push_cursor_event under the buffer's lock.
 * When the buffer is full, older moves are thinned out before clicks, scrolls or keys are lost.
 * stop_cursor_tracker cancels and joins the thread first and only then takes the lists, so nothing
 * is appended after the handover.
 */
#include "projects/cursor_tracker.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/timer.hpp"
#include "platform/desktop/input_timeline.hpp"

namespace zolmi::projects {

namespace desk = platform::desktop;

namespace {

constexpr std::string_view kTrackLog = "zolmi_desktop_lib::cursor_track";

// Compares against max - b, which cannot wrap, so a + b is computed only when it fits.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Doubling the stride must not wrap to 0, because push_cursor_event divides by it. Past the range
// it sticks at the maximum instead.
std::uint64_t saturating_double(std::uint64_t v) { return saturating_add(v, v); }

// Every other move dropped, starting with the oldest; other events all stay.
void compact(CursorEventBuffer& buffer) {
    const std::size_t before = buffer.events.size();
    std::deque<CursorEvent> kept;
    // Starting with a drop means a single buffered move is enough to free a slot: moves 1 to 5
    // leave 2 and 4, and a lone move leaves none.
    bool drop = true;
    std::uint64_t moves = 0;
    for (CursorEvent& event : buffer.events) {
        if (event.kind == CursorEventKind::Move) {
            const bool dropped = drop;
            drop = !drop;
            if (dropped) continue;
            ++moves;
        }
        kept.push_back(std::move(event));
    }
    buffer.events = std::move(kept);
    buffer.buffered_moves = moves;
    // New moves are thinned to match the ones just kept: after the first compaction only every
    // second offered move is stored, then every fourth.
    buffer.move_stride = saturating_double(buffer.move_stride);
    buffer.compactions = saturating_add(buffer.compactions, 1);
    // True for compactions 1, 2, 4, 8 and so on, so a very long recording logs ever more rarely.
    if (std::has_single_bit(buffer.compactions)) {
        core::log::warn(kTrackLog, "cursor telemetry compacted to stay within its memory budget",
                        {{"before", before},
                         {"after", buffer.events.size()},
                         {"compactions", buffer.compactions},
                         {"move_stride", buffer.move_stride},
                         {"max_events", kMaxCursorEvents}});
    }
}

}  // namespace

CursorEventBuffer new_cursor_event_buffer() { return CursorEventBuffer{}; }

void push_cursor_event(CursorEventBuffer& buffer, CursorEvent event) {
    const bool is_move = event.kind == CursorEventKind::Move;
    if (is_move) {
        // Counted before the stride test, so skipped moves count too: with a stride of 4, offered
        // moves 4, 8 and 12 get through.
        buffer.moves_offered = saturating_add(buffer.moves_offered, 1);
        if (buffer.moves_offered % buffer.move_stride != 0) return;
    }
    if (buffer.events.size() >= kMaxCursorEvents) {
        if (buffer.buffered_moves > 0) compact(buffer);
        // Compaction removes at least one move, so a buffer that is still full here holds no moves
        // at all.
        if (buffer.events.size() >= kMaxCursorEvents) {
            if (is_move) return;
            if (buffer.events.front().kind == CursorEventKind::Move && buffer.buffered_moves > 0) {
                --buffer.buffered_moves;
            }
            buffer.events.pop_front();
        }
    }
    buffer.events.push_back(std::move(event));
    if (is_move) buffer.buffered_moves = saturating_add(buffer.buffered_moves, 1);
}

PointerState poll_pointer_state(const desk::Desktop& desktop) {
    PointerState state;
    if (auto position = desktop.cursor_position()) {
        state.x = position->x;
        state.y = position->y;
    }
    const std::array<bool, 256> keys = desktop.key_states();
    // The order fixes the button numbers in the track, since the sampler reports index + 1: left
    // is 1, X2 is 5.
    state.buttons = {keys[desk::kVkLeftButton], keys[desk::kVkRightButton], keys[desk::kVkMiddleButton],
                     keys[desk::kVkXButton1], keys[desk::kVkXButton2]};
    return state;
}

bool escape_pressed(const desk::Desktop& desktop) { return desktop.is_key_down(desk::kVkEscape); }

bool control_held(const desk::Desktop& desktop) {
    // One snapshot serves all four keys, so they are judged from the same reading.
    const std::array<bool, 256> keys = desktop.key_states();
    const bool control = keys[desk::kVkLeftControl] || keys[desk::kVkRightControl];
    const bool windows = keys[desk::kVkLeftWin] || keys[desk::kVkRightWin];
    return control && !windows;
}

bool primary_button_pressed(const desk::Desktop& desktop) { return desktop.is_key_down(desk::kVkLeftButton); }

core::json::Value cursor_position(const desk::Desktop& desktop) {
    auto position = desktop.cursor_position();
    // Null keeps a failed read apart from a pointer really at 0, 0, which poll_pointer_state does
    // not do.
    if (!position) return nullptr;
    core::json::Value out = core::json::Value::object();
    out["x"] = position->x;
    out["y"] = position->y;
    return out;
}

// Left and right variants share a slot, so pressing the second Shift while the first is held
// changes nothing, and the slot clears only when both are up. The other slots stay false and so
// never yield events.
std::array<bool, 128> tracked_key_slots(const std::array<bool, 256>& held) {
    std::array<bool, 128> slots{};
    slots[kKeyCommand] = held[desk::kVkLeftWin] || held[desk::kVkRightWin];
    slots[kKeyShift] = held[desk::kVkLeftShift] || held[desk::kVkRightShift];
    slots[kKeyOption] = held[desk::kVkLeftMenu] || held[desk::kVkRightMenu];
    slots[kKeyControl] = held[desk::kVkLeftControl] || held[desk::kVkRightControl];
    return slots;
}

namespace {

// Shares ownership of the buffer and the clock, but holds the desktop and the time source as plain
// pointers: both must outlive the thread, that is, until stop_and_join returns.
struct TrackerThread {
    std::shared_ptr<SharedCursorBuffer> buffer;
    core::CancelToken stop;
    core::Instant started;
    std::shared_ptr<recording::RecordingClock> clock;
    const desk::Desktop* desktop;
    const core::Clock* time;

    void run() {
        // Lives for the whole loop because it remembers the previous pass; a new one would report
        // the position again as a move.
        CursorSampler sampler(*desktop);
        auto push = [this](CursorEvent event) {
            std::lock_guard lock(buffer->mutex);
            push_cursor_event(buffer->buffer, std::move(event));
        };
        while (!stop.is_cancelled()) {
            double time_ms = 0;
            if (clock) {
                // A paused recording samples nothing; the first pass after the
                // pause reports what changed meanwhile at the resumed time.
                while (clock->paused()) {
                    // The wait also watches the stop token, so a recording stopped while paused
                    // does not hang the join.
                    if (!core::sleep_for(kCursorSampleInterval, stop, *time)) return;  // stopped
                }
                time_ms = static_cast<double>(clock->active_elapsed_us(started)) / 1000.0;
            } else {
                const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(time->now() - started);
                time_ms = static_cast<double>(elapsed.count()) / 1e6;
            }
            sampler.sample(time_ms, push);
            if (!core::sleep_for(kCursorSampleInterval, stop, *time)) return;  // stopped
        }
    }
};

}  // namespace

core::Result<CursorTracker> start_cursor_tracker(std::shared_ptr<recording::RecordingClock> clock,
                                                 const desk::Desktop& desktop, const core::Clock& time) {
    CursorTracker tracker;
    tracker.buffer_ = std::make_shared<SharedCursorBuffer>();
    tracker.timeline_ = std::make_shared<std::pair<std::mutex, std::vector<CaptureTimelineEntry>>>();
    tracker.clicks_ = std::make_shared<std::pair<std::mutex, std::vector<ClickElement>>>();
    tracker.coord_space_ = CoordSpace::PhysicalWindows;
    // Read before `clock` is moved into the body below, and before the spawn, so the thread's
    // start-up delay counts as elapsed time.
    const core::Instant started = clock ? clock->now() : time.now();
    TrackerThread body{tracker.buffer_, tracker.stop_, started, std::move(clock), &desktop, &time};
    auto spawned = core::spawn_thread({.name = "zolmi-cursor-track"}, [body]() mutable { body.run(); });
    // The tracker has no thread yet, so its destructor finds nothing to join.
    if (!spawned) return core::fail(std::move(spawned.error()).context("spawn cursor-track thread"));
    tracker.thread_ = std::move(*spawned);
    return tracker;
}

void CursorTracker::stop_and_join(const char* panic_text) {
    // A moved-from handle holds no thread (and no stop flag) any more.
    if (!thread_ || !thread_->valid()) {
        thread_.reset();
        return;
    }
    // Must come before the join, which would otherwise wait on a loop that has no other way to
    // end.
    stop_.cancel();
    core::Task<void> thread = std::move(*thread_);
    // Emptied before joining so that a second call returns early: stop_cursor_tracker calls this,
    // and the destructor of its parameter calls it again.
    thread_.reset();
    auto joined = thread.join();
    if (!joined) std::fprintf(stderr, "%s\n", panic_text);
}

CursorTracker& CursorTracker::operator=(CursorTracker&& other) noexcept {
    if (this != &other) {
        // The old thread has to end while stop_ is still its own token; once overwritten, nothing
        // here could cancel it.
        stop_and_join("zolmi cursor tracker thread panicked while dropping");
        buffer_ = std::move(other.buffer_);
        timeline_ = std::move(other.timeline_);
        clicks_ = std::move(other.clicks_);
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
        // Moving from an optional leaves it engaged, so it is cleared by hand.
        other.thread_.reset();
        coord_space_ = other.coord_space_;
    }
    return *this;
}

CursorTracker::~CursorTracker() { stop_and_join("zolmi cursor tracker thread panicked while dropping"); }

CursorTrack stop_cursor_tracker(CursorTracker tracker) {
    tracker.stop_and_join("zolmi cursor tracker thread panicked");
    CursorTrack track;
    if (tracker.buffer_) {
        CursorEventBuffer old;
        {
            std::lock_guard lock(tracker.buffer_->mutex);
            // Only the swap happens under the lock; the events are moved into the track's vector
            // after it is released.
            old = std::exchange(tracker.buffer_->buffer, new_cursor_event_buffer());
        }
        track.events.assign(std::make_move_iterator(old.events.begin()), std::make_move_iterator(old.events.end()));
    }
    if (tracker.timeline_) {
        std::lock_guard lock(tracker.timeline_->first);
        track.capture_timeline = std::exchange(tracker.timeline_->second, {});
    }
    if (tracker.clicks_) {
        std::lock_guard lock(tracker.clicks_->first);
        track.click_elements = std::exchange(tracker.clicks_->second, {});
    }
    track.sample_hz = 60;
    track.coord_space = tracker.coord_space_;
    return track;
}

}  // namespace zolmi::projects
