#include "recording/start_recording.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "capture/capture_target.hpp"
#include "capture/failure.hpp"
#include "core/cancel.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/timer.hpp"
#include "platform/desktop/desktop.hpp"
#include "recording/cancel_recording.hpp"
#include "recording/intents.hpp"
#include "recording/recording_helpers.hpp"
#include "recording/recording_ids.hpp"
#include "recording/start_capture.hpp"
#include "service/telemetry_code.hpp"

namespace zolmi::recording {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStartRecordingLogTarget = "zolmi_desktop_lib::recording";

void track(const RecordingServices& services, service::TelemetryEvent event) {
    // Without a telemetry sender in this build the event has nowhere to go.
    if (services.track_event) services.track_event(std::move(event));
}

void track_blocked(const RecordingServices& services, std::string_view reason) {
    service::TelemetryEvent event("recording_blocked");
    event.with_stage("setup").with_reason_code_str(reason);
    track(services, std::move(event));
}

void track_failed_start(const RecordingServices& services, const core::Error& error,
                        std::optional<std::string> recording_id) {
    const RecordingErrorClass cls = classify_recording_error(error, "capture_unavailable");
    service::TelemetryEvent event(cls.event_name);
    event.with_stage("setup").with_reason_code_str(cls.reason_code).with_optional_recording_id(std::move(recording_id));
    std::optional<std::string> error_name;
    if (const auto* failure = error.find<capture::CaptureFailure>(); failure != nullptr) {
        error_name = failure->error_name;
    } else if (error.find<service::ApiRefusal>() == nullptr) {
        error_name = capture::classify_capture_failure(error);
    }
    event.with_sanitised_optional_text(error_name);
    track(services, std::move(event));
}

void track_countdown_cancelled(const RecordingServices& services, const std::string& recording_id) {
    service::TelemetryEvent event("recording_cancelled");
    event.with_stage("countdown").with_reason_code_str("user_cancelled").with_recording_id(recording_id);
    track(services, std::move(event));
}

using Refusal = std::unexpected<StartRecordingError>;

Refusal refuse(const core::Error& error) { return Refusal(start_error_of(error)); }

// Runs a job on the blocking pool; an abnormal end becomes its error.
template <class F>
auto run_on_blocking_pool(F&& job) -> decltype(job()) {
    auto joined = core::spawn_blocking(std::forward<F>(job)).join();
    if (!joined) return std::unexpected(std::move(joined.error()));
    return std::move(*joined);
}

}  // namespace

bool is_session_refused(const core::Error& error) {
    if (const auto* refusal = error.find<service::ApiRefusal>(); refusal != nullptr) return refusal->status == 401;
    return error.chain().find("Invalid or revoked token") != std::string::npos;
}

core::Status check_free_disk_space(const platform::desktop::Desktop& desktop, const std::filesystem::path& folder) {
    auto free = desktop.free_disk_space(folder);
    if (!free) return core::fail(std::move(free.error()).context(fmt::format("check free space in {}", folder.string())));
    if (*free >= kRequiredFreeBytes) return {};
    return core::fail(not_enough_disk_space_text(folder, *free));
}

std::string not_enough_disk_space_text(const std::filesystem::path& folder, std::uint64_t free_bytes) {
    return fmt::format(
        "Not enough free disk space to start recording. Zolmi needs at least {:.1f} GB free in {} for reliable "
        "capture, but only {} is available.",
        5.0, folder.string(), format_byte_size(free_bytes));
}

std::optional<CaptureSourceMetadataDto> effective_capture_source_metadata(
    std::optional<CaptureSourceMetadataDto> metadata, const std::optional<CaptureSourceDto>& source) {
    const bool window = source && std::holds_alternative<CaptureSourceDto::Window>(source->kind);
    if (window) {
        if (!metadata) {
            metadata.emplace();
            metadata->source_tab = RecordingSourceTab::Window;
            metadata->source = source;
        }
        metadata->window_capture = WindowCaptureModeDto::Window;
        return metadata;
    }
    if (metadata) metadata->window_capture.reset();
    return metadata;
}

