/*
 * Drives the recording controller against a fake host that logs calls and events, and a manual
 * clock. Tests put a session in the controller's slot, change the phase through pause, resume,
 * stop or a direct call, and then compare the state snapshot with what the host was sent. Two
 * rules run through them: events go out after the state lock is released, and a numbered copy of
 * the state is dropped if a newer one has already gone out. Races are replayed by running the
 * competing call from inside the fake host's hooks. The remaining tests cover session ownership,
 * parts shared between copies of the controller, and the single start permit.
 */
#include "recording/recording_controller.hpp"

#include <atomic>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "core/cancel.hpp"

#include "fake_recorder_host.hpp"
#include "support/checked.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "recording/recording_errors.hpp"
#include "recording/source_highlight.hpp"

namespace zolmi::recording {
namespace {

using namespace std::chrono_literals;
using test::FakeRecorderHost;
using Strings = std::vector<std::string>;

// Gives each test its own host, controller and manual time. The constructor's emit hook watches
// the state lock during every emit, unless a test replaces the hook.
class RecordingControllerTest : public testing::Test {
protected:
    RecordingControllerTest() {
        host.windows["source-highlight"] = true;
        // Every emit must find the state lock free, so a listener may read the state.
        host.during_emit = [this] { emitted_with_state_locked |= controller.state().held_by_current_thread(); };
    }

    // A running recording whose clock the test drives.
    std::shared_ptr<RecordingClock> start_session(std::string id = "rec-1") {
        auto clock = std::make_shared<RecordingClock>(time);
        ActiveRecording active;
        active.recording_id = id;
        active.clock = clock;
        active.started_at = time.now();
        active.mode = RecordingMode::Studio;
        active.webcam = WebcamCaptureDto{true, WebcamLayoutDto::Left, WebcamShapeDto::Square, WebcamSizeDto::Medium, std::nullopt};
        // The session readers' test reads this rectangle back, along with the mode and the webcam
        // layout set above.
        active.screen_geometry = ScreenGeometry{{10, 20, 640, 480}, {10, 20, 640, 480}, 640, 480};
        // Fills the slot directly, without the countdown that `publish_started_session` asks for.
        controller.session().replace(std::move(active));
        controller.set_recording_phase(host, RecordingPhase::Recording, id);
        // Drops what the setup itself caused, so a test sees only the calls and events of its own
        // steps.
        host.take_calls();
        host.take_events();
        return clock;
    }

