/*
 * Drives pointer and key sampling with scripted input and manual time, from single passes up to
 * the tracker thread. The sampler compares the desktop with what it saw before and emits events
 * for the differences, so input shows up at the first pass at or after its time, on a 16 ms grid.
 * The buffer tests push events directly to reach the size limit. The thread tests move a stepped
 * clock forward and let it settle before touching shared state, so that a pass cannot race with a
 * pause or a stop.
 */
#include "projects/cursor_tracker.hpp"

#include <gtest/gtest.h>

#include "platform/desktop/input_timeline.hpp"
#include "projects/stepped_clock.hpp"
#include "support/manual_clock.hpp"

namespace zolmi::projects {
namespace {

using namespace std::chrono_literals;
namespace desk = platform::desktop;
using desk::InputTimeline;

// Holds one sampler with its own clock and scripted desktop. The desktop is declared before the
// sampler because the sampler is built from it. The script follows the clock, while now_ms is the
// time stamp given to the events; pass moves both by 16 ms so that they stay equal.
struct SamplerFixture {
    test::ManualClock clock;
    desk::Desktop desktop;
    CursorSampler sampler{desktop};
    std::vector<CursorEvent> events;
    double now_ms = 0;

    explicit SamplerFixture(const InputTimeline& timeline) { desktop.script_input(timeline.steps(), clock); }

    // One pass at the current instant, then 16 ms on.
    void pass() {
        sampler.sample(now_ms, [&](CursorEvent e) { events.push_back(std::move(e)); });
        clock.advance(16ms);
        now_ms += 16;
    }
    void passes(int n) {
        for (int i = 0; i < n; ++i) pass();
    }
    std::vector<CursorEventKind> kinds() const {
        std::vector<CursorEventKind> out;
        for (const auto& e : events) out.push_back(e.kind);
        return out;
    }
};

using K = CursorEventKind;

TEST(CursorSampler, PointerAtRestGivesOneMove) {
    SamplerFixture f(InputTimeline().move(0ms, {300, 200}));
    // Fifty passes cover 800 ms, yet an unchanged position is reported once, at the first of them.
    f.passes(50);
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0], CursorEvent::move(0, 300, 200, "cursor"));
}

TEST(CursorSampler, ButtonHeldAtStartGoesDownAtFirstSampleAndUpOnRelease) {
    // Passes fall at 0, 16, 32 and 48 ms, so the release at 40 ms is seen, and stamped, at 48. The
    // button already down at the first pass counts as a press there.
    SamplerFixture f(InputTimeline().move(0ms, {5, 6}).press(0ms, desk::kVkRightButton).release(40ms, desk::kVkRightButton));
    f.passes(5);
    ASSERT_EQ(f.kinds(), (std::vector{K::Move, K::Down, K::Up}));
    EXPECT_EQ(f.events[1], CursorEvent::down(0, 2, 5, 6, "cursor"));
    EXPECT_EQ(f.events[2], CursorEvent::up(48, 2, 5, 6, "cursor"));
}

TEST(CursorSampler, AnnotationOnAtStartIsReportedAtFirstSample) {
    SamplerFixture f(InputTimeline().move(0ms, {1, 1}).annotation(0ms, true).annotation(20ms, false));
    f.passes(3);
    ASSERT_EQ(f.kinds(), (std::vector{K::Move, K::Annotation, K::Annotation}));
    EXPECT_TRUE(f.events[1].active);
    EXPECT_FALSE(f.events[2].active);
    EXPECT_EQ(f.events[2].time_ms, 32.0);
}

TEST(CursorSampler, ModifiersInOneTickComeInKeyCodeOrderAndOtherKeysAreIgnored) {
    // Twenty passes reach 304 ms. Holds of 20 ms are longer than the 16 ms step, so a pass falls
    // inside them: the one from 200 to 220 is seen down at 208 and up at 224. Caps Lock, Escape
    // and the letter are held at the same time as each other and must leave no trace in the list.
    SamplerFixture f(InputTimeline()
                         .move(0ms, {0, 0})
                         .chord(16ms, {desk::kVkLeftControl, desk::kVkRightShift}, 32ms)
                         .hold(100ms, desk::kVkCapsLock, 50ms)
                         .hold(100ms, desk::kVkEscape, 50ms)
                         .hold(100ms, 'A', 50ms)
                         .hold(200ms, desk::kVkRightWin, 20ms)
                         .hold(250ms, desk::kVkLeftMenu, 20ms));
    f.passes(20);
    std::vector<std::pair<K, std::uint16_t>> keys;
    for (const auto& e : f.events) {
        if (e.kind == K::KeyDown || e.kind == K::KeyUp) keys.emplace_back(e.kind, e.key_code);
    }
    EXPECT_EQ(keys, (std::vector<std::pair<K, std::uint16_t>>{{K::KeyDown, 56},
                                                               {K::KeyDown, 59},
                                                               {K::KeyUp, 56},
                                                               {K::KeyUp, 59},
                                                               {K::KeyDown, 55},
                                                               {K::KeyUp, 55},
                                                               {K::KeyDown, 58},
                                                               {K::KeyUp, 58}}));
}

