// A recording's life on the simulated desktop: start, countdown, capture into
// a real MP4, pause, stop, cancel and their races, with the service session,
// the upload and telemetry played by doubles.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "capture/displays.hpp"
#include "capture/windows.hpp"
#include "fake_recorder_host.hpp"
#include "upload_double.hpp"
#include "media_probe.hpp"
#include "platform/audio/audio_host.hpp"
#include "platform/camera/media_foundation.hpp"
#include "platform/capture/screen_capture.hpp"
#include "platform/desktop/desktop.hpp"
#include "core/channel.hpp"
#include "core/encoding.hpp"
#include "recording/cancel_recording.hpp"
#include "recording/encoder.hpp"
#include "recording/encoder_pump.hpp"
#include "recording/recording_errors.hpp"
#include "recording/start_failure.hpp"
#include "recording/start_recording.hpp"
#include "recording/stop_recording.hpp"
#include "service/api_refusal.hpp"
#include "support/checked.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "wait_until.hpp"

namespace zolmi::recording {
namespace {

using namespace std::chrono_literals;
using test::FakeRecorderHost;
using test::UploadDouble;

// One primary monitor of 320 by 240, its work area 20 pixels shorter, so captured pictures stay
// small. The cameras are borrowed from the built-in scenario because the camera tests need one to
// open.
platform::desktop::Scenario small_desktop() {
    platform::desktop::Scenario scenario;
    platform::desktop::Monitor monitor;
    monitor.device_name = "\\\\.\\DISPLAY1";
    monitor.bounds = {0, 0, 320, 240};
    monitor.work_area = {0, 0, 320, 220};
    monitor.primary = true;
    scenario.monitors.push_back(monitor);
    scenario.cameras = platform::desktop::Scenario::builtin().cameras;
    return scenario;
}

// Wires a real controller, capture host and encoder to doubles for everything outside the
// recorder. The services hold raw pointers and lambdas that refer to this object, so the fixture
// must outlive any recording it starts; the destructor sees to that by cancelling a stored session
// before the members go.
class Lifecycle : public ::testing::Test {
protected:
    Lifecycle() : desktop(small_desktop()), capture_host(desktop) {
        platform::audio::install_system_host(platform::audio::AudioHost::create(platform::audio::HostSpec::builtin()));
        capture_host.set_refresh_rate(desktop.monitors().front().handle, 30);
        // 10 GiB, twice what a start demands. Tests of a full disk lower this figure, before the
        // start or in the middle of it.
        desktop.set_free_disk_space(dir.path(), 10ULL << 30);
        services.desktop = &desktop;
        services.capture_host = &capture_host;
        services.displays = &displays;
        services.windows = &windows;
        services.app_data_dir = [this]() -> core::Result<std::filesystem::path> { return dir.path(); };
        // Asked at each start, so a test signs the user out by resetting `token`. The lock is
        // there because the recorder may ask from a thread of its own.
        services.current_access_token = [this] {
            std::lock_guard lock(mutex);
            return token;
        };
        services.clear_desktop_session = [this]() -> core::Status {
            std::lock_guard lock(mutex);
            ++sign_outs;
            // Signing out really removes the token: a later start in the same test is refused as
            // signed out unless the test sets the token again.
            token.reset();
            return {};
        };
        services.track_event = [this](service::TelemetryEvent event) {
            std::lock_guard lock(mutex);
            telemetry.push_back(std::move(event));
        };
        services.start_streaming_upload = [this](const StreamingUploadRequest& request) -> core::Result<UploadHandle> {
            {
                // The inner block ends the lock before the hook below runs. Hooks cancel the
                // recording or wait on other threads, and those paths reach callbacks that take
                // this same mutex, so holding it would deadlock.
                std::lock_guard lock(mutex);
                upload_requests.push_back(request);
            }
            if (during_upload_start) during_upload_start();
            // The request has been noted by now, so `upload_requests` counts attempts, refused
            // ones included.
            if (upload_refusal) return core::fail(*upload_refusal);
            return upload.handle();
        };
    }

    ~Lifecycle() override {
        // A test that failed half-way leaves nothing running.
        if (controller.session().with([](const auto& s) { return s.has_value(); })) {
            (void)cancel_active_recording(host, services, controller);
        }
    }

    // Starts with both sound sources and, unless told otherwise, no countdown, and leaves the
    // capture source at the request's default. It blocks until the start has succeeded or failed.
    std::expected<std::string, StartRecordingError> start(RecordingMode mode, std::uint32_t countdown = 0) {
        StartRecordingRequest request;
        request.mode = mode;
        request.countdown_seconds = countdown;
        request.audio.include_mic = true;
        request.audio.include_system_audio = true;
        return start_recording(host, services, controller, request);
    }

    // Lets the capture deliver some frames.
    void record_frames(std::uint64_t frames) {
        // Counts frames delivered by the newest capture session, which is not the same as frames
        // already written to the file. A failed assertion here leaves only this helper; the
        // calling test goes on.
        ASSERT_TRUE(test::eventually([&] {
            auto sessions = capture_host.sessions();
            return !sessions.empty() && sessions.back().frames_delivered >= frames;
        }));
    }

    // Rebuilds the path of phases from the emitted events, folding neighbours that repeat:
    // recording, recording, paused gives recording, paused. It reads the host's log without
    // draining it, so call it before `take_events`, which would leave it nothing.
    std::vector<RecordingPhase> phases() const {
        std::vector<RecordingPhase> out;
        std::lock_guard lock(host->mutex);
        for (const auto& event : host->events) {
            if (event.name != "recording-state-changed") continue;
            auto phase = recording::enumeration<RecordingPhase>().kind().read(event.payload["phase"]);
            if (phase && (out.empty() || out.back() != *phase)) out.push_back(*phase);
        }
        return out;
    }

    // Returns copies in the order they were sent, taken under the lock, so the answer stays valid
    // while other threads add telemetry.
    std::vector<service::TelemetryEvent> events_named(std::string_view name) {
        std::lock_guard lock(mutex);
        std::vector<service::TelemetryEvent> out;
        for (const auto& event : telemetry) {
            if (event.name == name) out.push_back(event);
        }
        return out;
    }

    RecordingPhase phase() const { return controller.snapshot_recording_state().phase; }

