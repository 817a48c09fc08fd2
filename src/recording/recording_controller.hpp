#pragma once

// The one state machine of the recorder. A cheap handle: copies share every
// part, and each part has its own lock. Every operation takes one lock at a
// time, copies or swaps what it needs and releases it before it emits an
// event, waits, or calls into another subsystem.
//
// The nestings the recorder allows, always in this order: the session lock,
// then the state lock or the clock's locks (pause lock, then span lock); and
// the upload control slot's lock while the cancel runs the upload's abort.
// The session and the phase change together under the session lock (a start
// stores its session and moves to recording, a stop or cancel takes it and
// moves to stopping, a pause moves the phase and pauses the clock), so no
// path ever sees the recording phase without its session. The state lock is
// a leaf: nothing is locked, awaited or emitted while it is held.

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capture/audio_capture.hpp"
#include "core/cancel.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/sync.hpp"
#include "core/task.hpp"
#include "recording/capture_source.hpp"
#include "recording/locked.hpp"
#include "recording/output_size.hpp"
#include "recording/recorder_host.hpp"
#include "recording/recording_clock.hpp"
#include "recording/recording_options.hpp"
#include "recording/recording_records.hpp"
#include "recording/recording_state.hpp"

namespace zolmi::recording {

struct CaptureRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const CaptureRect&) const = default;
};

// What is recorded of the screen: the recorded rectangle on the desktop, the
// same rectangle relative to its monitor, and the output size.
struct ScreenGeometry {
    CaptureRect recorded;
    CaptureRect local;
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
};

// The control of a streaming upload as the recorder holds it. Its one
// operation raises the upload's abort flag, marks the upload aborted unless
// it already completed, and wakes the upload's tasks.
class UploadControl {
public:
    virtual ~UploadControl() = default;
    virtual void abort() = 0;
};

// What the health sampler reads of a streaming upload, once per sample.
struct UploadStatusSample {
    std::uint64_t bytes_uploaded = 0;
    bool backpressure = false;
    bool failed = false;
};

// The running streaming upload, as the recording holds it.
struct UploadHandle {
    // Tells the upload's tail task to finish; the task's result is the share
    // link or the upload's failure (an abnormal end is the join's error).
    std::function<core::Task<core::Result<ShareLink>>()> finish;
    // Tells the tail task to abort; the task ends once it has.
    std::function<core::Task<core::Status>()> abort;
    std::shared_ptr<UploadControl> control;
    // Read under the upload status lock.
    std::function<UploadStatusSample()> status;
};

// The cursor tracker of a running recording, opaque to the recorder: `stop`
// ends its thread and gives back its track, which only the side-file writer
// reads.
struct CursorTracking {
    std::function<std::any()> stop;
};

// The running recording's parts: built by the start of the capture, taken
// out whole by the stop or the cancel, so only one of them ends a recording.
// The pump's stop signal, the sound captures and the cursor tracker join it
// with the capture pipeline that creates them.
struct ActiveRecording {
    // Stops the video source (screen capture or camera thread); run once.
    std::function<void()> stop_action;
    std::optional<ScreenGeometry> screen_geometry;  // absent for a camera
    std::string recording_id;
    std::filesystem::path output_path;
    std::string session_token;  // the desktop session token at start; never logged
    std::string service_origin;
    AudioOptionsDto audio;
    std::optional<CaptureSourceMetadataDto> capture_source_metadata;  // as normalised at start
    std::optional<WebcamCaptureDto> webcam;
    Instant started_at{};
    std::shared_ptr<RecordingClock> clock;
    // Its result: the bytes written, or the pump's error.
    core::Task<core::Result<std::uint64_t>> encoder_pump;
    core::OneshotSender<void> pump_stop;  // the pump's stop signal
    core::Task<void> state_ticker;
    // Ends the state ticker and the health sampler.
    core::CancelToken periodic_cancel;
    std::optional<capture::MicCapture> mic;
    std::optional<capture::LoopbackCapture> loopback;
    std::optional<CursorTracking> cursor_tracker;  // screen sources only
    std::optional<OutputSize> output_size;
    std::optional<UploadHandle> upload;  // present while a streaming upload runs
    // The first failed write of the recording file (set by the pump's report):
    // the stop keeps what was written and answers this failure.
    std::shared_ptr<Locked<std::optional<core::Error>>> write_failure;
    // The video source stopped by itself (a camera lost, a display
    // disconnected, a window closed): the recording ended there, keeping what
    // was recorded.
    std::shared_ptr<Locked<std::optional<core::Error>>> source_lost;
    bool camera_excluded = false;  // a window recording: the webcam bubble is outside the video
    RecordingMode mode = RecordingMode::Instant;
};