std::expected<std::string, StartRecordingError> start_recording(std::shared_ptr<const RecorderHost> host,
                                                                const RecordingServices& services,
                                                                const RecordingController& controller,
                                                                StartRecordingRequest request,
                                                                const core::Clock& clock,
                                                                RecorderCommandOrder::Arrival* arrival) {
    auto token = [&]() -> std::optional<std::string> {
        return services.current_access_token ? services.current_access_token() : std::nullopt;
    };

    // 1. Sign-in.
    RecordingMode mode = request.mode;
    std::string session_token;
    if (mode == RecordingMode::Local) {
        if (!token()) return Refusal(start_error_from_message("Sign in to Zolmi to start a local recording."));
        auto again = token();
        if (!again) {
            return Refusal(start_error_from_message(
                "Sign in to Zolmi to select local recording moments. No Gemini key is needed."));
        }
        session_token = std::move(*again);
        if (!services.run_local_op) return refuse(core::Error("local recordings are not available in this build"));
        core::json::Value check = {{"op", "check"}, {"authorize", true}};
        auto checked = run_on_blocking_pool([&services, check] { return services.run_local_op(check); });
        if (!checked) return refuse(checked.error());
    } else {
        auto held = token();
        if (!held) {
            track_blocked(services, "sign_in_required");
            return Refusal(StartRecordingError{"Not signed in", std::nullopt, std::nullopt});
        }
        session_token = std::move(*held);
        if (is_development_session(session_token, services.development_session_token)) mode = RecordingMode::Studio;
    }

    // 2.
    std::optional<std::string> feature;
    if (request.source && std::holds_alternative<CaptureSourceDto::Window>(request.source->kind)) {
        feature = "window_recording";
    } else if (request.source && std::holds_alternative<CaptureSourceDto::Area>(request.source->kind)) {
        feature = "custom_size";
    }
    const std::uint32_t countdown = std::min<std::uint32_t>(request.countdown_seconds.value_or(3), 10);

    // 3. The gate, held until the countdown begins. The stops and cancels
    // that arrived before this start act first: the busy check sees them.
    // The gate is awaited only while a start could follow: a recorder that
    // records or uploads (a recovery upload included, which holds the gate
    // throughout) refuses at once.
    if (arrival != nullptr) {
        (void)arrival->wait_for_earlier();
        // A cancel that came after this start reached it while it waited.
        if (arrival->cancelled().is_cancelled()) return refuse(core::Error(std::string(kCountdownCancelled)));
    }
    std::optional<core::Semaphore::Permit> gate = controller.acquire_start_gate_while_idle();
    if (!gate) return refuse(core::Error("a recording is already in progress"));
    core::Semaphore::Permit permit = std::move(*gate);

    // 4.
    if (controller.state().with([](const RecordingStateDto& s) { return s.phase; }) != RecordingPhase::Idle) {
        return refuse(core::Error("a recording is already in progress"));
    }

    // 5.
    if (mode != RecordingMode::Local && services.out_of_date_message) {
        if (auto message = services.out_of_date_message()) {
            track_blocked(services, "update_required");
            return Refusal(start_error_from_message(*message));
        }
    }

    // 6.
    auto metadata = effective_capture_source_metadata(std::move(request.capture_source_metadata), request.source);

    // 7.
    if (services.desktop != nullptr && services.windows != nullptr) {
        std::optional<std::uint32_t> window_id;
        if (request.source) {
            if (const auto* window = std::get_if<CaptureSourceDto::Window>(&request.source->kind)) window_id = window->id;
        }
        if (auto restored = capture::restore_minimized_window(*services.desktop, *services.windows, window_id);
            !restored) {
            if (mode != RecordingMode::Local) track_failed_start(services, restored.error(), std::nullopt);
            return refuse(restored.error());
        }
    }

    // 8.
    const std::string recording_id = new_recording_id();

    // 9.
    std::filesystem::path folder;
    if (mode == RecordingMode::Local) {
        if (!services.local_recording_dir) return refuse(core::Error("local recordings are not available in this build"));
        auto dir = services.local_recording_dir(recording_id);
        if (!dir) return refuse(dir.error());
        folder = std::move(*dir);
    } else {
        if (!services.app_data_dir) return refuse(core::Error("no application data folder").context("resolve app data dir"));
        auto dir = services.app_data_dir();
        if (!dir) return refuse(std::move(dir.error()).context("resolve app data dir"));
        folder = *dir / "recordings";
    }

    // 10.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return refuse(disk_full_sentence_if_full(services, folder, core::io_error(ec.value(), "create recordings dir")));
    // A local start refused from here on takes its own folder away again, so
    // the store keeps no empty recording; remove() leaves a folder that holds
    // anything.
    auto refuse_here = [&](const core::Error& error) {
        if (mode == RecordingMode::Local) {
            std::error_code ignored;
            std::filesystem::remove(folder, ignored);
        }
        return refuse(disk_full_sentence_if_full(services, folder, error));
    };
    if (services.desktop == nullptr) return refuse_here(core::Error("the desktop is not available"));
    if (auto space = check_free_disk_space(*services.desktop, folder); !space) return refuse_here(space.error());

    // 11.
    std::filesystem::path output_path;
    if (mode == RecordingMode::Local) {
        if (!services.start_local_processing) {
            return refuse_here(core::Error("local recordings are not available in this build"));
        }
        if (auto started = services.start_local_processing(folder); !started) return refuse_here(started.error());
        output_path = folder / "recording.mp4";
    } else {
        output_path = folder / fmt::format("{}.mp4", recording_id);
    }

    // 12. A cancel that arrived after this start fires its token: before the
    // countdown the start never shows one.
    core::CancelToken countdown_cancel = arrival != nullptr ? arrival->cancelled() : core::CancelToken();
    const bool cancelled_early = countdown_cancel.is_cancelled();
    if (!cancelled_early) {
        controller.set_recording_phase(*host, RecordingPhase::Countdown, recording_id);
        controller.register_countdown(recording_id, countdown_cancel);
        // A stop, pause or resume behind this start meets its countdown as
        // any countdown; without one, it meets the recording once this start
        // has answered.
        if (arrival != nullptr) {
            arrival->starting_recording(recording_id);
            if (countdown > 0) arrival->took_effect();
        }
    }
    permit.release();

    // 13. A cancel ends the countdown at once: its window goes and no more ticks come.
    if (countdown > 0 && !cancelled_early) {
        const bool window = host->window_exists("countdown");
        if (window) (void)host->show_window("countdown");
        bool cancelled = false;
        for (std::uint32_t k = countdown; k >= 1 && !cancelled; --k) {
            (void)host->emit("countdown-tick", core::json::OrderedValue(k));
            cancelled = !core::sleep_for(1s, countdown_cancel, clock);
        }
        if (window) {
            (void)host->hide_window("countdown");
            if (!cancelled) core::sleep_for(250ms, countdown_cancel, clock);
        }
    }
    controller.end_countdown(recording_id);

    // 14. A cancel ends the countdown before it sets the phase idle: its
    // token alone already means the start goes no further (no capture, no
    // upload initiated at the service).
    auto still_ours = [&] {
        return controller.state().with([&](const RecordingStateDto& s) {
            return s.phase == RecordingPhase::Countdown && s.recording_id == recording_id;
        });
    };
    if (countdown_cancel.is_cancelled() || !still_ours()) {
        // A cancel that reached this start only through its token (it saw
        // no countdown yet) left the phase to it.
        controller.set_recording_phase_if_owned(*host, RecordingPhase::Idle, recording_id);
        if (mode == RecordingMode::Local) {
            if (auto trashed = trash_cancelled_local_recording(services, folder, clock); !trashed) return refuse(trashed.error());
        } else {
            track_countdown_cancelled(services, recording_id);
        }
        return refuse(core::Error(std::string(kCountdownCancelled)));
    }

    // 15.
    StartCaptureInputs inputs;
    inputs.webcam = request.webcam;
    if (metadata) inputs.capture_source_metadata = normalize_capture_source_metadata(std::move(*metadata));
    inputs.service_origin = controller.service_origin();
    inputs.session_token = session_token;
    inputs.recording_id = recording_id;
    inputs.output_path = output_path;
    inputs.audio = request.audio;
    inputs.max_height = request.video.max_height;
    inputs.source = request.source;
    inputs.mode = mode;
    inputs.cancel = countdown_cancel;
    auto captured = start_capture(host, services, controller, std::move(inputs));

    // 16. A start whose recording was cancelled while its capture started
    // has torn down what it built; it answers the cancel and leaves the
    // phase, which is no longer its own, alone.
    if (!captured && captured.error().find<CaptureStartCancelled>() != nullptr) {
        core::log::info(kStartRecordingLogTarget, "recording cancelled while its capture started", {{"recording_id", recording_id}});
        // A stop that ended this start may have found no countdown to end yet.
        controller.set_recording_phase_if(*host, RecordingPhase::Idle, [&](const RecordingStateDto& state) {
            return state.phase == RecordingPhase::Countdown && state.recording_id == recording_id;
        });
        if (mode == RecordingMode::Local) {
            if (auto trashed = trash_cancelled_local_recording(services, folder, clock); !trashed) return refuse(trashed.error());
        } else {
            delete_cancelled_recording_file(output_path);
            track_countdown_cancelled(services, recording_id);
        }
        return refuse(core::Error(std::string(kCountdownCancelled)));
    }
    if (!captured) {
        const core::Error error = disk_full_sentence_if_full(services, output_path.parent_path(), captured.error());
        // Nothing of a refused attempt stays: its file holds a header at most.
        delete_cancelled_recording_file(output_path);
        if (mode == RecordingMode::Local) {
            // Nothing was recorded: the store keeps no entry of the attempt.
            if (services.discard_local_recording) {
                services.discard_local_recording(folder);
            } else if (services.cancel_local_processing) {
                services.cancel_local_processing();
            }
        }
        controller.set_recording_phase_if_owned(*host, RecordingPhase::Idle, recording_id);
        if (mode != RecordingMode::Local) track_failed_start(services, error, recording_id);
        if (is_session_refused(error)) {
            core::log::warn(kStartRecordingLogTarget, "start_capture auth rejected; clearing session");
            if (services.clear_desktop_session) {
                if (auto cleared = services.clear_desktop_session(); !cleared) {
                    core::log::error(kStartRecordingLogTarget, "auto sign-out after 401 failed: " + cleared.error().chain());
                }
            }
        }
        return refuse(error);
    }

    // 17.1, 17.2: the recording phase came with the session (start_capture).

    // 17.3, 17.4.
    if (request.intent) register_recording_intent(recording_id, *request.intent);
    if (services.record_feature_tried) {
        if (feature) services.record_feature_tried(*feature);
        if (mode == RecordingMode::Local) services.record_feature_tried("local_ai");
    }
    return recording_id;
}

}  // namespace zolmi::recording