    // Declared first and so destroyed last: the folder outlasts the members that hold open files
    // in it. `desktop` likewise has to come before `capture_host`, which is built from it.
    zolmi::test::TempDir dir;
    platform::desktop::Desktop desktop;
    platform::capture::CaptureHost capture_host;
    capture::DisplayRegistry displays;
    capture::WindowRegistry windows;
    std::shared_ptr<FakeRecorderHost> host = std::make_shared<FakeRecorderHost>();
    RecordingController controller = new_recording_controller("https://zolmi.test");
    UploadDouble upload;
    RecordingServices services;

    // Taken by the service callbacks that touch the token, the counters and the lists. The two
    // test hooks at the end are read without it, so set them while no start is running.
    std::mutex mutex;
    std::optional<std::string> token = "session-token";
    int sign_outs = 0;
    std::vector<service::TelemetryEvent> telemetry;
    std::vector<StreamingUploadRequest> upload_requests;
    // When set, the upload's start fails with this error and no handle is given out.
    std::optional<core::Error> upload_refusal;
    // Runs inside the start, after the request is noted and before the upload answers. The
    // recording's session is not stored at that moment, which makes it the place to stage races.
    std::function<void()> during_upload_start;
};

TEST_F(Lifecycle, InstantRecordingBecomesAnMp4AndEndsWithTheShareLink) {
    auto id = start(RecordingMode::Instant);
    ASSERT_TRUE(id) << id.error().message;
    // The id is a UUID in text form: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ(phase(), RecordingPhase::Recording);
    ASSERT_EQ(upload_requests.size(), 1u);
    EXPECT_EQ(upload_requests[0].output_path, dir / "recordings" / (*id + ".mp4"));
    EXPECT_TRUE(upload_requests[0].instant);
    record_frames(20);

    auto stopped = stop_and_finalize_recording(host, services, controller);
    ASSERT_TRUE(stopped) << stopped.error().chain();
    EXPECT_EQ(stopped->recording_id, *id);
    EXPECT_EQ(stopped->file_path, dir / "recordings" / (*id + ".mp4"));
    // The size reported must be that of the finished file, so it has to be read after the
    // encoder's last write.
    EXPECT_EQ(stopped->bytes, std::filesystem::file_size(stopped->file_path));
    EXPECT_GT(stopped->duration_ms, 0u);

    const auto probed = test::probe(stopped->file_path);
    EXPECT_EQ(test::stream_of(probed, "video")["codec_name"], "h264");
    EXPECT_EQ(test::stream_of(probed, "audio")["codec_name"], "aac");

    // Countdown appears although the start asked for zero seconds, and uploading lies between
    // stopping and idle because an instant stop waits for its link.
    EXPECT_EQ(phases(), (std::vector<RecordingPhase>{RecordingPhase::Countdown, RecordingPhase::Recording,
                                                     RecordingPhase::Stopping, RecordingPhase::Uploading,
                                                     RecordingPhase::Idle}));
    EXPECT_EQ(upload.finishes.load(), 1);
    ASSERT_TRUE(controller.get_last_share_link());
    EXPECT_EQ(controller.get_last_share_link()->url, "https://zolmi.test/v/public-1");
    const auto calls = host->take_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "clipboard https://zolmi.test/v/public-1"), calls.end());
    EXPECT_FALSE(controller.has_active_upload());
    EXPECT_FALSE(controller.session().with([](const auto& s) { return s.has_value(); }));
    EXPECT_TRUE(events_named("recording_failed").empty());
}

TEST_F(Lifecycle, CameraRecordingRecordsTheWebcam) {
    // Installed for the whole process, not for this fixture, and built on this test's desktop so
    // that it serves the simulated cameras.
    platform::camera::install_system_media_foundation(std::make_shared<platform::camera::MediaFoundation>(desktop));
    StartRecordingRequest request;
    request.mode = RecordingMode::Instant;
    request.countdown_seconds = 0;
    request.source = CaptureSourceDto{CaptureSourceDto::Camera{""}};
    request.audio.include_mic = false;
    request.audio.include_system_audio = false;
    auto id = start_recording(host, services, controller, request);
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(test::eventually([&] {
        auto state = controller.snapshot_recording_state();
        // `bytes_written` may be unset in a snapshot, hence the first test. Waiting for more than
        // 2000 bytes makes sure that something was written before the stop.
        return state.bytes_written && *state.bytes_written > 2000;
    }));
    auto stopped = stop_and_finalize_recording(host, services, controller);
    ASSERT_TRUE(stopped) << stopped.error().chain();
    EXPECT_EQ(test::stream_of(test::probe(stopped->file_path), "video")["codec_name"], "h264");
    const auto calls = host->take_calls();
    // The preview is shown (and its page told) once the camera delivers.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "show_native_webcam_preview"), calls.end());
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "emit_to webcam native-webcam-start"), calls.end());

    // A camera that does not exist fails the start with the camera's code.
    request.source = CaptureSourceDto{CaptureSourceDto::Camera{"no-such-camera"}};
    // The earlier recording has been stopped, so this refusal comes from the camera and not from a
    // recording in progress. The prefix names the failing step, and the phase must be back at
    // idle.
    auto refused = start_recording(host, services, controller, request);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("start Windows camera capture: ")) << refused.error().message;
    EXPECT_EQ(phase(), RecordingPhase::Idle);
}