// What the shell's webcam bubble needs of the running recording.
struct ActiveRecordingWebcamState {
    std::optional<WebcamCaptureDto> webcam;
    RecordingMode mode = RecordingMode::Instant;
    std::optional<CaptureRect> recorded_rect;
};

class RecordingController {
public:
    explicit RecordingController(std::string service_origin);

    const std::string& service_origin() const { return *service_origin_; }

    // The only way the phase changes. Idle also clears the recording's fields
    // and puts away the webcam bubble, the cursor trail and the source
    // highlight. Emits "recording-state-changed" with a complete copy after
    // the state lock is released. Never fails.
    void set_recording_phase(const RecorderHost& host, RecordingPhase phase,
                             std::optional<std::string> recording_id = std::nullopt) const;
    // The same, only while the state still belongs to the recording `owner`
    // (its `recording_id`; none: a state without a recording): the end of a
    // recording never sets the phase over a newer one. False when it did not.
    bool set_recording_phase_if_owned(const RecorderHost& host, RecordingPhase phase,
                                      const std::optional<std::string>& owner,
                                      std::optional<std::string> recording_id = std::nullopt) const;
    // The same, while `still` holds for the state (tested under its lock).
    bool set_recording_phase_if(const RecorderHost& host, RecordingPhase phase,
                                const std::function<bool(const RecordingStateDto&)>& still,
                                std::optional<std::string> recording_id = std::nullopt) const;

    // Stores the session of a recording whose capture has started and moves
    // the phase from countdown to recording (elapsed time and bytes at 0), in
    // one step: only into an empty slot and only while the state is still
    // this recording's countdown and its start's token (`cancelled`) has not
    // fired; the microphone shows as active when the recording has one.
    // Otherwise the recording comes back, for its start to tear down: it was
    // cancelled meanwhile. The token is read under the session lock, so a
    // cancel or stop that fires it first never meets the recording after.
    std::expected<RecordingStateDto, ActiveRecording> publish_started_session(
        const RecorderHost& host, ActiveRecording active, const core::CancelToken& cancelled = {}) const;

    // Takes the running recording out for a stop or a cancel and, while the
    // state still belongs to it, moves the phase to stopping in the same step
    // (a start then finds the recorder busy and a second stop or cancel is
    // told the recording is already stopping). An open pause is closed into
    // the paused totals first when `resume_clock` (its span stays open).
    // With `only`, a session of another recording stays where it is.
    std::optional<ActiveRecording> take_session_for_ending(const RecorderHost& host, bool resume_clock,
                                                           const std::optional<std::string>& only = std::nullopt) const;

    // A recording that ended itself: the next stop answers how it ended
    // (once), until another recording starts. A file that could no longer be
    // written is noted as its failure at once; a lost video source, once its
    // stop has kept what was recorded, as that stop's result.
    // An end belongs to its recording alone: without an id only the end of
    // the recording whose session was stored last is taken, so the failure
    // of a start that never ran (or of a recording that was cancelled) is
    // never the answer for another one.
    void note_recording_failure(std::string recording_id, core::Error error) const;
    void note_recording_outcome(std::string recording_id, core::Result<RecordingMetadata> outcome) const;
    std::optional<core::Result<RecordingMetadata>> take_recording_outcome(
        const std::optional<std::string>& recording_id) const;

    // The countdown of the recording `recording_id` ends early when the
    // token fires: a cancel fires it.
    void register_countdown(const std::string& recording_id, core::CancelToken token) const;
    void end_countdown(const std::string& recording_id) const;
    // Fires the countdown of `recording_id` (any countdown when none).
    void cancel_countdown(const std::optional<std::string>& recording_id) const;

    RecordingStateDto snapshot_recording_state() const;

    // State events leave in the order of the states they show. Every copy
    // that will be sent takes a number while it is taken, under the state
    // lock (`next_state_number`), and goes out through one sender at a time
    // in that order: a copy whose number is below one already sent was
    // overtaken and is dropped, so the front end never sees "recording" again
    // after "stopping". A caller whose copy another thread is sending waits
    // for it (at most a second); a listener that changes the phase from
    // inside an emit has its copy sent right after. The ticker sends its copy
    // with `emit_tick` (false when it was overtaken).
    std::uint64_t next_state_number() const;
    bool emit_tick(const RecorderHost& host, const RecordingStateDto& copy, std::uint64_t number) const;