TEST(CursorSampler, OnePassOrdersMoveButtonsAnnotationKeys) {
    // The middle button is scripted before the left one, but the events come by button number, 1
    // before 3. Everything due at 16 ms falls in the second pass; the first move belongs to the
    // pass at 0 ms.
    SamplerFixture f(InputTimeline()
                         .move(0ms, {0, 0})
                         .move(16ms, {9, 9})
                         .press(16ms, desk::kVkMiddleButton)
                         .press(16ms, desk::kVkLeftButton)
                         .annotation(16ms, true)
                         .press(16ms, desk::kVkLeftShift));
    f.passes(2);
    EXPECT_EQ(f.kinds(), (std::vector{K::Move, K::Move, K::Down, K::Down, K::Annotation, K::KeyDown}));
    EXPECT_EQ(f.events[2].button, 1);
    EXPECT_EQ(f.events[3].button, 3);
}

TEST(InputQueries, EscapeControlAndPrimaryButton) {
    test::ManualClock clock;
    desk::Desktop desktop;
    desktop.script_input(InputTimeline()
                             .press(0ms, desk::kVkEscape)
                             .press(0ms, desk::kVkRightControl)
                             .press(0ms, desk::kVkLeftButton)
                             .press(10ms, desk::kVkLeftWin)
                             .steps(),
                         clock);
    EXPECT_TRUE(escape_pressed(desktop));
    EXPECT_TRUE(control_held(desktop));
    EXPECT_TRUE(primary_button_pressed(desktop));
    clock.advance(10ms);
    EXPECT_FALSE(control_held(desktop));  // with a Windows key it is a shortcut, not Control

    // A negative position, as on a screen left of the main one, must come through unchanged.
    desktop.set_cursor_position({-20, 7});
    EXPECT_EQ(cursor_position(desktop), (core::json::Value{{"x", -20}, {"y", 7}}));
    // The two queries report a failed read differently: cursor_position gives null, which a caller
    // can tell apart from a real position, while poll_pointer_state falls back to zero.
    desktop.fail_cursor_position(true);
    EXPECT_TRUE(cursor_position(desktop).is_null());
    EXPECT_EQ(poll_pointer_state(desktop).x, 0);  // a failed read is 0, 0
}

// ---- the bounded buffer ----------------------------------------------------