// A camera whose stream ends right after its first frame, while the rest of
// the recording is still being started: the recording is stored, then ended
// with its "camera_lost" failure, once (one event, capture-stage telemetry);
// it is finished like any stopped recording, and the next stop answers it.
TEST_F(Lifecycle, ACameraLostDuringTheStartEndsTheRecordingOnceItRuns) {
    auto cameras = desktop.cameras();
    // `cameras` is a copy: the change reaches the desktop only through `set_cameras`.
    cameras.front().end_after_frames = 1;
    desktop.set_cameras(cameras);
    platform::camera::install_system_media_foundation(std::make_shared<platform::camera::MediaFoundation>(desktop));
    // The rest of the start waits until the camera thread has ended.
    during_upload_start = [&] {
        // The stop message to the webcam page marks the end of the camera thread. The log is
        // searched in place under the host's lock; `take_calls` would remove lines while other
        // threads are adding to them.
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard lock(host->mutex);
            return std::find(host->calls.begin(), host->calls.end(), "emit_to webcam native-webcam-stop") !=
                   host->calls.end();
        }));
    };
    StartRecordingRequest request;
    request.mode = RecordingMode::Instant;
    request.countdown_seconds = 0;
    request.source = CaptureSourceDto{CaptureSourceDto::Camera{""}};
    auto id = start_recording(host, services, controller, request);
    // The start still succeeds although its camera is already gone: the loss must wait until there
    // is a stored session to end.
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(test::eventually([&] {
        // Both conditions are needed: an empty session alone could be seen while the ending is
        // still finishing the file and its upload.
        return phase() == RecordingPhase::Idle && !controller.session().with([](const auto& s) { return s.has_value(); });
    }));

    std::vector<nlohmann::ordered_json> failures;
    for (const auto& event : host->take_events()) {
        if (event.name == "recording-failed") failures.push_back(event.payload);
    }
    ASSERT_EQ(failures.size(), 1u);
    // Compared as text, so the order of the fields counts too; `ordered_json` keeps the order in
    // which they were inserted.
    EXPECT_EQ(failures[0].dump(),
              nlohmann::ordered_json({{"recording_id", *id},
                                      {"code", "camera_lost"},
                                      {"message", capture::camera_lost_failure("stream_ended").message}})
                  .dump());
    const auto telemetry = events_named("recording_failed");
    ASSERT_EQ(telemetry.size(), 1u);
    EXPECT_EQ(telemetry[0].stage, "capture");
    EXPECT_EQ(telemetry[0].reason_code, "camera_lost");
    // The recording lost its camera but not its file: its upload is finished once, as after a stop
    // by the user.
    EXPECT_EQ(upload.finishes.load(), 1);

    // The stop that ended it keeps its answer just after the phase went idle.
    auto stopped = stop_and_finalize_recording(host, services, controller);
    ASSERT_TRUE(test::eventually([&] {
        // The answer may be stored a moment after the phase turns idle, so only "no recording in
        // progress" leads to another try. Any other result ends the wait and is kept, which
        // matters because the answer is handed out once: a further stop would use it up.
        if (!stopped && stopped.error().to_string() == "no recording in progress") {
            stopped = stop_and_finalize_recording(host, services, controller);
        }
        return stopped || stopped.error().to_string() != "no recording in progress";
    }));
    ASSERT_TRUE(stopped) << stopped.error().chain();
    EXPECT_EQ(stopped->recording_id, *id);
    // The kept answer was consumed by the stop above, so this one finds nothing.
    auto again = stop_and_finalize_recording(host, services, controller);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "no recording in progress");
}

TEST_F(Lifecycle, StudioStopOpensTheEditorAndFinishesTheUploadInTheBackground) {
    std::vector<std::string> opened;
    std::vector<std::string> registered;
    services.open_studio_editor = [&](std::string_view public_id) -> core::Status {
        opened.emplace_back(public_id);
        return {};
    };
    // The double must store a record itself: the link that arrives later is written into the
    // controller's studio record, and without one there would be nothing to receive it.
    services.register_studio_recording = [&](const RecordingController& c, const StudioRegistration& r) {
        registered.push_back(r.recording_id);
        StudioRecordingDto record;
        record.recording_id = r.recording_id;
        c.studio_record().replace(record);
    };
    auto id = start(RecordingMode::Studio);
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_EQ(upload_requests.size(), 1u);
    EXPECT_FALSE(upload_requests[0].instant);
    record_frames(10);
    auto stopped = stop_and_finalize_recording(host, services, controller);
    ASSERT_TRUE(stopped) << stopped.error().chain();
    EXPECT_EQ(registered, std::vector<std::string>{*id});
    // The stop opens the editor under an id made from the recording's own, "local-" and the id, so
    // it does not depend on the link from the upload.
    EXPECT_EQ(opened, std::vector<std::string>{"local-" + *id});
    // The link arrives later and lands in this recording's studio record.
    ASSERT_TRUE(test::eventually([&] { return !controller.has_active_upload(); }));
    // Read as soon as the upload slot is empty, so the link has to be written to the record before
    // the slot is cleared; the other order would make this check fail now and then.
    EXPECT_EQ(controller.studio_record().copy()->share_url, "https://zolmi.test/v/public-1");
    EXPECT_EQ(phase(), RecordingPhase::Idle);
}

TEST_F(Lifecycle, StopWhilePausedPassesThroughStoppingAndUploading) {
    ASSERT_TRUE(start(RecordingMode::Instant));
    record_frames(10);
    ASSERT_TRUE(controller.pause_active_recording(*host));
    auto stopped = stop_and_finalize_recording(host, services, controller);
    ASSERT_TRUE(stopped) << stopped.error().chain();
    // Paused leads straight to stopping; a stop does not pass through recording again.
    EXPECT_EQ(phases(),
              (std::vector<RecordingPhase>{RecordingPhase::Countdown, RecordingPhase::Recording, RecordingPhase::Paused,
                                           RecordingPhase::Stopping, RecordingPhase::Uploading, RecordingPhase::Idle}));
    // A second stop finds nothing to stop.
    auto again = stop_and_finalize_recording(host, services, controller);
    ASSERT_FALSE(again);
    EXPECT_TRUE(is_expected_stop_error(again.error()));
}

TEST_F(Lifecycle, UploadFailureKeepsTheFileAndSaysSo) {
    // Context is put in front of an error: the chain reads from the outermost step to the cause,
    // which gives "upload part: part 3 refused" behind the sentence added by the stop.
    upload.answer_failure(core::Error("part 3 refused").context("upload part"));
    ASSERT_TRUE(start(RecordingMode::Instant));
    record_frames(10);
    auto stopped = stop_and_finalize_recording(host, services, controller);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().chain(), "recording saved locally but upload did not complete: upload part: part 3 refused");
    EXPECT_EQ(phase(), RecordingPhase::Idle);
    // The slot must be released after a failure too, or the controller would go on reporting an
    // upload that has ended.
    EXPECT_FALSE(controller.has_active_upload());
}