    FakeRecorderHost host;
    RecordingController controller = new_recording_controller("https://zolmi.test");
    // Has to be declared before `start`, which is read from it.
    zolmi::test::ManualClock time;
    Instant start = time.now();
    // Only ever turned on, through `|=`, so a single emit under the lock shows up however many
    // good ones follow. Tests check it at their end.
    bool emitted_with_state_locked = false;
};

TEST_F(RecordingControllerTest, FreshControllerIsIdleWithEveryOptionalFieldNull) {
    EXPECT_EQ(controller.snapshot_recording_state(), RecordingStateDto{});
    // Comparing the exact text pins the key order and shows that empty optional fields are sent as
    // null, not left out.
    EXPECT_EQ(to_json(controller.snapshot_recording_state()).dump(),
              R"({"phase":"idle","recording_id":null,"elapsed_ms":null,"bytes_written":null,"mic_level":null,)"
              R"("mic_muted":false,"mic_active":false,"mic_silence_warning":null})");
    EXPECT_EQ(controller.service_origin(), "https://zolmi.test");
    EXPECT_EQ(controller.get_last_share_link(), std::nullopt);
    EXPECT_EQ(controller.active_recording_id(), std::nullopt);
    EXPECT_FALSE(controller.has_active_upload());
    EXPECT_EQ(controller.active_recording_webcam_state(), std::nullopt);
    EXPECT_FALSE(controller.active_recording_webcam_flag());
}

TEST_F(RecordingControllerTest, EachPhaseChangeEmitsACompleteStateAfterTheLockIsReleased) {
    const std::pair<RecordingPhase, const char*> phases[] = {
        {RecordingPhase::Countdown, "countdown"}, {RecordingPhase::Recording, "recording"},
        {RecordingPhase::Paused, "paused"},       {RecordingPhase::Recording, "recording"},
        {RecordingPhase::Stopping, "stopping"},   {RecordingPhase::Uploading, "uploading"},
    };
    controller.set_recording_phase(host, RecordingPhase::Countdown, "rec-7");
    host.take_events();
    host.take_calls();
    // Written straight into the state, which emits nothing. Each event below must then carry this
    // value, although no phase change mentions it.
    controller.state().with([](RecordingStateDto& s) { s.elapsed_ms = 1500; });
    for (auto [phase, name] : phases) {
        controller.set_recording_phase(host, phase);
        auto events = host.take_events();
        ASSERT_EQ(events.size(), 1u) << name;
        EXPECT_EQ(events[0].window, "");
        EXPECT_EQ(events[0].name, "recording-state-changed");
        EXPECT_EQ(events[0].payload["phase"], name);
        // The id given once stays; a complete copy rides with every change.
        EXPECT_EQ(events[0].payload["recording_id"], "rec-7");
        EXPECT_EQ(events[0].payload["elapsed_ms"], 1500);
        // The same eight keys as in the idle state's JSON, so a listener can replace its whole
        // state with any one event.
        EXPECT_EQ(events[0].payload.size(), 8u);
    }
    // Only the emits: the overlays are left alone outside idle.
    EXPECT_EQ(host.take_calls(), Strings(6, "emit recording-state-changed"));
    EXPECT_FALSE(emitted_with_state_locked);
}

TEST_F(RecordingControllerTest, IdleClearsTheRecordingAndPutsTheOverlaysAway) {
    controller.set_recording_phase(host, RecordingPhase::Recording, "rec-1");
    // Gives every remaining field a value other than its default, so that one left uncleared would
    // fail the comparison below.
    controller.state().with([](RecordingStateDto& s) {
        s.elapsed_ms = 12000;
        s.bytes_written = 4096;
        s.mic_level = 0.5f;
        s.mic_muted = true;
        s.mic_active = true;
        s.mic_silence_warning = "No microphone input detected.";
    });
    host.take_calls();
    host.take_events();

    // The id passed along with idle must not be stored: the state has to equal a default one,
    // whose `recording_id` is null.
    controller.set_recording_phase(host, RecordingPhase::Idle, "ignored-id");

    EXPECT_EQ(controller.snapshot_recording_state(), RecordingStateDto{});
    // The order matters: the overlays are put away before the event goes out, so whoever hears of
    // idle finds them gone already.
    EXPECT_EQ(host.take_calls(), (Strings{"dismiss_webcam_bubble", "stop_cursor_trail", "hide source-highlight",
                                          "emit recording-state-changed"}));
    auto events = host.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, to_json(RecordingStateDto{}));
    EXPECT_FALSE(source_highlight_visible());
    EXPECT_FALSE(emitted_with_state_locked);
}

TEST_F(RecordingControllerTest, ATickOvertakenByAPhaseChangeIsNeverSentAfterIt) {
    start_session();
    // The ticker takes its copy; a stop moves the phase on and sends it first.
    std::uint64_t number = 0;
    // The copy and its number are taken under one hold of the state lock. Taken separately,
    // another change could slip in between and the numbers would no longer follow the order of the
    // copies.
    const RecordingStateDto tick = controller.state().with([&](RecordingStateDto& s) {
        s.elapsed_ms = 900;
        number = controller.next_state_number();
        return s;
    });
    // Moves the phase to stopping and sends that state with a later number than the tick's.
    ASSERT_TRUE(controller.take_session_for_ending(host, false));
    // False tells the ticker that its copy was out of date and was dropped; the stopping event
    // stays the only one.
    EXPECT_FALSE(controller.emit_tick(host, tick, number));
    auto events = host.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["phase"], "stopping");