TEST(CursorEventBuffer, FullBufferCompactsMovesAndDoublesTheStride) {
    CursorEventBuffer buffer = new_cursor_event_buffer();
    // A click first, then moves up to the budget.
    push_cursor_event(buffer, CursorEvent::down(0, 1, 0, 0));
    // One click and 49,999 moves fill the buffer to its limit exactly. Reaching the limit does not
    // compact; the next push does.
    for (std::size_t i = 1; i < kMaxCursorEvents; ++i) {
        push_cursor_event(buffer, CursorEvent::move(double(i), int(i), 0));
    }
    ASSERT_EQ(buffer.events.size(), kMaxCursorEvents);
    EXPECT_EQ(buffer.buffered_moves, kMaxCursorEvents - 1);

    push_cursor_event(buffer, CursorEvent::up(1e6, 1, 0, 0));
    EXPECT_EQ(buffer.compactions, 1u);
    EXPECT_EQ(buffer.move_stride, 2u);
    // 49,999 moves: the 1st, 3rd, ... are gone, the 2nd, 4th, ... stay.
    EXPECT_EQ(buffer.buffered_moves, 24'999u);
    // The click, the surviving moves and the new release: 25,001 events. Compaction thins out
    // moves alone, so presses and releases keep their place.
    EXPECT_EQ(buffer.events.size(), 1 + 24'999 + 1u);
    EXPECT_EQ(buffer.events[0].kind, K::Down);
    EXPECT_EQ(buffer.events[1].x, 2);
    EXPECT_EQ(buffer.events[2].x, 4);
    EXPECT_EQ(buffer.events.back().kind, K::Up);

    // From now on only every second move offered is stored.
    const std::size_t before = buffer.events.size();
    push_cursor_event(buffer, CursorEvent::move(2e6, 1, 1));  // offered #50,000: stored
    push_cursor_event(buffer, CursorEvent::move(2e6, 2, 2));  // offered #50,001: dropped
    push_cursor_event(buffer, CursorEvent::move(2e6, 3, 3));  // offered #50,002: stored
    EXPECT_EQ(buffer.events.size(), before + 2);
    EXPECT_EQ(buffer.events.back().x, 3);
}

TEST(CursorEventBuffer, BufferOfClicksEvictsTheOldestAndDropsMoves) {
    CursorEventBuffer buffer = new_cursor_event_buffer();
    // With no moves in the buffer there is nothing to thin out, so compaction cannot make room.
    for (std::size_t i = 0; i < kMaxCursorEvents; ++i) {
        push_cursor_event(buffer, i % 2 ? CursorEvent::key_up(double(i), 56) : CursorEvent::key_down(double(i), 56));
    }
    push_cursor_event(buffer, CursorEvent::down(1e6, 1, 0, 0));
    EXPECT_EQ(buffer.events.size(), kMaxCursorEvents);
    // The event at time 0 made way for the new press, so the one at 1 ms is now the oldest.
    EXPECT_EQ(buffer.events.front().time_ms, 1.0);
    EXPECT_EQ(buffer.events.back().kind, K::Down);
    EXPECT_EQ(buffer.compactions, 0u);

    // A move is worth less than a key or click: it is dropped instead of pushing one out, and the
    // stride does not change.
    push_cursor_event(buffer, CursorEvent::move(2e6, 1, 1));
    EXPECT_EQ(buffer.events.size(), kMaxCursorEvents);
    EXPECT_EQ(buffer.events.back().kind, K::Down);
    EXPECT_EQ(buffer.move_stride, 1u);
}

// ---- the tracker thread ------------------------------------------------------

TEST(CursorTracker, TimeStampsSkipPausedSpans) {
    test::SteppedClock clock;
    desk::Desktop desktop;
    desktop.script_input(InputTimeline()
                             .move(0ms, {10, 10})
                             .move(480ms, {20, 20})
                             .press(640ms, desk::kVkLeftButton)  // during the pause
                             .move(11'496ms, {30, 30})           // 1 s after the resume
                             .release(11'700ms, desk::kVkLeftButton)
                             .steps(),
                         clock.time());
    auto recording_clock = std::make_shared<recording::RecordingClock>(clock.time());
    auto tracker = start_cursor_tracker(recording_clock, desktop, clock);
    ASSERT_TRUE(tracker);
    // The pass at 496 ms runs on the tracker's thread. Without the settle, the pause could land
    // before or after it and the recorded times would vary.
    clock.run_passes(31);  // 0 .. 480 ms sampled, now 496 ms
    clock.settle();        // the pass at 496 ms is done
    recording_clock->pause_recording_clock();
    // 625 steps of 16 ms are 10,000 ms, which take the clock from 496 to 10,496 ms.
    clock.run_passes(625);  // 10 s of naps
    clock.settle();
    recording_clock->resume_recording_clock(true);  // at 10,496 ms
    // Eighty passes reach 11,776 ms, far enough for the release at 11,700 to be seen at 11,712.
    clock.run_passes(80);
    clock.settle();
    CursorTrack track = stop_cursor_tracker(std::move(*tracker));

    EXPECT_EQ(track.sample_hz, 60u);
    EXPECT_EQ(track.coord_space, CoordSpace::PhysicalWindows);
    EXPECT_FALSE(track.capture);
    ASSERT_EQ(track.events.size(), 5u);
    EXPECT_EQ(track.events[0], CursorEvent::move(0, 10, 10));
    EXPECT_EQ(track.events[1], CursorEvent::move(480, 20, 20));
    // The press came during the pause: the first pass after it reports it at
    // the resumed time.
    EXPECT_EQ(track.events[2], CursorEvent::down(512, 1, 20, 20));
    EXPECT_EQ(track.events[3].kind, K::Move);
    EXPECT_EQ(track.events[4].kind, K::Up);
    const double last_before_pause = track.events[1].time_ms;
    // The move at 11,496 ms is seen at 11,504, which is 1504 in recording time and 1024 after the
    // move at 480. The 32 ms allowed are two passes.
    EXPECT_NEAR(track.events[3].time_ms - last_before_pause, 1000.0, 32.0);
    for (std::size_t i = 1; i < track.events.size(); ++i) {
        EXPECT_LE(track.events[i - 1].time_ms, track.events[i].time_ms);
    }
}

TEST(CursorTracker, WithoutAClockCountsFromTheStartAndDropWithoutStopJoins) {
    test::SteppedClock clock;
    desk::Desktop desktop;
    desktop.script_input(InputTimeline().move(0ms, {1, 2}).move(32ms, {3, 4}).steps(), clock.time());
    {
        // With no recording clock the time stamps start from the tracker's own start, so the move
        // scripted at 32 ms is stamped 32.
        auto tracker = start_cursor_tracker(nullptr, desktop, clock);
        ASSERT_TRUE(tracker);
        clock.run_passes(3);
        clock.settle();
        CursorTrack track = stop_cursor_tracker(std::move(*tracker));
        ASSERT_EQ(track.events.size(), 2u);
        EXPECT_EQ(track.events[1], CursorEvent::move(32, 3, 4));
    }
    {
        auto dropped = start_cursor_tracker(nullptr, desktop, clock);
        ASSERT_TRUE(dropped);
        clock.run_passes(1);
    }  // the destructor stops and joins the thread, or this test would hang
}

}  // namespace
}  // namespace zolmi::projects
