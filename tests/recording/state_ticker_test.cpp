/*
 * Drives the microphone-silence detector and the level smoothing directly with made-up ticks, then
 * runs the real ticker on its own thread against a fake host and a hand-moved clock. The fixture
 * shares the chunk counters, the recording clock and the silence state with the ticker, so a test
 * sets them, advances 250 ms and waits for the next event before reading results. Phase changes go
 * through the controller's locked state, and the tests end the ticker by leaving the recording and
 * paused phases. The ticker reads fixture members by pointer, so it has to be joined before the
 * fixture goes away.
 */
#include "recording/state_ticker.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/cancel.hpp"

#include "fake_recorder_host.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "wait_until.hpp"

namespace zolmi::recording {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeRecorderHost;

constexpr const char* kQuietText =
    "No microphone input detected. Check that your mic is not muted and is allowed in Settings > Privacy & "
    "security > Microphone, or choose another input.";
constexpr const char* kNoDataText =
    "No microphone input detected. Your mic stopped sending audio. Check that it is connected, or choose another "
    "input.";

// The fields are the tick's length, chunks from the device, chunks the pump handled, the peak, and
// whether the tick may count toward a warning. Chunks that arrive with a zero peak mean a working
// but silent microphone.
SilenceTick quiet_tick(std::uint64_t ms) { return {ms, 2, 2, 0.0f, true}; }
SilenceTick no_data_tick(std::uint64_t ms) { return {ms, 0, 0, 0.0f, true}; }

TEST(MicSilenceDetector, QuietWarningAtFiveSecondsClearedBySoundAndNeverRaisedAgain) {
    MicSilenceDetector d;
    // 19 ticks of 250 ms make 4750 ms, one tick short of the limit.
    for (int i = 0; i < 19; ++i) EXPECT_EQ(d.step(quiet_tick(250)), MicWarningKind::None) << i;
    EXPECT_EQ(d.quiet_ms, 4750u);
    EXPECT_EQ(d.step(quiet_tick(250)), MicWarningKind::Quiet);  // crosses 5000 ms
    EXPECT_EQ(d.shared_state(), (MicSilenceSnapshot{5000, 0, true, false}));
    EXPECT_EQ(d.step(quiet_tick(250)), MicWarningKind::Quiet);  // shown on every tick while in force

    // A peak of 2e-6 already counts as sound, and it clears the warning in the same tick.
    EXPECT_EQ(d.step({250, 2, 2, 2e-6f, true}), MicWarningKind::None);
    EXPECT_TRUE(d.signal_seen);
    EXPECT_TRUE(d.ever_heard);
    // Heard once: silence no longer counts, and no second warning of any kind.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(d.step(quiet_tick(250)), MicWarningKind::None);
    // Another 10 s, twice the limit, now without chunks: having been heard once also rules out the
    // no-data warning.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(d.step(no_data_tick(250)), MicWarningKind::None);
    // The kind records what was raised and outlives the warning itself.
    EXPECT_EQ(d.raised_kind, MicWarningKind::Quiet);
}

TEST(MicSilenceDetector, NoDataWarningUntilChunksComeBack) {
    MicSilenceDetector d;
    // Nine ticks of 500 ms make 4500 ms; the tenth reaches 5000. 500 ms is also the most that one
    // tick can add, so these ticks count in full.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(d.step(no_data_tick(500)), MicWarningKind::None);
    EXPECT_EQ(d.step(no_data_tick(500)), MicWarningKind::NoData);
    EXPECT_EQ(d.step(no_data_tick(500)), MicWarningKind::NoData);
    // Chunks again, not yet through the pump: the warning goes.
    EXPECT_EQ(d.step({250, 3, 0, 0.0f, true}), MicWarningKind::None);
    // The running counter restarts at once, while the record of having warned stays.
    EXPECT_EQ(d.no_data_ms, 0u);
    EXPECT_EQ(d.raised_kind, MicWarningKind::NoData);
    EXPECT_TRUE(d.warned);
}

TEST(MicSilenceDetector, LongTicksCountHalfASecondAndPausesRestartTheCounters) {
    MicSilenceDetector d;
    d.step(quiet_tick(2000));  // a 2 s stall
    // A tick adds at most 500 ms, so a long stall cannot use up the five seconds in one step.
    EXPECT_EQ(d.quiet_ms, 500u);
    EXPECT_EQ(d.counted_ms, 500u);
    d.step({250, 2, 2, 0.0f, false});  // paused, muted or just unmuted
    // A tick that may not count clears both running counters but leaves the counted total alone.
    EXPECT_EQ(d.quiet_ms, 0u);
    EXPECT_EQ(d.no_data_ms, 0u);
    EXPECT_EQ(d.counted_ms, 500u);
    // Chunks from the device the pump has not handled: nothing counted.
    d.step({250, 2, 0, 0.0f, true});
    EXPECT_EQ(d.quiet_ms, 0u);
    EXPECT_EQ(d.counted_ms, 500u);
}

TEST(MicLevelDisplay, RisesAtOnceAndFallsBy35Percent) {
    const float a = next_displayed_mic_level(0.0f, 0.5f);
    EXPECT_FLOAT_EQ(a, 0.5f);
    const float b = next_displayed_mic_level(a, 0.0f);
    // 0.5 x 0.65 = 0.325, and the next fall gives 0.325 x 0.65 = 0.21125. A higher reading
    // replaces the shown value without smoothing.
    EXPECT_FLOAT_EQ(b, 0.325f);
    EXPECT_FLOAT_EQ(next_displayed_mic_level(b, 0.0f), 0.21125f);
    EXPECT_FLOAT_EQ(next_displayed_mic_level(b, 0.9f), 0.9f);
    EXPECT_EQ(next_displayed_mic_level(0.0153f, 0.0f), 0.0f);  // 0.0099 shows as 0
    // The floor holds for rises too: 0.005 is under it and shows as exactly 0.
    EXPECT_EQ(next_displayed_mic_level(0.0f, 0.005f), 0.0f);
}

class StateTickerTest : public ::testing::Test {
protected:
    StateTickerTest() {
        // Runs on the thread that emits and remembers whether it held the state lock even once.
        // The flag is a plain bool, so it may be read only after the ticker is joined.
        host->during_emit = [this] { emitted_with_state_locked |= controller.state().held_by_current_thread(); };
        controller.state().with([](RecordingStateDto& s) {
            s.phase = RecordingPhase::Recording;
            s.recording_id = "rec-1";
        });
        // The temporary stream closes at the end of this statement, so the 1234 bytes are on disk
        // before a tick asks for the size.
        std::ofstream(dir / "rec-1.mp4") << std::string(1234, 'x');
    }

