#include "commands/recording_commands.hpp"

#include <memory>

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "commands/object_readers.hpp"
#include "commands/recording_wiring.hpp"
#include "recording/cancel_recording.hpp"
#include "recording/capture_source.hpp"
#include "recording/recorder_host.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_enums.hpp"
#include "recording/recording_errors.hpp"
#include "recording/recording_options.hpp"
#include "recording/start_failure.hpp"
#include "recording/start_recording.hpp"
#include "recording/stop_recording.hpp"

namespace zolmi::commands {
namespace {

using recording::RecorderHost;
using recording::RecordingController;

core::Result<std::shared_ptr<RecorderHost>> recorder_host(const fw::Invoke& call) {
    return injected_state<RecorderHost>(call, "app");
}

// The start's arguments, all optional, read in the catalogue's order.
core::Result<recording::StartRecordingRequest> read_start_request(const fw::Invoke& call) {
    recording::StartRecordingRequest out;
    auto source = read_optional_capture_source_arg(call, "source");
    if (!source) return core::fail(std::move(source.error()));
    out.source = std::move(*source);
    auto audio = read_optional_arg(call, "audio", recording::audio_options_record().kind());
    if (!audio) return core::fail(std::move(audio.error()));
    if (*audio) out.audio = std::move(**audio);
    auto video = read_optional_arg(call, "video", recording::video_options_record().kind());
    if (!video) return core::fail(std::move(video.error()));
    if (*video) out.video = std::move(**video);
    auto webcam = read_optional_arg(call, "webcam", recording::webcam_capture_record().kind());
    if (!webcam) return core::fail(std::move(webcam.error()));
    out.webcam = std::move(*webcam);
    auto metadata = read_optional_arg(call, "captureSourceMetadata", recording::capture_source_metadata_record().kind());
    if (!metadata) return core::fail(std::move(metadata.error()));
    out.capture_source_metadata = std::move(*metadata);
    auto mode = read_optional_arg(call, "mode", recording::enumeration<recording::RecordingMode>().kind());
    if (!mode) return core::fail(std::move(mode.error()));
    if (*mode) out.mode = **mode;
    auto countdown = read_optional_arg(call, "countdownSeconds", args::small_count());
    if (!countdown) return core::fail(std::move(countdown.error()));
    out.countdown_seconds = *countdown;
    auto intent = read_optional_arg(call, "intent", recording::recording_intent_record().kind());
    if (!intent) return core::fail(std::move(intent.error()));
    out.intent = std::move(*intent);
    return out;
}

}  // namespace

void start_recording_task(fw::Invoke call, Arrival arrival) {
    fw::AppHandle app = injected_app(call);
    auto rec = injected_state<RecordingController>(call, "rec");
    if (!rec) return reject(call, rec.error());
    auto host = recorder_host(call);
    if (!host) return reject(call, host.error());
    auto request = read_start_request(call);
    if (!request) return reject(call, request.error());
    auto started = recording::start_recording(*host, recording_services(app), **rec, std::move(*request),
                                              core::Clock::system(), &arrival);
    if (!started) {
        call.responder().reject(core::json::Value(recording::to_json(started.error())));
        return;
    }
    answer_value(call, *started);
}

void stop_recording_task(fw::Invoke call, Arrival arrival) {
    fw::AppHandle app = injected_app(call);
    auto rec = injected_state<RecordingController>(call, "rec");
    if (!rec) return reject(call, rec.error());
    auto host = recorder_host(call);
    if (!host) return reject(call, host.error());
    arrival.ends_recording();
    // A start that arrived before this stop is waited for, so the stop meets
    // its recording; one that a later cancel reached is the cancel's, and one
    // that never comes to take effect is ended here.
    auto earlier = arrival.wait_for_earlier();
    if (earlier.start_cancelled) {
        arrival.took_effect();
        return answer_chain(call, core::Status(core::fail(recording::no_recording_in_progress_error())));
    }
    const bool ended_a_start = recording::end_starts_left_behind(**host, **rec, earlier.left_behind);
    auto stopped = recording::stop_and_finalize_recording(*host, recording_services(app), **rec, std::nullopt,
                                                          [&arrival] { arrival.took_effect(); });
    if (!stopped && ended_a_start && stopped.error().find<recording::NoRecordingInProgress>() != nullptr) {
        // What this stop did: it ended a start that had not begun recording.
        return answer_chain(call, core::Status(core::fail(recording::start_ended_before_recording_error())));
    }
    answer_chain(call, stopped);
}

void cancel_recording_task(fw::Invoke call, Arrival arrival) {
    fw::AppHandle app = injected_app(call);
    auto rec = injected_state<RecordingController>(call, "rec");
    if (!rec) return reject(call, rec.error());
    auto host = recorder_host(call);
    if (!host) return reject(call, host.error());
    arrival.ends_recording();
    // Overtakes a stop or pause that waits for a start: that start is
    // reached through its token, even while it still prepares (never waited
    // for); a start that arrived after this cancel is not touched.
    arrival.wait_for_earlier_cancel();
    if (auto order = app.try_state<recording::RecorderCommandOrder>()) order->cancel_starts_before(arrival.number());
    answer_chain(call, recording::cancel_active_recording(*host, recording_services(app), **rec, core::Clock::system(),
                                                          [&arrival] { arrival.took_effect(); }));
}

void probe_screen_capture_task(fw::Invoke call) {
    // No probe runs on this platform: the flag is read and ignored.
    auto strict = read_optional_arg(call, "strict", args::flag());
    if (!strict) return reject(call, strict.error());
    answer_value(call, true);
}

namespace {

// Pause and resume wait for the commands before them without a thread each:
// parked in the order, they run on its one waiting thread.
void steer_when_earlier_done(fw::Invoke call, Arrival arrival, bool pause) {
    auto rec = injected_state<RecordingController>(call, "rec");
    if (!rec) return reject(call, rec.error());
    auto host = recorder_host(call);
    if (!host) return reject(call, host.error());
    std::move(arrival).park([call = std::move(call), rec = std::move(*rec), host = std::move(*host),
                             pause](Arrival&, recording::RecorderCommandOrder::Earlier earlier) mutable {
        // After a start a later cancel reached, or one that never took
        // effect, there is nothing to pause: the answer is the recorder's own.
        if (earlier.start_cancelled) {
            return answer_chain(call, core::Status(core::fail(pause ? "not recording" : "not paused")));
        }
        answer_chain(call, pause ? rec->pause_active_recording(*host) : rec->resume_active_recording(*host));
    });
}

}  // namespace

void pause_recording_task(fw::Invoke call, Arrival arrival) { steer_when_earlier_done(std::move(call), std::move(arrival), true); }

void resume_recording_task(fw::Invoke call, Arrival arrival) {
    steer_when_earlier_done(std::move(call), std::move(arrival), false);
}

void handle_set_mic_muted(fw::Invoke& call) {
    auto rec = injected_state<RecordingController>(call, "rec");
    if (!rec) return reject(call, rec.error());
    auto muted = read_arg(call, "muted", args::flag());
    if (!muted) return reject(call, muted.error());
    answer_chain(call, (*rec)->set_active_mic_muted(*muted));
}

void handle_get_recording_state(fw::Invoke& call) {
    auto rec = injected_state<RecordingController>(call, "rec");
    if (!rec) return reject(call, rec.error());
    answer_value(call, (*rec)->snapshot_recording_state());
}

void handle_get_last_share_link(fw::Invoke& call) {
    auto rec = injected_state<RecordingController>(call, "rec");
    if (!rec) return reject(call, rec.error());
    answer_value(call, (*rec)->get_last_share_link());
}

}  // namespace zolmi::commands