TEST_F(Lifecycle, CancelWhileRecordingAbortsTheUploadAndDeletesTheFile) {
    auto id = start(RecordingMode::Instant);
    ASSERT_TRUE(id);
    record_frames(10);
    const auto path = dir / "recordings" / (*id + ".mp4");
    // Shows that the file was there before the cancel, so its absence afterwards means it was
    // deleted.
    ASSERT_TRUE(std::filesystem::exists(path));

    ASSERT_TRUE(cancel_active_recording(host, services, controller));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(phase(), RecordingPhase::Idle);
    // The upload is aborted once and never finished, so a discarded recording yields no link.
    EXPECT_EQ(upload.abort_tasks.load(), 1);
    EXPECT_EQ(upload.finishes.load(), 0);
    auto cancelled = events_named("recording_cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].stage, "recording");
    // Discarding a running recording has a reason of its own; ending a countdown reports
    // "user_cancelled" instead.
    EXPECT_EQ(cancelled[0].reason_code, "user_discarded");
    EXPECT_EQ(cancelled[0].recording_id, *id);
    EXPECT_TRUE(capture_host.sessions().back().frames_delivered > 0);
}

TEST_F(Lifecycle, CancelDuringTheCountdownStartsNothing) {
    zolmi::test::ManualClock clock;
    // The host now reports a countdown window, which the cancelled start is expected to hide
    // again.
    host->windows["countdown"] = true;
    // Written by the starter thread and read only after the join, which is what makes the access
    // free of a race.
    std::optional<std::expected<std::string, StartRecordingError>> answer;
    // The start blocks for its whole countdown, so it runs on a thread of its own while the test
    // moves the clock and cancels.
    std::thread starter([&] {
        StartRecordingRequest request;
        request.countdown_seconds = 25;  // counts 10 at most
        answer = start_recording(host, services, controller, request, clock);
    });
    const auto ticks_out = [&] {
        std::lock_guard lock(host->mutex);
        return std::count_if(host->events.begin(), host->events.end(),
                             [](const auto& event) { return event.name == "countdown-tick"; });
    };
    // Three ticks are out and the countdown waits for the fourth: the cancel comes.
    for (int tick = 1; tick <= 3; ++tick) {
        ASSERT_TRUE(test::eventually([&] { return ticks_out() >= tick; }));
        ASSERT_TRUE(clock.wait_for_timers(1));  // a tick's own wait: the last one ended before the tick
        // The clock moves only once the starter is waiting on it; moved earlier, the wait would
        // begin at the later time and not end. Two advances for three ticks leave the start
        // waiting after the values 10, 9 and 8.
        if (tick < 3) clock.advance(1s);
    }
    ASSERT_TRUE(cancel_active_recording(host, services, controller));
    EXPECT_EQ(phase(), RecordingPhase::Idle);
    // The cancel ends the countdown at once: the start answers without the clock moving on.
    starter.join();
    ASSERT_FALSE(*answer);
    EXPECT_EQ((*answer).error().message, "Recording countdown cancelled");
    // No capture session was ever opened: the screen is not touched before the countdown is over.
    EXPECT_TRUE(capture_host.sessions().empty());
    // One event, the start's: the cancel of a countdown sends none.
    auto cancelled = events_named("recording_cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].stage, "countdown");
    EXPECT_EQ(cancelled[0].reason_code, "user_cancelled");

    std::vector<std::uint32_t> ticks;
    for (const auto& event : host->take_events()) {
        // The payload of a tick is a bare number, not an object, so it converts directly.
        if (event.name == "countdown-tick") ticks.push_back(event.payload.get<std::uint32_t>());
    }
    EXPECT_EQ(ticks, (std::vector<std::uint32_t>{10, 9, 8}));
    const auto calls = host->take_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "hide countdown"), calls.end());
}

TEST_F(Lifecycle, ACountdownEndedByACancelGoesNoFurtherBeforeThePhaseIsIdle) {
    // The cancel ends the countdown first and sets the phase idle after: a
    // start that wakes in between must not go on to capture and upload.
    zolmi::test::ManualClock clock;
    std::optional<std::expected<std::string, StartRecordingError>> answer;
    std::thread starter([&] {
        StartRecordingRequest request;
        request.countdown_seconds = 3;
        answer = start_recording(host, services, controller, request, clock);
    });
    // A registered timer proves that the start has reached its countdown, so the recording id is
    // set in the state read next.
    ASSERT_TRUE(clock.wait_for_timers(1));
    const auto id = controller.state().copy().recording_id;
    ASSERT_TRUE(id);
    // Does only the first half of a cancel: the countdown ends while the phase is left as it was.
    // This holds open the gap in which the start wakes up.
    controller.cancel_countdown(id);
    starter.join();
    ASSERT_FALSE(*answer);
    EXPECT_EQ((*answer).error().message, "Recording countdown cancelled");
    EXPECT_TRUE(capture_host.sessions().empty());
    // Neither a capture nor an upload began, so the start must go by the ended countdown and not
    // by the phase, which is not idle yet.
    EXPECT_TRUE(upload_requests.empty());
    // The second half: with the phase still at countdown, a full cancel is accepted and brings it
    // to idle.
    ASSERT_TRUE(cancel_active_recording(host, services, controller));
    EXPECT_EQ(phase(), RecordingPhase::Idle);
}

TEST_F(Lifecycle, AStopThatFindsTheRecordingEndedByItselfAnswersHowItEnded) {
    auto id = start(RecordingMode::Instant);
    ASSERT_TRUE(id) << id.error().message;
    // The user's stop has read "recording"; a failed write ends the recording
    // on its own thread before the stop takes it.
    auto ended = controller.take_session_for_ending(*host, true);
    ASSERT_TRUE(ended);
    // Taking the session moved the phase on. Writing it back directly, without an event, recreates
    // what the user's stop had read before it lost the race.
    controller.state().with([](RecordingStateDto& s) { s.phase = RecordingPhase::Recording; });
    // Filed under the recording's id, so the stop below can answer with this failure instead of
    // saying that nothing was recording.
    controller.note_recording_failure(*id, core::Error("Your disk is full."));
    auto stopped = stop_and_finalize_recording(host, services, controller);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().to_string(), "Your disk is full.");
    // Once taken, the session belongs to the test, and the fixture's destructor no longer sees it;
    // it has to be torn down here, and the phase set to idle by hand.
    discard_recording_parts(services, std::move(*ended));
    controller.set_recording_phase(*host, RecordingPhase::Idle);
}