    // A copy taken after the change goes out.
    const RecordingStateDto later = controller.state().with([&](RecordingStateDto& s) {
        number = controller.next_state_number();
        return s;
    });
    EXPECT_TRUE(controller.emit_tick(host, later, number));
    EXPECT_EQ(host.take_events().size(), 1u);
}

// The reverse of the case above: the tick is already being sent when the pause arrives. The pause
// may change the state at once, but its event has to queue behind the tick.
TEST_F(RecordingControllerTest, APhaseChangeWaitsForTheTickBeingSent) {
    start_session();
    std::uint64_t number = 0;
    const RecordingStateDto tick = controller.state().with([&](RecordingStateDto& s) {
        number = controller.next_state_number();
        return s;
    });
    std::thread pauser;
    // Atomic because the hook runs on two threads, this one for the tick and the pauser's for the
    // pause.
    std::atomic<bool> paused_once = false;
    // Keeps the fixture's lock check, which the hook assigned next would otherwise replace.
    auto check_lock = std::move(host.during_emit);
    host.during_emit = [&] {
        check_lock();
        // The pause's own emit comes through this hook too. Without the early return it would
        // start a second pause and assign over a thread that is still joinable, which terminates
        // the program.
        if (paused_once.exchange(true)) return;
        // While the tick is on its way out a pause comes; however long this
        // takes, the pause must not go out first.
        pauser = std::thread([&] { ASSERT_TRUE(controller.pause_active_recording(host)); });
        // The pause has changed the phase and now waits for this tick.
        ASSERT_TRUE(zolmi::test::eventually(
            [&] { return controller.snapshot_recording_state().phase == RecordingPhase::Paused; }));
    };
    // Runs the hook on this thread, so the tick cannot finish before the pause has changed the
    // phase.
    EXPECT_TRUE(controller.emit_tick(host, tick, number));
    // Waits for the pause to send its event; only then is the list of events complete.
    pauser.join();
    auto events = host.take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload["phase"], "recording");
    EXPECT_EQ(events[1].payload["phase"], "paused");
    EXPECT_FALSE(emitted_with_state_locked);
}

TEST_F(RecordingControllerTest, APhaseChangeOvertakenByANewerOneIsNeverSentAfterIt) {
    start_session();
    // The stop's idle copy is taken; before it goes out, the next start's
    // countdown is taken and sent (a race between two threads, played here
    // in the one place where it opens).
    bool raced = false;
    // Putting the webcam bubble away comes after the idle copy is taken and before it is emitted,
    // so a call made here lands exactly between the two.
    host.during_dismiss = [&] {
        // Lets the hook act once only, should the bubble be dismissed again.
        if (std::exchange(raced, true)) return;
        controller.set_recording_phase(host, RecordingPhase::Countdown, "rec-2");
    };
    controller.set_recording_phase(host, RecordingPhase::Idle);
    auto events = host.take_events();
    // The countdown took a later number and went out first, so the idle copy is dropped when its
    // turn comes. Sent late, it would tell listeners that the new recording had ended.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["phase"], "countdown");
    EXPECT_EQ(events[0].payload["recording_id"], "rec-2");
}

TEST_F(RecordingControllerTest, AFailedEmitLeavesThePhaseChanged) {
    // The state is changed before the event is sent, so a host that cannot emit neither undoes nor
    // blocks the change.
    host.fail_emits = true;
    controller.set_recording_phase(host, RecordingPhase::Countdown);
    EXPECT_EQ(controller.snapshot_recording_state().phase, RecordingPhase::Countdown);
}

