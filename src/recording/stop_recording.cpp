#include "recording/stop_recording.hpp"

#include <chrono>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "capture/audio_capture.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "recording/cancel_recording.hpp"
#include "recording/purge.hpp"
#include "recording/recording_errors.hpp"
#include "recording/recording_helpers.hpp"
#include "recording/share_link.hpp"
#include "recording/source_highlight.hpp"
#include "recording/start_failure.hpp"
#include "recording/start_recording.hpp"
#include "recording/studio_payload.hpp"
#include "service/telemetry_code.hpp"

namespace zolmi::recording {
namespace {

constexpr std::string_view kStopRecordingLogTarget = "zolmi_desktop_lib::recording";

constexpr std::string_view kMicMissingAtStop =
    "Microphone could not be started. Check Settings > Privacy & security > Microphone or choose another input.";

void track_failure(const RecordingServices& services, const std::string& recording_id, std::string_view stage,
                   std::string_view code) {
    if (!services.track_event) return;
    service::TelemetryEvent event("recording_failed");
    event.with_recording_id(recording_id).with_stage(std::string(stage)).with_reason_code_str(service::telemetry_code(code));
    services.track_event(std::move(event));
}

std::uint64_t wall_ms(Instant from, Instant to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// "recording-failed" {recording_id, code, message} and the notification.
void announce_recording_failure(const RecorderHost& host, const RecordingServices& services,
                                const std::string& recording_id, const core::Error& failure,
                                std::string_view fallback_code) {
    const auto* described = failure.find<capture::CaptureFailure>();
    const std::string message = failure.to_string();
    core::json::OrderedValue payload;
    payload["recording_id"] = recording_id;
    payload["code"] = described != nullptr ? described->reason : std::string(fallback_code);
    payload["message"] = message;
    (void)host.emit("recording-failed", payload);
    if (services.show_notification) services.show_notification("Zolmi", message);
}

// A recording that is not kept is never completed at the service.
void abort_upload(const std::optional<UploadHandle>& upload) {
    if (!upload) return;
    if (upload->control) upload->control->abort();
    if (upload->abort) {
        auto aborting = upload->abort();
        if (aborting.valid()) (void)aborting.join();
    }
}

}  // namespace

core::Error start_ended_before_recording_error() {
    return core::Error::with_cause(std::string(kCountdownCancelled), NoRecordingInProgress{});
}

bool end_starts_left_behind(const RecorderHost& host, const RecordingController& controller,
                            const std::vector<RecorderCommandOrder::StartLeftBehind>& starts) {
    for (const auto& start : starts) {
        start.cancelled.cancel();
        if (!start.recording_id) continue;
        // Under the state lock: either its capture has already published the
        // recording (the stop then finds it) or it never will.
        controller.set_recording_phase_if(host, RecordingPhase::Idle, [&](const RecordingStateDto& state) {
            return state.phase == RecordingPhase::Countdown && state.recording_id == start.recording_id;
        });
    }
    return !starts.empty();
}

core::Result<RecordingMetadata> stop_and_finalize_recording(std::shared_ptr<const RecorderHost> host,
                                                            const RecordingServices& services,
                                                            const RecordingController& controller,
                                                            const std::optional<std::string>& only_recording_id,
                                                            const std::function<void()>& took_effect) {
    // 1. Another stop or a cancel ending the recording gets its own clear
    // answer; after a recording that ended by itself, the answer is how it ended.
    const RecordingPhase phase = controller.state().with([](const RecordingStateDto& s) { return s.phase; });
    if (!only_recording_id && (phase == RecordingPhase::Stopping || phase == RecordingPhase::Idle)) {
        if (auto outcome = controller.take_recording_outcome(std::nullopt)) return std::move(*outcome);
    }
    if (phase == RecordingPhase::Stopping) return core::fail(already_stopping_error());
    if (phase != RecordingPhase::Recording && phase != RecordingPhase::Paused) {
        return core::fail(no_recording_in_progress_error());
    }

    // 2-4. In one step under the session lock: an open pause counts as paused
    // time (its span stays open), the session is taken and the phase becomes
    // stopping. No session: a cancel or another stop took it in between and
    // ends it; the phase is theirs.
    std::optional<ActiveRecording> taken = controller.take_session_for_ending(*host, true, only_recording_id);
    if (took_effect) took_effect();
    if (!taken) {
        // A recording that ended itself since the phase was read (a failed
        // write, a lost camera) answers how it ended, as in step 1.
        if (!only_recording_id) {
            if (auto outcome = controller.take_recording_outcome(std::nullopt)) return std::move(*outcome);
        }
        return core::fail(already_stopping_error());
    }
    ActiveRecording active = std::move(*taken);

    // 5.
    const Instant stopped_at =
        active.clock ? active.clock->recording_end().value_or(active.clock->now()) : Instant{};
    const bool mic_running = active.mic.has_value();
    const std::uint64_t clock_ms = active.clock ? active.clock->active_elapsed_us(active.started_at) / 1000 : 0;
    const std::string recording_id = active.recording_id;
    const std::filesystem::path output_path = active.output_path;

    // 6.
    if (services.end_agent_bridge_session) services.end_agent_bridge_session(recording_id);

    // 7.
    std::optional<std::any> cursor_track;
    if (active.cursor_tracker && active.cursor_tracker->stop) cursor_track = active.cursor_tracker->stop();

    // The ticker (and the detached health sampler) end at once.
    active.periodic_cancel.cancel();
    if (active.state_ticker.valid()) (void)active.state_ticker.join();

    // 9-12. The sound devices first, each handing over what it recorded up
    // to the stop: a capture thread slow to end must not let their backlog
    // run over meanwhile. Every device ends before any hand-over is waited
    // for: a pump slow to take the microphone's rest must not keep the
    // speakers' device running on its held buffers meanwhile.
    if (active.mic) capture::end_mic_stream_at(*active.mic, stopped_at);
    if (active.loopback) capture::end_loopback_stream_at(*active.loopback, stopped_at);
    if (active.mic) capture::stop_mic_capture(std::move(*std::exchange(active.mic, std::nullopt)));
    if (active.loopback) capture::stop_loopback_capture(std::move(*std::exchange(active.loopback, std::nullopt)));
    if (active.stop_action) std::exchange(active.stop_action, nullptr)();
    clear_source_highlight(*host);

    // 13, 14.
    active.pump_stop.send();
    std::uint64_t bytes = 0;
    std::optional<std::string_view> failure_code;
    auto joined = active.encoder_pump.join();
    if (!joined) {
        core::log::error(kStopRecordingLogTarget, "encoder pump join failed: " + joined.error().chain());
        failure_code = "encoder_pump_join_failed";
    } else if (!*joined) {
        core::log::error(kStopRecordingLogTarget, "encoder pump errored: " + joined->error().chain());
        failure_code = "encoder_pump_failed";
    } else {
        bytes = **joined;
        if (bytes == 0) failure_code = "capture_produced_no_bytes";
    }
    // A failed write: the file keeps what reached it, its real size counts,
    // and the failure is the answer whatever else happened.
    std::optional<core::Error> write_failure;
    if (active.write_failure) write_failure = active.write_failure->copy();
    std::string write_failure_code;
    if (write_failure) {
        if (bytes == 0) bytes = file_size_or_zero(output_path);
        write_failure = recording_write_failure(*write_failure);
        const auto* failure = write_failure->find<capture::CaptureFailure>();
        write_failure_code = failure != nullptr ? failure->reason : "recording_write_failed";
        failure_code = write_failure_code;
        // A stop the user asked for answers it here: the next one has nothing more to say.
        if (!only_recording_id) (void)controller.take_recording_outcome(recording_id);
    }
    // A lost video source ended the recording: the file is whole and goes on
    // as any stopped recording does; telemetry hears of the loss (unless a
    // worse failure is the news).
    std::string source_lost_code;
    if (active.source_lost) {
        if (auto lost = active.source_lost->copy(); lost && !failure_code) {
            const auto* failure = lost->find<capture::CaptureFailure>();
            source_lost_code = failure != nullptr ? failure->reason : "source_lost";
            failure_code = source_lost_code;
            core::log::warn(kStopRecordingLogTarget, "recording stopped after its video source was lost; the file keeps what was recorded",
                            {{"recording_id", recording_id}, {"bytes", bytes}});
        }
    }

    // 15.
    if (failure_code && active.mode != RecordingMode::Local) {
        const bool capture_stage = *failure_code == "capture_produced_no_bytes" || !source_lost_code.empty();
        track_failure(services, recording_id, capture_stage ? "capture" : "media", *failure_code);
    }
    if (write_failure) {
        core::log::warn(kStopRecordingLogTarget, "recording stopped after a failed write; the file keeps what was written",
                        {{"recording_id", recording_id}, {"bytes", bytes}});
    }

    // A file without a media sample (a stop right after the start, or a
    // source lost before its first frame) holds nothing to keep: no upload,
    // no link, no editor, no local job, and the file goes.
    const bool pump_answered = failure_code && *failure_code == "capture_produced_no_bytes";
    if (!write_failure && bytes == 0 && (pump_answered || !mp4_holds_media(output_path))) {
        core::log::warn(kStopRecordingLogTarget, "recording stopped before anything was written; nothing is kept",
                        {{"recording_id", recording_id}});
        abort_upload(active.upload);
        if (active.mode == RecordingMode::Local) {
            if (services.cancel_local_processing) services.cancel_local_processing();
            if (auto trashed = trash_cancelled_local_recording(services, output_path.parent_path()); !trashed) {
                core::log::warn(kStopRecordingLogTarget, "empty local recording could not be removed: " + trashed.error().chain());
            }
        } else {
            delete_cancelled_recording_file(output_path);
        }
        controller.set_recording_phase_if_owned(*host, RecordingPhase::Idle, recording_id);
        return core::fail(nothing_written_error());
    }

    // 16.
    const std::uint64_t wall_duration = wall_ms(active.started_at, stopped_at);
    std::optional<std::uint64_t> probed;
    if (services.probe_recording_duration) probed = services.probe_recording_duration(output_path);
    const std::uint64_t duration = probed.value_or(clock_ms);
    const std::uint64_t gap = wall_duration > duration ? wall_duration - duration : duration - wall_duration;
    if (gap > 250) {
        core::log::info(kStopRecordingLogTarget, "using finalized MP4 duration for recording metadata",
                        {{"wall_duration_ms", wall_duration}, {"media_duration_ms", duration}});
    }

    // 17.
    if (active.audio.include_mic && !mic_running) {
        core::log::warn(kStopRecordingLogTarget, "recording finished without microphone input", {{"recording_id", recording_id}});
        core::json::OrderedValue payload;
        payload["message"] = std::string(kMicMissingAtStop);
        (void)host->emit("recording-audio-warning", payload);
        if (services.show_notification) services.show_notification("Zolmi", kMicMissingAtStop);
    }

    // 18.
    controller.state().with([&](RecordingStateDto& s) {
        if (s.recording_id != recording_id) return;
        s.elapsed_ms = duration;
        s.bytes_written = bytes;
    });

    // 19.
    if (cursor_track && services.write_recording_sidecars) {
        services.write_recording_sidecars(SidecarRequest{output_path, std::move(*cursor_track), duration,
                                                         active.screen_geometry, active.capture_source_metadata,
                                                         active.audio, active.webcam,
                                                         active.mode == RecordingMode::Studio});
    }

    const RecordingMetadata metadata{recording_id, output_path, bytes, duration};

    // 21. Local mode: no uploading phase.
    if (active.mode == RecordingMode::Local) {
        const std::filesystem::path folder = output_path.parent_path();
        // A recording cut short by a failed write is not processed as if it
        // were whole: its job ends with the recording's failure, and the file
        // stays in its folder.
        if (write_failure) {
            if (services.end_local_processing) services.end_local_processing(*write_failure);
            controller.set_recording_phase_if_owned(*host, RecordingPhase::Idle, recording_id);
            return core::fail(std::move(*write_failure));
        }
        core::Status handed = services.finish_local_capture
                                  ? services.finish_local_capture(folder, metadata)
                                  : core::Status(core::fail("local recordings are not available in this build"));
        if (!handed) {
            if (services.write_processing_diagnostic) {
                if (auto written = services.write_processing_diagnostic(folder, "capture_handoff_failed", handed.error());
                    !written) {
                    core::log::warn(kStopRecordingLogTarget,
                                    "local handoff diagnostic could not be saved: " + written.error().chain());
                }
            }
            if (services.cancel_local_processing) services.cancel_local_processing();
        }
        controller.set_recording_phase_if_owned(*host, RecordingPhase::Idle, recording_id);
        if (!handed) return core::fail(std::move(handed.error()));
        if (auto copied = host->write_clipboard_text((folder / "recording.arec").string()); !copied) {
            core::log::warn(kStopRecordingLogTarget, "local AREC clipboard write failed: " + copied.error().chain());
        }
        return metadata;
    }

    // A recording cut short by a failed write is never uploaded as if it were
    // whole: its upload is aborted and the file stays for the user to keep.
    if (write_failure) {
        abort_upload(active.upload);
        controller.set_recording_phase_if_owned(*host, RecordingPhase::Idle, recording_id);
        return core::fail(std::move(*write_failure));
    }

    // 20.
    controller.set_recording_phase_if_owned(*host, RecordingPhase::Uploading, recording_id, recording_id);
    std::optional<std::string> failure_text;
    bool upload_cancelled = false;
    if (active.mode == RecordingMode::Studio) {
        if (services.register_studio_recording) {
            services.register_studio_recording(
                controller, StudioRegistration{recording_id, output_path, bytes, duration, active.webcam, active.audio});
        }
        if (services.open_studio_editor) {
            if (auto opened = services.open_studio_editor("local-" + recording_id); !opened) {
                core::log::error(kStopRecordingLogTarget, "open editor (studio) failed: " + opened.error().to_string());
            }
        }
        if (active.upload && active.upload->finish) {
            auto control = active.upload->control;
            controller.upload_control_slot().replace(control);
            auto finish = active.upload->finish();
            auto spawned = core::spawn_thread(
                {.name = "zolmi-studio-up"},
                [host, services, controller, recording_id, control, finish = std::move(finish)]() mutable {
                    finish_studio_upload(host, services, controller, recording_id, control, std::move(finish));
                });
            if (!spawned) {
                core::log::error(kStopRecordingLogTarget, "studio uploader finish could not start: " + spawned.error().chain());
                controller.upload_control_slot().with([&](std::shared_ptr<UploadControl>& slot) {
                    if (slot == control) slot.reset();
                });
            }
        }
    } else if (active.upload && active.upload->finish) {
        auto control = active.upload->control;
        controller.upload_control_slot().replace(control);
        auto joined = active.upload->finish().join();
        if (!joined) {
            failure_text = joined.error().chain();
            core::log::error(kStopRecordingLogTarget, "uploader finish join failed: " + *failure_text);
            track_failure(services, recording_id, "upload", "upload_task_died");
        } else if (!*joined) {
            failure_text = joined->error().chain();
            if (is_upload_cancelled(joined->error())) {
                core::log::info(kStopRecordingLogTarget, "uploader finish cancelled");
                upload_cancelled = true;
            } else {
                core::log::error(kStopRecordingLogTarget, "uploader finish failed: " + *failure_text);
            }
        } else {
            const ShareLink& link = **joined;
            core::log::info(kStopRecordingLogTarget, "share link ready", {{"url", link.url}, {"mode", "instant"}});
            controller.set_last_share_link(link);
            announce_share_link(*host, link);
        }
        controller.upload_control_slot().with([&](std::shared_ptr<UploadControl>& slot) {
            if (slot == control) slot.reset();
        });
    }

    // 22.
    controller.set_recording_phase_if_owned(*host, RecordingPhase::Idle, recording_id);
    if (upload_cancelled) {
        return core::fail(upload_cancelled_error().context("recording saved locally but upload did not complete"));
    }
    if (failure_text) return core::fail(fmt::format("recording saved locally but upload did not complete: {}", *failure_text));
    return metadata;
}

void end_recording_after_write_failure(std::shared_ptr<const RecorderHost> host, RecordingServices services,
                                       RecordingController controller, std::string recording_id, core::Error cause) {
    core::Error failure = recording_write_failure(cause);
    controller.note_recording_failure(recording_id, failure);
    announce_recording_failure(*host, services, recording_id, failure, "recording_write_failed");
    stop_recording_after_write_failure(std::move(host), std::move(services), std::move(controller),
                                       std::move(recording_id));
}

void end_recording_after_source_loss(std::shared_ptr<const RecorderHost> host, RecordingServices services,
                                     RecordingController controller, std::string recording_id, core::Error failure) {
    // A stop or cancel that already took this recording ends it as asked.
    const bool running = controller.state().with([&](const RecordingStateDto& s) {
        return s.recording_id == recording_id &&
               (s.phase == RecordingPhase::Recording || s.phase == RecordingPhase::Paused);
    });
    if (!running) {
        core::log::info(kStopRecordingLogTarget, "video source lost while its recording was ending: " + failure.chain(),
                        {{"recording_id", recording_id}});
        return;
    }
    core::log::warn(kStopRecordingLogTarget, "video source lost; ending the recording: " + failure.chain(),
                    {{"recording_id", recording_id}});
    announce_recording_failure(*host, services, recording_id, failure, "source_lost");
    // The caller is the source's own thread, which the stop joins: the stop runs on its own.
    auto spawned = core::spawn_thread({.name = "zolmi-source-lost"}, [host, services, controller, recording_id]() {
        auto stopped = stop_and_finalize_recording(host, services, controller, recording_id);
        if (!stopped) {
            core::log::info(kStopRecordingLogTarget,
                            "recording ended after its video source was lost: " + stopped.error().chain(),
                            {{"recording_id", recording_id}});
            // Another stop or a cancel that took the recording first answers for it.
            if (is_expected_stop_error(stopped.error())) return;
        }
        // Kept for the next stop, unless a newer recording is already under way.
        if (controller.snapshot_recording_state().phase == RecordingPhase::Idle) {
            controller.note_recording_outcome(recording_id, std::move(stopped));
        }
    });
    if (!spawned) {
        core::log::error(kStopRecordingLogTarget, "the stop after a lost video source could not start: " + spawned.error().chain());
    }
}

void stop_recording_after_write_failure(std::shared_ptr<const RecorderHost> host, RecordingServices services,
                                        RecordingController controller, std::string recording_id) {
    // The stop waits for the pump, whose thread reports the failure: it runs on its own.
    auto spawned = core::spawn_thread({.name = "zolmi-write-fail"}, [host, services, controller, recording_id]() {
        auto stopped = stop_and_finalize_recording(host, services, controller, recording_id);
        if (!stopped && !is_expected_stop_error(stopped.error())) {
            core::log::info(kStopRecordingLogTarget, "recording ended after a failed write: " + stopped.error().chain(),
                            {{"recording_id", recording_id}});
        }
    });
    // Dropping the handle lets the stop run on by itself.
    if (!spawned) {
        core::log::error(kStopRecordingLogTarget, "the stop after a failed write could not start: " + spawned.error().chain());
    }
}

void finish_studio_upload(std::shared_ptr<const RecorderHost> host, const RecordingServices& services,
                          const RecordingController& controller, std::string recording_id,
                          std::shared_ptr<UploadControl> control, core::Task<core::Result<ShareLink>> finish) {
    auto joined = finish.join();
    if (!joined) {
        core::log::error(kStopRecordingLogTarget, "studio uploader finish join failed: " + joined.error().chain());
    } else if (!*joined) {
        core::log::error(kStopRecordingLogTarget, "studio uploader finish failed: " + joined->error().chain());
    } else {
        const ShareLink& link = **joined;
        core::log::info(kStopRecordingLogTarget, "studio upload ready", {{"url", link.url}});
        controller.set_last_share_link(link);
        (void)host->emit("share-link-ready", to_json(link));
        // Only this recording's record takes the link: another studio
        // recording may have replaced it since.
        std::optional<StudioRecordingDto> updated =
            controller.studio_record().with([&](std::optional<StudioRecordingDto>& record) {
                std::optional<StudioRecordingDto> copy;
                if (record && record->recording_id == recording_id) {
                    record->remote_public_id = link.public_id;
                    record->video_id = link.video_id;
                    record->share_url = link.url;
                    copy = *record;
                }
                return copy;
            });
        if (updated) {
            // The record is held without its companions' contents: the
            // rewrite reads them again and hands them on for the event. It
            // writes the record as the controller holds it by then, so a
            // camera saved meanwhile stays in the file.
            StudioRecordingDto published = services.write_studio_metadata
                                               ? services.write_studio_metadata(controller, std::move(*updated))
                                               : std::move(*updated);
            (void)host->emit("studio-recording-updated", studio_record_payload(std::move(published)));
        }
    }
    // Cleared only while it still holds this upload: a newer one may be finishing.
    controller.upload_control_slot().with([&](std::shared_ptr<UploadControl>& slot) {
        if (slot == control) slot.reset();
    });
}

}  // namespace zolmi::recording