    core::Status pause_active_recording(const RecorderHost& host) const;
    core::Status resume_active_recording(const RecorderHost& host) const;
    core::Status set_active_mic_muted(bool muted) const;

    std::optional<ShareLink> get_last_share_link() const;
    void set_last_share_link(ShareLink link) const;

    std::optional<std::string> active_recording_id() const;
    bool has_active_upload() const;
    std::optional<ActiveRecordingWebcamState> active_recording_webcam_state() const;
    bool active_recording_webcam_flag() const;

    // The parts, for the operations that own their use (start, stop, cancel,
    // ticker, studio record, upload).
    Locked<RecordingStateDto>& state() const { return *state_; }
    Locked<std::optional<ActiveRecording>>& session() const { return *session_; }
    Locked<std::optional<ShareLink>>& last_share_link() const { return *last_share_link_; }
    Locked<std::optional<StudioRecordingDto>>& studio_record() const { return *studio_record_; }
    Locked<std::shared_ptr<UploadControl>>& upload_control_slot() const { return *upload_control_; }

    // The start gate: one permit, held by a start from its busy check until
    // the countdown, and by the recovery, relaunch-into-setup and update
    // operations so that they never overlap a start. A start that finds it
    // taken waits for it.
    core::Semaphore& start_gate() const { return *start_gate_; }
    // The gate for a caller that goes on only while the recorder is idle (a
    // start, a relaunch into setup): none at once when the phase is not idle,
    // nor as soon as it leaves idle while the caller waits. A recovery upload
    // holds the gate for the whole upload; the one who clicked is answered
    // then, not after it.
    std::optional<core::Semaphore::Permit> acquire_start_gate_while_idle() const;

private:
    // Pause and resume: under the session lock, the phase becomes `to` only
    // if it is still `from` and the session is there, and the clock follows
    // in the same step (a stop or cancel that came in between keeps its
    // phase and the clock stays as it was). Emits when it changed.
    core::Status move_phase(const RecorderHost& host, RecordingPhase from, RecordingPhase to, bool pause,
                            std::string_view wrong_phase_text) const;
    void emit_state(const RecorderHost& host, const RecordingStateDto& copy, bool idle, std::uint64_t number) const;

    std::shared_ptr<const std::string> service_origin_;
    std::shared_ptr<Locked<RecordingStateDto>> state_;
    std::shared_ptr<Locked<std::optional<ActiveRecording>>> session_;
    std::shared_ptr<Locked<std::optional<ShareLink>>> last_share_link_;
    std::shared_ptr<Locked<std::optional<StudioRecordingDto>>> studio_record_;
    std::shared_ptr<Locked<std::shared_ptr<UploadControl>>> upload_control_;
    std::shared_ptr<core::Semaphore> start_gate_;
    struct Countdown {
        std::string recording_id;
        core::CancelToken token;
    };
    std::shared_ptr<Locked<std::optional<Countdown>>> countdown_;
    struct EndedOnItsOwn {
        std::string recording_id;
        core::Result<RecordingMetadata> outcome;
    };
    struct Outcomes {
        // The recording whose session was stored last.
        std::optional<std::string> newest;
        std::optional<EndedOnItsOwn> ended;
    };
    std::shared_ptr<Locked<Outcomes>> outcomes_;
    struct EventOrder {
        std::atomic<std::uint64_t> next{1};
        std::mutex mutex;
        std::condition_variable sent;
        std::uint64_t last_sent = 0;  // the number of the newest copy let out
        std::map<std::uint64_t, core::json::OrderedValue> pending;
        bool sending = false;
        std::thread::id sender;
    };
    // Sends `payload` in its number's place; false when it was overtaken.
    bool emit_in_order(const RecorderHost& host, core::json::OrderedValue payload, std::uint64_t number) const;
    std::shared_ptr<EventOrder> event_order_;
    // Those waiting in `acquire_start_gate_while_idle`, told when the phase leaves idle.
    struct IdleWaiters {
        std::uint64_t next_key = 0;
        std::map<std::uint64_t, core::CancelToken> tokens;
    };
    std::shared_ptr<Locked<IdleWaiters>> idle_waiters_;
    void wake_idle_waiters() const;
};

RecordingController new_recording_controller(std::string service_origin);

}  // namespace zolmi::recording