TEST_F(RecordingControllerTest, PauseAndResumeDriveTheClockAndThePhase) {
    auto clock = start_session();
    time.advance(10s);
    ASSERT_TRUE(controller.pause_active_recording(host));
    EXPECT_EQ(controller.snapshot_recording_state().phase, RecordingPhase::Paused);
    EXPECT_TRUE(clock->paused());
    time.advance(3s);
    // 13 s have passed since the start, but the open pause holds recorded time at 10 s.
    EXPECT_EQ(clock->active_elapsed_us(start), 10'000'000u);

    auto again = controller.pause_active_recording(host);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "not recording");

    ASSERT_TRUE(controller.resume_active_recording(host));
    EXPECT_EQ(controller.snapshot_recording_state().phase, RecordingPhase::Recording);
    EXPECT_FALSE(clock->paused());
    // The pause that began at 10 s ends at 13 s; the refused second pause left it as it was.
    EXPECT_EQ(clock->pause_spans().back().end, start + 13s);
    auto events = host.take_events();
    // One event for each change that took effect; the refused second pause sent none.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload["phase"], "paused");
    EXPECT_EQ(events[1].payload["phase"], "recording");

    auto resume_again = controller.resume_active_recording(host);
    ASSERT_FALSE(resume_again);
    EXPECT_EQ(resume_again.error().to_string(), "not paused");
    EXPECT_FALSE(emitted_with_state_locked);
}

TEST_F(RecordingControllerTest, PauseWithoutASessionChangesNothing) {
    // Sets the phase alone, leaving the session slot empty. The phase check then passes and the
    // missing session is what fails, hence an error other than "not recording".
    controller.set_recording_phase(host, RecordingPhase::Recording, "rec-1");
    host.take_events();
    auto paused = controller.pause_active_recording(host);
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().to_string(), "internal: no active recording");
    EXPECT_EQ(controller.snapshot_recording_state().phase, RecordingPhase::Recording);
    EXPECT_TRUE(host.take_events().empty());

    // The same mismatch for resume: the phase fits, the session is absent, and the phase must stay
    // paused.
    controller.set_recording_phase(host, RecordingPhase::Paused);
    auto resumed = controller.resume_active_recording(host);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().to_string(), "internal: no active recording");
    EXPECT_EQ(controller.snapshot_recording_state().phase, RecordingPhase::Paused);
}

TEST_F(RecordingControllerTest, MuteNeedsASessionAndSurvivesPauseAndResume) {
    auto idle = controller.set_active_mic_muted(true);
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error().to_string(), "no active recording");
    // The error can be recognized by its type, so callers need not compare its text.
    EXPECT_NE(idle.error().find<NoRecordingInProgress>(), nullptr);

    auto clock = start_session();
    ASSERT_TRUE(controller.set_active_mic_muted(true));
    // The mute flag lives on the session's clock, apart from the pause state, which is why the
    // pause and resume below leave it alone.
    EXPECT_TRUE(clock->mic_muted().load());
    ASSERT_TRUE(controller.pause_active_recording(host));
    ASSERT_TRUE(controller.resume_active_recording(host));
    EXPECT_TRUE(clock->mic_muted().load());
    ASSERT_TRUE(controller.set_active_mic_muted(false));
    EXPECT_FALSE(clock->mic_muted().load());
}