// The disk fills while the start waits for the upload's initiation: the pump
// finds it full at its first write, and the start is then cancelled before it
// stores its session. That failure belonged to a recording that never ran:
// no later stop answers it, and the next recording's stop answers for itself.
TEST_F(Lifecycle, AFailedWriteOfAStartThatNeverRanIsNoLaterStopsAnswer) {
    // Set to zero only now because the free-space check has passed by this point; an empty disk
    // from the outset would refuse the start before any pump ran.
    during_upload_start = [&] { desktop.set_free_disk_space(dir.path(), 0); };
    const auto failure_told = [&] {
        std::lock_guard lock(host->mutex);
        return std::any_of(host->events.begin(), host->events.end(),
                           [](const auto& event) { return event.name == "recording-failed"; });
    };
    // The pump is running by now; the session is not stored yet.
    services.start_cursor_tracker = [&](std::shared_ptr<RecordingClock>) -> core::Result<CursorTracking> {
        // Waits for the failure first and cancels second, which fixes the order of the two.
        // `EXPECT` is used because the fatal assertions cannot stand in a function that returns a
        // value.
        EXPECT_TRUE(test::eventually(failure_told));
        EXPECT_TRUE(cancel_active_recording(host, services, controller));
        return core::fail("no cursor tracker in this test");
    };
    auto refused = start(RecordingMode::Instant);
    ASSERT_FALSE(refused);
    // The cancel decides the answer: neither the full disk nor the tracker's own error reaches the
    // caller.
    EXPECT_EQ(refused.error().message, kCountdownCancelled);
    ASSERT_TRUE(failure_told());

    // A failure left over from the abandoned start would show up here as the disk sentence.
    auto idle_stop = stop_and_finalize_recording(host, services, controller);
    ASSERT_FALSE(idle_stop);
    EXPECT_EQ(idle_stop.error().to_string(), "no recording in progress");

    // The disk and both hooks go back to normal, so the second recording runs undisturbed and
    // whatever its stop answers is its own.
    desktop.set_free_disk_space(dir.path(), 10ULL << 30);
    during_upload_start = nullptr;
    services.start_cursor_tracker = nullptr;
    auto id = start(RecordingMode::Instant);
    ASSERT_TRUE(id) << id.error().message;
    record_frames(10);
    auto stopped = stop_and_finalize_recording(host, services, controller);
    ASSERT_TRUE(stopped) << stopped.error().chain();
    EXPECT_EQ(stopped->recording_id, *id);
    auto after = stop_and_finalize_recording(host, services, controller);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().to_string(), "no recording in progress");
}

// The file's last write fails (a full disk) while a cancel has the pump
// finish it: the recording was thrown away, and a later stop has nothing of
// it to answer.
TEST_F(Lifecycle, AFailedWriteWhileACancelFinishesTheFileIsNoLaterStopsAnswer) {
    // The session is put together by hand, without `start_recording`, so that the test controls
    // when writing starts to fail.
    const std::string id = core::new_uuid_v4_text();
    const auto path = dir / (id + ".mp4");
    // Shared between the test and the encoder's callback, which may run on the pump's thread;
    // hence an atomic behind a shared pointer.
    auto full = std::make_shared<std::atomic<bool>>(false);
    // The callback stands in for the disk: it lets writes pass until the flag is set, then reports
    // ENOSPC. The encoder has to open first, as a failure at that point would leave no pump to
    // test.
    auto encoder = open_mp4_encoder(path, EncoderSettings{1000000, 64, 64, 30}, [full](std::uint64_t) -> core::Status {
        if (full->load()) return core::fail(core::io_error(ENOSPC, "write recording file"));
        return {};
    });
    ASSERT_TRUE(encoder) << encoder.error().chain();
    full->store(true);  // the header is all the disk took
    // Four places hold the three frames sent below even if the pump has not taken one yet, so the
    // sends do not wait for it.
    auto [frames_tx, frames_rx] = core::Channel<capture::CapturedFrame>::bounded(4);
    auto [stop_tx, stop_rx] = core::Oneshot<void>::make();
    auto clock = std::make_shared<RecordingClock>();
    // One instant serves as the pump's origin, the start of the counters, the session's start and
    // the time of the first frame, so the frames lie at 0, 33 and 66 ms.
    const Instant first = clock->now();
    EncoderPumpInputs in;
    in.encoder = std::move(*encoder);
    in.recording_id = id;
    in.output_path = path;
    in.origin = first;
    in.video = std::move(frames_rx);
    in.clock = clock;
    in.video_counters = VideoCounters(first);
    in.stop = std::move(stop_rx);
    in.output_size = {64, 64};
    // As the capture pipeline reports it.
    in.on_write_failure = [this, id](const core::Error& error) {
        controller.note_recording_failure(id, recording_write_failure(error));
    };
    auto pump = spawn_encoder_pump(std::move(in));
    ASSERT_TRUE(pump);
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(frames_tx.send(capture::CapturedFrame{std::vector<std::uint8_t>(64 * 64 * 4, 0x40),
                                                          first + k * 33ms, 64, 64}));
    }
    ActiveRecording active;
    active.recording_id = id;
    active.output_path = path;
    active.clock = clock;
    active.started_at = first;
    active.encoder_pump = std::move(*pump);
    active.pump_stop = std::move(stop_tx);
    // The session can be published only into a start that is still current, so the state first
    // gets the countdown phase under the same id.
    controller.set_recording_phase(*host, RecordingPhase::Countdown, id);
    ASSERT_TRUE(controller.publish_started_session(*host, std::move(active)));

    ASSERT_TRUE(cancel_active_recording(host, services, controller));
    EXPECT_EQ(phase(), RecordingPhase::Idle);
    // The pump reported its failed write under this id while the cancel was finishing it; the stop
    // must not bring that failure back.
    auto later = stop_and_finalize_recording(host, services, controller);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().to_string(), "no recording in progress");
}