    // The shared pointers let a test change what the running ticker reads. mic_started decides
    // whether the events carry a level or null.
    StateTickerInputs inputs(bool mic_started) {
        return StateTickerInputs{
            .app = host,
            .controller = controller,
            .output_path = dir / "rec-1.mp4",
            .clock = clock,
            .started_at = ticks.now(),
            .mic_activity = activity,
            .silence = silence,
            .device_chunk_counter = device_chunks,
            .mic_started = mic_started,
            .mic_start_warning = std::nullopt,
            .tick_clock = &ticks,
            .cancel = {},
        };
    }

    // The state of the n-th event (1-based), once it has come.
    nlohmann::ordered_json event(std::size_t n) {
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(host->mutex);
            return host->events.size() >= n;
        })) << "event " << n;
        // The poll released the lock after its last look, so it is taken again while the payload
        // is copied out.
        std::lock_guard lock(host->mutex);
        EXPECT_EQ(host->events[n - 1].name, "recording-state-changed");
        return host->events[n - 1].payload;
    }
    // Does not wait, so the number is final only once the ticker has been joined.
    std::size_t event_count() {
        std::lock_guard lock(host->mutex);
        return host->events.size();
    }
    void set_phase(RecordingPhase phase) {
        controller.state().with([&](RecordingStateDto& s) { s.phase = phase; });
    }

    zolmi::test::TempDir dir;
    zolmi::test::ManualClock ticks;
    std::shared_ptr<FakeRecorderHost> host = std::make_shared<FakeRecorderHost>();
    RecordingController controller = new_recording_controller("https://zolmi.test");
    // Reads the manual clock declared above, so recording time moves only when a test advances it.
    std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>([this] { return ticks.now(); });
    std::shared_ptr<MicActivity> activity = std::make_shared<MicActivity>();
    std::shared_ptr<SharedMicSilenceState> silence = std::make_shared<SharedMicSilenceState>();
    std::shared_ptr<std::atomic<std::uint64_t>> device_chunks = std::make_shared<std::atomic<std::uint64_t>>(0);
    bool emitted_with_state_locked = false;
};