TEST_F(RecordingControllerTest, SessionReadersAndSharedParts) {
    start_session("rec-42");
    EXPECT_EQ(controller.active_recording_id(), "rec-42");
    auto webcam = controller.active_recording_webcam_state();
    ASSERT_TRUE(webcam.has_value());
    EXPECT_EQ(webcam->mode, RecordingMode::Studio);
    EXPECT_EQ(webcam->webcam->layout, WebcamLayoutDto::Left);
    EXPECT_EQ(webcam->recorded_rect, (CaptureRect{10, 20, 640, 480}));
    // Still false although the session carries webcam settings, so the flag does not follow from
    // their presence.
    EXPECT_FALSE(controller.active_recording_webcam_flag());

    // A copy of the handle shares every part.
    RecordingController copy = controller;
    copy.set_last_share_link(ShareLink{"v", "p", "https://zolmi.test/s/p"});
    EXPECT_EQ(to_json(CHECKED_VALUE(controller.get_last_share_link())).dump(),
              R"({"video_id":"v","public_id":"p","url":"https://zolmi.test/s/p"})");

    struct CountingControl : UploadControl {
        int aborts = 0;
        void abort() override { ++aborts; }
    };
    auto control = std::make_shared<CountingControl>();
    copy.upload_control_slot().replace(control);
    EXPECT_TRUE(controller.has_active_upload());
    // Swapping in null under the slot's lock hands the control to one caller only, and `abort` is
    // then called with the lock released.
    auto taken = controller.upload_control_slot().with([](auto& slot) { return std::exchange(slot, nullptr); });
    taken->abort();
    EXPECT_EQ(control->aborts, 1);
    // The copy sees the emptied slot, since both handles share it.
    EXPECT_FALSE(copy.has_active_upload());

    // Ownership of the session passes on in the same way: whoever swaps it out holds the only one,
    // and the copy reports no active recording.
    auto session = controller.session().with([](auto& slot) { return std::exchange(slot, std::nullopt); });
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(copy.active_recording_id(), std::nullopt);
}

TEST_F(RecordingControllerTest, APauseOrResumeAfterAStopTookTheRecordingLeavesPhaseAndClockAlone) {
    for (RecordingPhase running : {RecordingPhase::Recording, RecordingPhase::Paused}) {
        SCOPED_TRACE(running == RecordingPhase::Recording ? "pause" : "resume");
        auto clock = std::make_shared<RecordingClock>(time);
        // Paused beforehand for the resume case, so that a resume wrongly reaching the clock would
        // show in the check on `paused()` below.
        if (running == RecordingPhase::Paused) clock->pause_recording_clock();
        ActiveRecording active;
        active.recording_id = "rec-1";
        active.clock = clock;
        controller.session().replace(std::move(active));
        controller.set_recording_phase(host, running, "rec-1");

        // The stop takes the recording and moves to stopping in one step.
        auto taken = controller.take_session_for_ending(host, false);
        ASSERT_TRUE(taken);
        EXPECT_EQ(controller.snapshot_recording_state().phase, RecordingPhase::Stopping);
        host.take_events();

        auto result = running == RecordingPhase::Recording ? controller.pause_active_recording(host)
                                                           : controller.resume_active_recording(host);
        ASSERT_FALSE(result);
        // The refusal comes from the phase, not from the empty slot. Were the slot emptied before
        // the phase moved, a call in between would get the internal error that a missing session
        // gives.
        EXPECT_EQ(result.error().to_string(), running == RecordingPhase::Recording ? "not recording" : "not paused");
        EXPECT_EQ(controller.snapshot_recording_state().phase, RecordingPhase::Stopping);
        // The pause case must leave the clock running and the resume case must leave it paused.
        EXPECT_EQ(clock->paused(), running == RecordingPhase::Paused);
        EXPECT_TRUE(host.take_events().empty());
    }
}

TEST_F(RecordingControllerTest, TheEndOfARecordingNeverSetsThePhaseOverANewerOne) {
    controller.set_recording_phase(host, RecordingPhase::Countdown, "rec-new");
    host.take_events();
    // The id is compared with the one in the state. "rec-old" does not match, so its late clean-up
    // neither resets the new countdown nor sends an event.
    EXPECT_FALSE(controller.set_recording_phase_if_owned(host, RecordingPhase::Idle, std::string("rec-old")));
    EXPECT_EQ(controller.snapshot_recording_state().phase, RecordingPhase::Countdown);
    EXPECT_TRUE(host.take_events().empty());
    EXPECT_TRUE(controller.set_recording_phase_if_owned(host, RecordingPhase::Idle, std::string("rec-new")));
    EXPECT_EQ(controller.snapshot_recording_state().phase, RecordingPhase::Idle);
}

TEST_F(RecordingControllerTest, ASessionIsPublishedOnlyIntoAnEmptySlotForItsOwnCountdown) {
    auto make = [](std::string id) {
        ActiveRecording active;
        active.recording_id = std::move(id);
        return active;
    };
    // Cancelled meanwhile: the state is idle, the recording comes back.
    auto refused = controller.publish_started_session(host, make("rec-a"));
    ASSERT_FALSE(refused);
    // The refused session comes back as the error value. It was moved in, so without this the
    // caller would have nothing left to shut down.
    EXPECT_EQ(refused.error().recording_id, "rec-a");

    // Its own countdown: stored, and the phase is recording in the same step.
    controller.set_recording_phase(host, RecordingPhase::Countdown, "rec-b");
    auto published = controller.publish_started_session(host, make("rec-b"));
    ASSERT_TRUE(published);
    EXPECT_EQ(published->phase, RecordingPhase::Recording);
    EXPECT_EQ(controller.active_recording_id(), "rec-b");

    // Another start never replaces a stored session, even with the state set to its countdown.
    controller.state().with([](RecordingStateDto& s) {
        // Phase and id now both suit "rec-c", which leaves the occupied slot as the only ground
        // for refusal.
        s.phase = RecordingPhase::Countdown;
        s.recording_id = "rec-c";
    });
    auto second = controller.publish_started_session(host, make("rec-c"));
    ASSERT_FALSE(second);
    EXPECT_EQ(controller.active_recording_id(), "rec-b");
    EXPECT_FALSE(emitted_with_state_locked);
}

// A recording whose file failed before its session was published ended by
// itself: its stop answers that failure, while an earlier recording's end is
// no longer the news once a new recording runs.
TEST_F(RecordingControllerTest, PublishingKeepsOnlyTheNewRecordingsOwnEnd) {
    // In the first pass the failure belongs to the recording being published and must survive; in
    // the second it belongs to another one and must be gone.
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own);
        const std::string id = own ? "rec-full" : "rec-next";
        // Noted before the countdown and the publish, as when a file fails while its recording is
        // still being set up.
        controller.note_recording_failure("rec-full", core::Error("Your disk is full."));
        controller.set_recording_phase(host, RecordingPhase::Countdown, id);
        ActiveRecording active;
        active.recording_id = id;
        ASSERT_TRUE(controller.publish_started_session(host, std::move(active)));
        auto outcome = controller.take_recording_outcome(std::nullopt);
        EXPECT_EQ(outcome.has_value(), own);
        if (outcome) {
            EXPECT_EQ(outcome->error().to_string(), "Your disk is full.");
        }
        // Empties the slot again, because the second pass could not publish into an occupied one.
        ASSERT_TRUE(controller.take_session_for_ending(host, false, id));
        controller.set_recording_phase(host, RecordingPhase::Idle);
    }
}