// A stop that finds no media sample in the file (a stop as soon as the
// recording started, before its first frame reached the file) keeps nothing:
// the header alone is not a recording, so there is no upload finish, no link,
// no editor, and the file goes; telemetry hears of it.
TEST_F(Lifecycle, AStopWithoutAnyMediaSampleKeepsNothing) {
    std::atomic<int> editors = 0;
    services.open_studio_editor = [&](std::string_view) -> core::Status {
        ++editors;
        return {};
    };
    // Both modes run because they end differently: instant waits for the upload's link, studio
    // opens the editor. With an empty recording neither may happen.
    for (RecordingMode mode : {RecordingMode::Instant, RecordingMode::Studio}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const std::string id = core::new_uuid_v4_text();
        const auto path = dir / (id + ".mp4");
        auto encoder = open_mp4_encoder(path, EncoderSettings{1000000, 64, 64, 30});
        ASSERT_TRUE(encoder) << encoder.error().chain();
        auto [frames_tx, frames_rx] = core::Channel<capture::CapturedFrame>::bounded(4);
        auto [stop_tx, stop_rx] = core::Oneshot<void>::make();
        auto clock = std::make_shared<RecordingClock>();
        EncoderPumpInputs in;
        in.encoder = std::move(*encoder);
        in.recording_id = id;
        in.output_path = path;
        in.origin = clock->now();
        in.video = std::move(frames_rx);
        in.clock = clock;
        in.video_counters = VideoCounters(clock->now());
        in.stop = std::move(stop_rx);
        in.output_size = {64, 64};
        auto pump = spawn_encoder_pump(std::move(in));
        ASSERT_TRUE(pump);
        // The video source ends without having sent a frame.
        auto source = std::make_shared<core::Sender<capture::CapturedFrame>>(std::move(frames_tx));
        ActiveRecording active;
        active.recording_id = id;
        active.output_path = path;
        active.mode = mode;
        active.clock = clock;
        active.started_at = clock->now();
        active.encoder_pump = std::move(*pump);
        active.pump_stop = std::move(stop_tx);
        active.upload = upload.handle();
        // Resetting the sender closes the channel, which tells the pump that no frame will come.
        // The sender is held through a shared pointer because the action is stored as a copyable
        // function.
        active.stop_action = [source] { source->reset(); };
        controller.set_recording_phase(*host, RecordingPhase::Countdown, id);
        ASSERT_TRUE(controller.publish_started_session(*host, std::move(active)));

        auto stopped = stop_and_finalize_recording(host, services, controller);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().to_string(), kNothingWritten);
        // The header had been written when the encoder opened, so there was a file to delete.
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(phase(), RecordingPhase::Idle);
    }
    EXPECT_EQ(upload.finishes.load(), 0);
    // One abort for each of the two modes: the upload is given up, not left open.
    EXPECT_EQ(upload.abort_tasks.load(), 2);
    EXPECT_FALSE(controller.get_last_share_link());
    EXPECT_EQ(editors.load(), 0);
    const auto phases_seen = phases();
    // Searched over both rounds: a stop that keeps nothing must not show the uploading phase even
    // for a moment.
    EXPECT_EQ(std::find(phases_seen.begin(), phases_seen.end(), RecordingPhase::Uploading), phases_seen.end());
    const auto failed = events_named("recording_failed");
    ASSERT_EQ(failed.size(), 2u);
    for (const auto& event : failed) {
        EXPECT_EQ(event.stage, "capture");
        EXPECT_EQ(event.reason_code, "capture_produced_no_bytes");
    }
}

TEST_F(Lifecycle, CancelWhileTheCaptureStartsTearsItDownAndAnswersTheCancel) {
    // The cancel comes from inside the start, when capture is running but no session is stored;
    // the start has to notice it and undo its own work.
    during_upload_start = [&] { ASSERT_TRUE(cancel_active_recording(host, services, controller)); };
    auto answer = start(RecordingMode::Instant);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Recording countdown cancelled");
    EXPECT_EQ(phase(), RecordingPhase::Idle);
    EXPECT_FALSE(controller.session().with([](const auto& s) { return s.has_value(); }));
    // The upload's handle is given out after the cancel has already returned, so only the start
    // can abort it.
    EXPECT_EQ(upload.abort_tasks.load(), 1);
    ASSERT_EQ(upload_requests.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(upload_requests[0].output_path));
    // A session is listed, so the capture had been opened; it must have been stopped as well.
    EXPECT_FALSE(capture_host.sessions().back().running);
}

// A real stop holds the recording (it is probing the finished file) while a
// cancel, a second stop and a new start come: each gets a clear answer and
// the stop ends with its share link.
TEST_F(Lifecycle, CancelStopAndStartWhileAStopOwnsTheRecording) {
    // Optionals keep "the hook never ran" apart from a refusal; an unset one fails the assertion
    // before it is read.
    std::optional<core::Status> cancelled;
    std::optional<core::Result<RecordingMetadata>> second_stop;
    std::optional<std::expected<std::string, StartRecordingError>> second_start;
    // The probe runs while the stop owns the recording, so calling back from here puts the other
    // requests in the middle of it without threads. This also requires that the stop holds no lock
    // here that those calls need. Answering no duration does not make the stop fail.
    services.probe_recording_duration = [&](const std::filesystem::path&) -> std::optional<std::uint64_t> {
        cancelled = cancel_active_recording(host, services, controller);
        second_stop = stop_and_finalize_recording(host, services, controller);
        second_start = start(RecordingMode::Instant);
        return std::nullopt;
    };
    auto id = start(RecordingMode::Instant);
    ASSERT_TRUE(id) << id.error().message;
    record_frames(10);
    auto stopped = stop_and_finalize_recording(host, services, controller);
    ASSERT_TRUE(stopped) << stopped.error().chain();

    ASSERT_TRUE(cancelled && second_stop && second_start);
    ASSERT_FALSE(*cancelled);
    EXPECT_EQ(cancelled->error().to_string(), kAlreadyStopping);
    ASSERT_FALSE(*second_stop);
    EXPECT_EQ(second_stop->error().to_string(), kAlreadyStopping);
    // The refusal counts as an expected one, so a caller can tell a doubled stop from a real
    // failure.
    EXPECT_TRUE(is_expected_stop_error(second_stop->error()));
    ASSERT_FALSE(*second_start);
    EXPECT_EQ(second_start->error().message, "a recording is already in progress");

    EXPECT_EQ(phase(), RecordingPhase::Idle);
    EXPECT_TRUE(controller.get_last_share_link());
    // A refused cancel must not be reported as a cancelled recording.
    EXPECT_TRUE(events_named("recording_cancelled").empty());
}