TEST_F(StateTickerTest, EmitsEvery250msUntilTheRecordingEnds) {
    auto in = inputs(false);
    in.mic_start_warning = "Zolmi could not start your microphone.";
    auto ticker = spawn_state_ticker(std::move(in));
    ASSERT_TRUE(ticker);

    auto first = event(1);  // the first tick comes at once
    EXPECT_EQ(first["phase"], "recording");
    EXPECT_EQ(first["elapsed_ms"], 0);
    EXPECT_EQ(first["bytes_written"], 1234);
    // Without a started microphone the level is null rather than 0, and the start warning fills
    // the field that silence warnings use.
    EXPECT_TRUE(first["mic_level"].is_null());
    EXPECT_EQ(first["mic_active"], false);
    EXPECT_EQ(first["mic_silence_warning"], "Zolmi could not start your microphone.");

    ticks.advance(250ms);
    // Waiting for this event before advancing again keeps one period to one tick.
    EXPECT_EQ(event(2)["elapsed_ms"], 250);

    ticks.advance(250ms);
    EXPECT_EQ(event(3)["elapsed_ms"], 500);

    // Paused: the time stands still, the events go on.
    clock->pause_recording_clock();
    set_phase(RecordingPhase::Paused);
    clock->mic_muted().store(true);
    ticks.advance(250ms);
    auto paused = event(4);
    EXPECT_EQ(paused["phase"], "paused");
    EXPECT_EQ(paused["elapsed_ms"], 500);
    EXPECT_EQ(paused["mic_muted"], true);
    EXPECT_EQ(paused["mic_silence_warning"], "Zolmi could not start your microphone.");
    std::filesystem::remove(dir / "rec-1.mp4");
    ticks.advance(250ms);
    EXPECT_EQ(event(5)["bytes_written"], 0);  // unreadable size

    set_phase(RecordingPhase::Stopping);
    ticks.advance(250ms);
    // The tick that finds the phase at Stopping ends the thread without an event, so the count
    // stays at 5. Joining first also makes the count and the lock flag final.
    EXPECT_TRUE(ticker->join());
    EXPECT_EQ(event_count(), 5u);
    EXPECT_FALSE(emitted_with_state_locked);
}

TEST_F(StateTickerTest, ATickThatAStopOvertakesSendsNothing) {
    // The stop moves the phase while the tick reads its clock, between its
    // check of the phase and its write of the figures.
    std::atomic<bool> stop_on_read = false;
    auto in = inputs(false);
    in.clock = std::make_shared<RecordingClock>([&] {
        // The exchange lets the phase change happen on one read only, on the thread that reads the
        // clock.
        if (stop_on_read.exchange(false)) set_phase(RecordingPhase::Stopping);
        return ticks.now();
    });
    auto ticker = spawn_state_ticker(std::move(in));
    ASSERT_TRUE(ticker);
    EXPECT_EQ(event(1)["phase"], "recording");
    // Armed only after the first event, so that tick gets through and leaves an elapsed time of 0
    // to compare with.
    stop_on_read = true;
    ticks.advance(250ms);
    // Seeing the phase change proves that the second tick got as far as its clock read. Had it
    // gone on to write, elapsed_ms would be 250.
    ASSERT_TRUE(eventually([&] { return controller.snapshot_recording_state().phase == RecordingPhase::Stopping; }));
    ticks.advance(250ms);
    EXPECT_TRUE(ticker->join());
    EXPECT_EQ(event_count(), 1u);
    EXPECT_EQ(controller.snapshot_recording_state().elapsed_ms, 0u);  // the first tick's, not overwritten
}

