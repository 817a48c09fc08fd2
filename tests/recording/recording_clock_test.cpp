/*
 * Checks the clock that turns passing time into recorded time by leaving pauses out. The fixture's
 * tests move a manual clock by hand, pause and resume between the steps, and then read elapsed
 * time, pause totals or the list of pause spans. The last test works differently: two threads keep
 * reading elapsed time while the main thread pauses and resumes, to show that a half-finished
 * pause or resume is never visible in a reading.
 */
#include "recording/recording_clock.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"

namespace zolmi::recording {
namespace {

using namespace std::chrono_literals;

// Time the test moves by hand: `time.now += 5s` advances the manual clock.
class ManualTime {
public:
    // Acts like an instant that can be added to: adding advances the shared manual clock, and
    // converting reads that clock afresh, so no copy can go stale.
    class Now {
    public:
        explicit Now(zolmi::test::ManualClock& clock) : clock_(clock) {}
        Now& operator+=(std::chrono::nanoseconds step) {
            clock_.advance(step);
            return *this;
        }
        operator Instant() const { return clock_.now(); }

    private:
        zolmi::test::ManualClock& clock_;
    };

    // Must stay the first member, as the two below are initialized from it. `origin` keeps the
    // starting instant while `now` follows the clock.
    zolmi::test::ManualClock clock;
    Instant origin = clock.now();
    Now now{clock};
};

class RecordingClockTest : public testing::Test {
protected:
    // Declared before `clock`, whose initializer uses it.
    ManualTime time;
    RecordingClock clock{time.clock};
};

TEST_F(RecordingClockTest, ClosedPauseIsRemovedFromElapsedTime) {
    time.now += 5s;
    clock.pause_recording_clock();
    time.now += 3s;
    clock.resume_recording_clock(true);
    time.now += 2s;
    // 10 s have passed since the origin and 3 s of them were paused, which leaves 7 s.
    EXPECT_EQ(clock.active_elapsed_us(time.origin), 7'000'000u);
    EXPECT_EQ(clock.paused_total_a_us(), 3'000'000u);
    EXPECT_EQ(clock.paused_total_b_us(), 3'000'000u);
    EXPECT_FALSE(clock.paused());
}

TEST_F(RecordingClockTest, OpenPauseHoldsElapsedTimeStill) {
    time.now += 10s;
    clock.pause_recording_clock();
    time.now += 2s;
    EXPECT_EQ(clock.active_elapsed_us(time.origin), 10'000'000u);
    EXPECT_TRUE(clock.paused());
    time.now += 5s;
    EXPECT_EQ(clock.active_elapsed_us(time.origin), 10'000'000u);
    clock.resume_recording_clock(true);
    time.now += 1s;
    EXPECT_EQ(clock.active_elapsed_us(time.origin), 11'000'000u);
}

TEST_F(RecordingClockTest, RepeatedPauseAndResumeCountOnce) {
    time.now += 1s;
    clock.pause_recording_clock();
    time.now += 1s;
    clock.pause_recording_clock();  // changes nothing but the flag
    ASSERT_EQ(clock.pause_spans().size(), 1u);
    time.now += 1s;
    clock.resume_recording_clock(true);
    time.now += 1s;
    clock.resume_recording_clock(true);  // nothing open: adds nothing
    EXPECT_EQ(clock.paused_total_a_us(), 2'000'000u);
    ASSERT_EQ(clock.pause_spans().size(), 1u);
    // The span runs from 1 s to 3 s: the second pause, at 2 s, neither restarted it nor opened
    // another.
    EXPECT_EQ(clock.pause_spans()[0].end, time.origin + 3s);
    EXPECT_EQ(clock.active_elapsed_us(time.origin), 2'000'000u);
}

// Pause spans are half-open, here [5 s, 9 s), so a frame captured at the very instant of the
// resume belongs to the recording.
TEST_F(RecordingClockTest, SpanStartIsPausedAndSpanEndIsNot) {
    EXPECT_FALSE(clock.is_paused_at(Instant(time.now)));
    time.now += 5s;
    clock.pause_recording_clock();
    time.now += 4s;
    clock.resume_recording_clock(true);
    EXPECT_TRUE(clock.is_paused_at(time.origin + 5s));
    EXPECT_TRUE(clock.is_paused_at(time.origin + 8999ms));
    EXPECT_FALSE(clock.is_paused_at(time.origin + 9s));
    EXPECT_FALSE(clock.is_paused_at(time.origin + 4999ms));
}

TEST_F(RecordingClockTest, FramesAreStampedWithoutThePauses) {
    time.now += 5s;
    clock.pause_recording_clock();
    time.now += 4s;
    clock.resume_recording_clock(true);
    // Captured 1 s after the 4 s pause that began 5 s after the origin.
    EXPECT_EQ(clock.active_time_between(time.origin, time.origin + 10s), 6s);
    // 7 s lies inside the pause [5 s, 9 s), so recorded time stands at the 5 s reached before it.
    EXPECT_EQ(clock.active_time_between(time.origin, time.origin + 7s), 5s);
    // Starting inside the pause, only the second from 9 s to 10 s counts.
    EXPECT_EQ(clock.active_time_between(time.origin + 6s, time.origin + 10s), 1s);
    // An end before the start gives zero, not a negative duration.
    EXPECT_EQ(clock.active_time_between(time.origin + 10s, time.origin + 6s), 0s);
    EXPECT_EQ(clock.paused_time_until(time.origin + 2s), 0s);
    EXPECT_EQ(clock.paused_time_until(time.origin + 7s), 2s);
}

TEST_F(RecordingClockTest, AStopWhilePausedLeavesTheLastSpanOpen) {
    time.now += 2s;
    clock.pause_recording_clock();
    time.now += 3s;
    clock.resume_recording_clock(false);  // the stop's way
    EXPECT_EQ(clock.paused_total_a_us(), 3'000'000u);
    // The total already holds the 3 s, yet the span has no end, so every later instant still
    // counts as paused and no late frame is taken in.
    EXPECT_EQ(clock.pause_spans().back().end, std::nullopt);
    EXPECT_TRUE(clock.is_paused_at(time.origin + 60s));
    EXPECT_EQ(clock.paused_time_until(time.origin + 10s), 8s);
}

TEST_F(RecordingClockTest, SeveralPausesAddUp) {
    for (int i = 0; i < 3; ++i) {
        time.now += 2s;
        clock.pause_recording_clock();
        time.now += 1s;
        clock.resume_recording_clock(true);
    }
    // Pauses at [2,3), [5,6), [8,9).
    EXPECT_EQ(clock.active_elapsed_us(time.origin), 6'000'000u);
    // 5.5 s less the whole first pause (1 s) and half of the second (0.5 s).
    EXPECT_EQ(clock.active_time_between(time.origin, time.origin + 5500ms), 4s);
    // 6 s less the second half of the first pause, all of the second and the first half of the
    // third: 6 - 0.5 - 1 - 0.5 = 4.
    EXPECT_EQ(clock.active_time_between(time.origin + 2500ms, time.origin + 8500ms), 4s);
}

// Time moves only while the clock is paused, so every reading, taken at any
// moment of a pause or a resume, must be the same recorded time.
TEST(RecordingClockConcurrency, ReadingsDuringPauseAndResumeNeverCountThePause) {
    const Instant origin{};
    std::atomic<std::int64_t> now_ns{10'000'000'000};
    RecordingClock clock([&] { return origin + std::chrono::nanoseconds(now_ns.load()); });
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> readings{0};
    std::atomic<std::uint64_t> wrong{0};
    std::atomic<std::uint64_t> first_wrong{0};

    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const std::uint64_t value = clock.active_elapsed_us(origin);
                readings.fetch_add(1);
                if (value != 10'000'000u) {
                    std::uint64_t none = 0;
                    // Succeeds only while the stored value is still 0, so the first wrong reading
                    // is kept for the failure message.
                    first_wrong.compare_exchange_strong(none, value);
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < 200'000; ++i) {
        clock.pause_recording_clock();
        // Advanced strictly between pause and resume, so recorded time stays at 10 s. 200,000
        // rounds of 1 ms make the 200 s of paused time checked at the end.
        now_ns.fetch_add(1'000'000);
        clock.resume_recording_clock(true);
    }
    // The readers loop until this is set, so it has to come before the joins.
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0u) << "of " << readings.load() << " readings; first wrong: " << first_wrong.load();
    EXPECT_EQ(clock.paused_total_a_us(), 200'000'000u);
}

}  // namespace
}  // namespace zolmi::recording