// While a cancel tears a recording down the phase is stopping: a stop and a
// start get a clear answer, and the cancel's end leaves a newer state alone.
TEST_F(Lifecycle, StopAndStartWhileACancelTearsDown) {
    std::optional<core::Result<RecordingMetadata>> stop_during;
    std::optional<std::expected<std::string, StartRecordingError>> start_during;
    auto id = start(RecordingMode::Instant);
    ASSERT_TRUE(id) << id.error().message;
    record_frames(5);
    // The cancel calls this service part-way through its teardown, which gives the test a fixed
    // point between the stopping phase and idle.
    services.end_agent_bridge_session = [&](std::string_view) {
        stop_during = stop_and_finalize_recording(host, services, controller);
        start_during = start(RecordingMode::Instant);
    };
    ASSERT_TRUE(cancel_active_recording(host, services, controller));
    ASSERT_TRUE(stop_during && start_during);
    ASSERT_FALSE(*stop_during);
    EXPECT_EQ(stop_during->error().to_string(), kAlreadyStopping);
    ASSERT_FALSE(*start_during);
    EXPECT_EQ(start_during->error().message, "a recording is already in progress");
    // The refused stop and start have left no trace: the cancel completes, the phase is idle and
    // the file is gone.
    EXPECT_EQ(phase(), RecordingPhase::Idle);
    EXPECT_FALSE(std::filesystem::exists(dir / "recordings" / (*id + ".mp4")));
}

TEST_F(Lifecycle, RefusedStarts) {
    // Signed out, instant: the fixed answer and one blocked event.
    token.reset();
    auto instant = start(RecordingMode::Instant);
    ASSERT_FALSE(instant);
    // Without a service refusal behind it the answer still carries `code` and `level`, as null, so
    // its shape stays the same for the reader.
    EXPECT_EQ(to_json(instant.error()).dump(), R"({"message":"Not signed in","code":null,"level":null})");
    auto blocked = events_named("recording_blocked");
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].reason_code, "sign_in_required");

    // Signed out, local: its own sentence and no event.
    auto local = start(RecordingMode::Local);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().message, "Sign in to Zolmi to start a local recording.");
    // Still the one event from the instant start: the local refusal added none.
    EXPECT_EQ(events_named("recording_blocked").size(), 1u);

    // Busy.
    token = "session-token";
    // Only the phase is set and no session is stored, so the refusal rests on the phase alone.
    // That is what covers a start that is still in its countdown.
    controller.set_recording_phase(*host, RecordingPhase::Countdown, "other");
    auto busy = start(RecordingMode::Instant);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message, "a recording is already in progress");
    controller.set_recording_phase(*host, RecordingPhase::Idle);

    // Too little free space: nothing starts, the phase stays idle.
    desktop.set_free_disk_space(dir.path(), 2147483648ULL);
    // 2147483648 bytes are 2 GiB, below the 5 GiB demanded; the message shows them as "2.0 GB".
    auto full = start(RecordingMode::Instant);
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().message.find("but only 2.0 GB is available."), std::string::npos);
    EXPECT_EQ(phase(), RecordingPhase::Idle);
    EXPECT_TRUE(capture_host.sessions().empty());
}

// A disk that fills between the free-space check and the start's own
// writes (the local recording's status, its folder) answers the disk
// sentence, not the system's text, and leaves no folder behind.
TEST_F(Lifecycle, ALocalStartThatFindsTheDiskFullAnswersTheDiskSentence) {
    const auto folder = dir / "local" / "take";
    // Answers the local store's operations with an empty object, so the start gets past them and
    // reaches the step that fails.
    services.run_local_op = [](const core::json::Value&) -> core::Result<core::json::Value> {
        return core::json::Value::object();
    };
    services.local_recording_dir = [&](const std::string&) -> core::Result<std::filesystem::path> { return folder; };
    // The first full-disk error appears here, after the free-space check passed on the fixture's
    // 10 GiB. The start has to recognise the error code, since its own sentence replaces the
    // system's text.
    services.start_local_processing = [](const std::filesystem::path&) -> core::Status {
        return core::fail(core::io_error(ENOSPC));
    };
    auto refused = start(RecordingMode::Local);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "Your disk is full, so Zolmi could not start the recording. Free up some space, then record again.");
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(phase(), RecordingPhase::Idle);
}

TEST_F(Lifecycle, ARefusedSessionSignsOutOnlyFor401OrARevokedToken) {
    struct Case {
        const char* name;
        core::Error error;
        bool signs_out;
        std::string message;
    };
    service::ApiRefusal refused401{401, "Your session has ended. Sign in again.", "session_expired", "error"};
    service::ApiRefusal refused403{403, "Recording is not allowed on this plan.", "plan_limit", "warning"};
    // The first two carry a status and answer with the service's own sentence. The last two are
    // plain errors and keep the prefix of the failing step. Of the plain ones only the exact
    // revoked-token text signs out; a "401" somewhere in a text does not.
    const std::vector<Case> cases = {
        {"401 refusal", service::api_refusal_error(refused401), true, "Your session has ended. Sign in again."},
        {"403 refusal", service::api_refusal_error(refused403), false, "Recording is not allowed on this plan."},
        {"revoked token text", core::Error("Invalid or revoked token"), true,
         "start streaming upload: Invalid or revoked token"},
        {"401 in a text", core::Error("proxy said 401 Unauthorized"), false,
         "start streaming upload: proxy said 401 Unauthorized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that signs out resets the token, and without a new one the next start would be
        // refused before it reached the upload.
        token = "session-token";
        sign_outs = 0;
        upload_refusal = c.error;
        telemetry.clear();
        auto answer = start(RecordingMode::Instant);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, c.message);
        EXPECT_EQ(sign_outs, c.signs_out ? 1 : 0);
        EXPECT_EQ(phase(), RecordingPhase::Idle);
        EXPECT_FALSE(controller.session().with([](const auto& s) { return s.has_value(); }));
    }
    // The refusal's code and level reach the answer; its status names the event.
    upload_refusal = service::api_refusal_error(refused403);
    telemetry.clear();
    auto answer = start(RecordingMode::Instant);
    ASSERT_FALSE(answer);
    // The same 403 refusal as in the table, now checked for the fields a caller can act on besides
    // the message.
    EXPECT_EQ(answer.error().code, "plan_limit");
    EXPECT_EQ(answer.error().level, "warning");
    auto blocked = events_named("recording_blocked");
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].reason_code, "plan_limit");
    EXPECT_EQ(blocked[0].stage, "setup");
}