TEST_F(StateTickerTest, QuietMicWarningLevelDecayAndMute) {
    activity->started = true;
    auto ticker = spawn_state_ticker(inputs(true));
    ASSERT_TRUE(ticker);
    std::size_t n = 1;
    auto state = event(n);
    EXPECT_EQ(state["mic_active"], true);
    EXPECT_EQ(state["mic_level"], 0.0);

    // Muted: the state says so, and neither the muted tick nor the first
    // tick after unmuting counts toward a warning.
    for (bool muted : {true, false}) {
        clock->mic_muted().store(muted);
        // Chunks keep arriving on both sides, so only the mute can explain why nothing is counted.
        device_chunks->fetch_add(25);
        activity->chunks.fetch_add(25);
        ticks.advance(250ms);
        state = event(++n);
        EXPECT_EQ(state["mic_muted"], muted);
        EXPECT_EQ(silence->copy().counted_ms, 0u) << muted;
    }

    // Digital silence from a working device: the quiet warning after 5 s of counted time.
    for (int i = 1; i <= 20; ++i) {
        device_chunks->fetch_add(25);
        activity->chunks.fetch_add(25);
        ticks.advance(250ms);
        state = event(++n);
        // The first 19 ticks reach 4750 ms and must stay without a warning; the twentieth makes
        // 5000.
        if (i < 20) {
            EXPECT_TRUE(state["mic_silence_warning"].is_null()) << i;
        }
    }
    EXPECT_EQ(state["mic_silence_warning"], kQuietText);
    EXPECT_EQ(silence->copy(), (MicSilenceSnapshot{5000, 0, true, false}));

    // A sound clears it; the level shows at once and falls off.
    device_chunks->fetch_add(25);
    activity->chunks.fetch_add(25);
    // The peak feeds the silence detector and the milli level feeds the display, so a sound has to
    // set both. 500 thousandths show as 0.5.
    activity->raise_peak(0.5f);
    clock->mic_level_milli().store(500);
    ticks.advance(250ms);
    state = event(++n);
    EXPECT_TRUE(state["mic_silence_warning"].is_null());
    EXPECT_FLOAT_EQ(state["mic_level"].get<float>(), 0.5f);
    EXPECT_TRUE(silence->copy().signal_seen);
    ticks.advance(250ms);
    // No new level was stored, so this tick sees 0 and the display falls from 0.5 to 0.325.
    EXPECT_FLOAT_EQ(event(++n)["mic_level"].get<float>(), 0.325f);
    // The ticks take the chunk counts away as they read them; otherwise old chunks would make a
    // stalled device look alive.
    EXPECT_EQ(activity->chunks.load(), 0u);
    EXPECT_EQ(device_chunks->load(), 0u);

    set_phase(RecordingPhase::Idle);
    ticks.advance(250ms);
    EXPECT_TRUE(ticker->join());
}

TEST_F(StateTickerTest, StalledDeviceRaisesNoDataAfterFiveSeconds) {
    activity->started = true;
    auto ticker = spawn_state_ticker(inputs(true));
    ASSERT_TRUE(ticker);
    std::size_t n = 1;
    event(n);
    // Muted and the tick after unmuting count nothing.
    clock->mic_muted().store(true);
    ticks.advance(250ms);
    event(++n);
    clock->mic_muted().store(false);
    ticks.advance(250ms);
    event(++n);
    // A total of zero here makes the following 20 ticks of 250 ms add up to exactly 5 s.
    EXPECT_EQ(silence->copy().counted_ms, 0u);

    nlohmann::ordered_json state;
    for (int i = 1; i <= 20; ++i) {
        ticks.advance(250ms);
        state = event(++n);
    }
    EXPECT_EQ(state["mic_silence_warning"], kNoDataText);
    // One chunk from the device is enough to clear the warning, even though the pump has handled
    // none.
    device_chunks->fetch_add(1);
    ticks.advance(250ms);
    EXPECT_TRUE(event(++n)["mic_silence_warning"].is_null());

    set_phase(RecordingPhase::Uploading);
    ticks.advance(250ms);
    EXPECT_TRUE(ticker->join());
}

TEST_F(StateTickerTest, TheEndOfTheRecordingEndsTheTickerWithoutWaitingForItsTick) {
    auto in = inputs(false);
    // Copied before the inputs are moved away; cancelling the copy reaches the ticker's token.
    core::CancelToken cancel = in.cancel;
    auto ticker = spawn_state_ticker(std::move(in));
    ASSERT_TRUE(ticker);
    event(1);
    // Makes sure the ticker is already waiting on the clock, so the cancel has to break a wait in
    // progress.
    ASSERT_TRUE(ticks.wait_for_timers(1));
    set_phase(RecordingPhase::Stopping);
    cancel.cancel();
    // The manual clock stands still: only the token can end the wait.
    auto joined = ticker->join_for(std::chrono::seconds(30));
    // An empty result would mean that 30 s passed without the thread ending. The woken ticker
    // sends no last event either.
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(*joined);
    EXPECT_EQ(event_count(), 1u);
}

}  // namespace
}  // namespace zolmi::recording