TEST_F(RecordingControllerTest, StartGateHasOnePermitSharedByEveryCopy) {
    RecordingController copy = controller;
    auto permit = controller.start_gate().try_acquire();
    ASSERT_TRUE(permit.has_value());
    EXPECT_FALSE(copy.start_gate().try_acquire().has_value());

    // A second start waits for the permit instead of taking one or failing:
    // while the first holds it, only giving up ends the wait, empty-handed.
    core::CancelToken give_up;
    // Cancelled before the call, so the wait ends empty-handed on this thread and the test does
    // not block on a permit it holds itself.
    give_up.cancel();
    EXPECT_FALSE(copy.start_gate().acquire(give_up).has_value());

    // Once the permit is given back the waiting start gets it.
    std::optional<core::Semaphore::Permit> second;
    // The thread may ask before or after the release below; it ends up with the permit either way.
    std::thread waiter([&] { second = copy.start_gate().acquire(); });
    permit->release();
    // `second` is written by the waiting thread, so it may be read only after the join.
    waiter.join();
    ASSERT_TRUE(second.has_value());
    // Zero, since the permit went to the waiter; it counts as available again only after the
    // second release.
    EXPECT_EQ(controller.start_gate().available_permits(), 0u);
    second->release();
    EXPECT_EQ(controller.start_gate().available_permits(), 1u);
}

}  // namespace
}  // namespace zolmi::recording