TEST(FreeDiskSpace, FiveGibibytesPass) {
    platform::desktop::Desktop desktop(small_desktop());
    const std::filesystem::path folder = "/data/zolmi/recordings";
    struct Case {
        std::optional<std::uint64_t> free;
        std::string expected;  // empty: passes
    };
    // The limit is 5 × 1024³ = 5368709120 bytes and is itself enough. One byte less is refused
    // although it is also shown as "5.0 GB", because the figure is rounded. Below a gigabyte the
    // unit changes: 524288000 / 1024² gives "500 MB". An unset value stands for a drive that
    // cannot be read.
    const std::vector<Case> cases = {
        {5368709120ULL, ""},
        {5368709119ULL,
         "Not enough free disk space to start recording. Zolmi needs at least 5.0 GB free in /data/zolmi/recordings "
         "for reliable capture, but only 5.0 GB is available."},
        {2147483648ULL,
         "Not enough free disk space to start recording. Zolmi needs at least 5.0 GB free in /data/zolmi/recordings "
         "for reliable capture, but only 2.0 GB is available."},
        {524288000ULL,
         "Not enough free disk space to start recording. Zolmi needs at least 5.0 GB free in /data/zolmi/recordings "
         "for reliable capture, but only 500 MB is available."},
        {std::nullopt, "check free space in /data/zolmi/recordings: The device is not ready. (os error 21)"},
    };
    for (const auto& c : cases) {
        // Set on a parent folder, while the check asks about a path two levels below it, so the
        // figure has to apply to everything under "/data".
        desktop.set_free_disk_space("/data", c.free);
        auto checked = check_free_disk_space(desktop, folder);
        if (c.expected.empty()) {
            EXPECT_TRUE(checked);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().chain(), c.expected);
        }
    }
}

TEST(EffectiveMetadata, WindowSourcesAreMarkedAndOthersCleared) {
    CaptureSourceDto window{CaptureSourceDto::Window{4}};
    CaptureSourceDto display{CaptureSourceDto::Display{1}};
    // With no metadata given, a window source still gets a complete entry built from the source
    // itself.
    auto made = effective_capture_source_metadata(std::nullopt, window);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->source_tab, RecordingSourceTab::Window);
    EXPECT_EQ(made->source, window);
    EXPECT_EQ(made->window_capture, WindowCaptureModeDto::Window);

    CaptureSourceMetadataDto given;
    given.window_title = "Notes";
    given.window_capture = WindowCaptureModeDto::Area;
    // The given window mode is stale for a display or a missing source and is cleared; for a
    // window source, below, the given title survives.
    EXPECT_EQ(effective_capture_source_metadata(given, display)->window_capture, std::nullopt);
    EXPECT_EQ(effective_capture_source_metadata(given, std::nullopt)->window_capture, std::nullopt);
    EXPECT_EQ(effective_capture_source_metadata(given, window)->window_title, "Notes");
    // With neither metadata nor a window there is nothing to describe, so the result stays empty.
    EXPECT_FALSE(effective_capture_source_metadata(std::nullopt, display));
}

// The studio finish writes the link only into its own recording's record and
// clears the upload slot only while it holds its own upload.
TEST(StudioUploadFinish, TouchesOnlyItsOwnRecordAndSlot) {
    auto host = std::make_shared<FakeRecorderHost>();
    auto controller = new_recording_controller("https://zolmi.test");
    RecordingServices services;
    std::vector<std::string> written;
    // Notes which recording's metadata is written and hands the record back unchanged, as the
    // service's answer.
    services.write_studio_metadata = [&](const RecordingController&, StudioRecordingDto record) {
        written.push_back(record.recording_id);
        return record;
    };
    // Makes an upload that is already finishing: a thread whose result is the link. The link is
    // captured by value, so the thread does not depend on this call's argument.
    auto finishing = [](ShareLink link) {
        return CHECKED_VALUE(core::spawn_thread({.name = "finish"}, [link]() -> core::Result<ShareLink> { return link; }));
    };
    const ShareLink link{"v9", "p9", "https://zolmi.test/v/p9"};

    // A newer recording's record and upload are in place.
    StudioRecordingDto newer;
    newer.recording_id = "newer";
    controller.studio_record().replace(newer);
    auto newer_control = std::make_shared<UploadDouble::Control>();
    controller.upload_control_slot().replace(newer_control);
    // The older recording's upload finishes late. Its link still becomes the last share link, but
    // the record and the slot belong to "newer" and stay as they are. Ownership of the slot is
    // decided by the control object's identity, hence a fresh one here.
    finish_studio_upload(host, services, controller, "older", std::make_shared<UploadDouble::Control>(), finishing(link));
    EXPECT_EQ(controller.get_last_share_link(), link);
    EXPECT_FALSE(controller.studio_record().copy()->share_url);
    EXPECT_EQ(controller.upload_control_slot().copy(), newer_control);
    EXPECT_TRUE(written.empty());

    // Its own record and slot.
    finish_studio_upload(host, services, controller, "newer", newer_control, finishing(link));
    EXPECT_EQ(controller.studio_record().copy()->share_url, "https://zolmi.test/v/p9");
    EXPECT_EQ(controller.studio_record().copy()->remote_public_id, "p9");
    EXPECT_EQ(controller.upload_control_slot().copy(), nullptr);
    EXPECT_EQ(written, std::vector<std::string>{"newer"});
    std::vector<std::string> names;
    for (const auto& event : host->take_events()) names.push_back(event.name);
    // The late finish sent only the first event, as it changed no record; the other two come from
    // the second call. Taking the events also empties the log for the check at the end.
    EXPECT_EQ(names, (std::vector<std::string>{"share-link-ready", "share-link-ready", "studio-recording-updated"}));

    // A failed upload stores nothing and still clears its slot.
    auto failing = std::move(*core::spawn_thread(
        {.name = "finish"}, []() -> core::Result<ShareLink> { return core::fail("complete refused"); }));
    // The slot is filled and the last link cleared again, so that the results below can only come
    // from the failing call and not from the one before.
    controller.upload_control_slot().replace(newer_control);
    controller.last_share_link().replace(std::nullopt);
    finish_studio_upload(host, services, controller, "newer", newer_control, std::move(failing));
    EXPECT_FALSE(controller.get_last_share_link());
    EXPECT_EQ(controller.upload_control_slot().copy(), nullptr);
    EXPECT_TRUE(host->take_events().empty());
}

}  // namespace
}  // namespace zolmi::recording
