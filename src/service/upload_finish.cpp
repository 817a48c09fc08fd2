// The finish of a streaming upload: the last bytes, finalize, complete, the
// side file and local clean-up, and the share link.

#include <thread>

#include <fmt/format.h>

#include "core/http_status.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/url.hpp"
#include "service/diagnostics.hpp"
#include "service/artifact_deletion.hpp"
#include "service/upload_shared.hpp"

namespace zolmi::service {

namespace {

// Retry history of one finish request, carried along so that a failure report can say how often
// the request was retried and why the last retry happened.
struct RetryRecord {
    std::optional<std::string> retry_reason;  // "network", "status_retryable" or "path_changed"
    // Counts retries, not requests: a request refused at the first try leaves 0, and
    // report_upload_failure then leaves the property out.
    std::uint32_t attempt = 0;
};

struct StepFailure {
    core::Error error;
    RetryRecord record;
};

// A missing `totalBytes` counts as 0, but a present one must be a whole number that is not
// negative: an empty object gives 0, while -1, 1.5 or null is an error. The total goes into the
// log and the statistics, not into a check of the upload.
core::Result<std::uint64_t> parse_finalize_response(std::string_view body) {
    auto parsed = core::json::parse(body);
    if (!parsed) return core::fail(std::move(parsed.error()));
    if (!parsed->is_object()) return core::fail("invalid type: expected struct FinalizeResponse");
    auto total = parsed->find("totalBytes");
    if (total == parsed->end()) return std::uint64_t{0};
    // A non-negative number may be held as signed or unsigned; both pass. Ruling out negatives
    // here keeps the conversion below from wrapping to a huge count.
    if (!total->is_number_unsigned() && !(total->is_number_integer() && total->get<std::int64_t>() >= 0)) {
        return core::fail("invalid type for `totalBytes`: expected u64");
    }
    return total->get<std::uint64_t>();
}

struct CompleteResponse {
    std::string id;
    std::string public_id;
};

// Both ids are required strings, because the caller builds the share link and the side-file upload
// from them.
core::Result<CompleteResponse> parse_complete_response(std::string_view body) {
    auto parsed = core::json::parse(body);
    if (!parsed) return core::fail(std::move(parsed.error()));
    if (!parsed->is_object()) return core::fail("invalid type: expected struct CompleteResponse");
    CompleteResponse out;
    // Pairs each required key with the field it fills, so both get the same checks and the error
    // names the key at fault.
    for (auto [key, target] : {std::pair<const char*, std::string*>{"id", &out.id}, {"public_id", &out.public_id}}) {
        auto found = parsed->find(key);
        if (found == parsed->end()) return core::fail(fmt::format("missing field `{}`", key));
        if (!found->is_string()) return core::fail(fmt::format("invalid type for `{}`: expected a string", key));
        *target = found->get<std::string>();
    }
    // Checked for its type but not kept. Absent and null both pass.
    if (auto status = parsed->find("processing_status");
        status != parsed->end() && !status->is_null() && !status->is_string()) {
        return core::fail("invalid type for `processing_status`: expected a string");
    }
    return out;
}

// One finish request with retries until success, a failure for good or an
// abort. Transient failures are retried without limit.
std::expected<std::string, StepFailure> send_upload_step(UploadShared& shared, std::string_view what,
                                                         const std::string& url, const core::json::Value& body) {
    RetryRecord record;
    std::uint32_t attempt = 0;
    // Captures the record by reference, so an abort after some retries still carries the latest
    // count and reason.
    auto aborted = [&] { return std::unexpected(StepFailure{core::Error(fmt::format("{} aborted", what)), record}); };
    for (;;) {
        if (shared.aborted()) return aborted();
        // Subscribes afresh for each attempt and waits for a usable path first. The generation
        // that comes back is handed to the guard below, which ties the request to the path it
        // started on.
        auto subscription = subscribe_network_path();
        auto generation = wait_for_network_path(subscription, shared);
        if (!generation) return std::unexpected(StepFailure{std::move(generation.error()), record});

        auto request = core::http::Request::post(url);
        request.bearer_auth(shared.token).json(body);
        struct StepAnswer {
            int status = 0;
            core::Result<std::string> body;
        };
        // Set inside the guarded call once a response has arrived and read outside it, so that a
        // path change can be described as hitting the request or the reading of its answer.
        bool reading = false;
        auto [end, answer] = until_upload_aborted<StepAnswer>(
            shared, *generation, [&](const core::CancelToken& token) -> core::Result<StepAnswer> {
                auto response = shared.client.send(request, token);
                if (!response) return core::fail(std::move(response.error()));
                reading = true;
                // A success is a small JSON answer; an error body is only shown.
                auto text = response->is_success() ? response->text(core::http::kJsonAnswerMaxBytes)
                                                   : response->text_prefix(core::http::kErrorBodyMaxBytes);
                // A cancelled read fails the whole call. Other read errors travel inside the
                // answer with the status, because the status decides what happens to them.
                if (!text && core::http::http_error_kind(text.error()) == core::http::HttpErrorKind::Cancelled) {
                    return core::fail(std::move(text.error()));
                }
                return StepAnswer{response->status(), std::move(text)};
            });

        std::string retry_message;
        bool path_changed = false;
        // How the guard ended is examined before the answer is dereferenced: an abort or a path
        // change is settled without looking at the answer.
        if (end == GuardEnd::aborted) return aborted();
        if (end == GuardEnd::path_changed) {
            retry_message = reading ? fmt::format("network path changed while reading {} response", what)
                                    : fmt::format("network path changed during {}", what);
            path_changed = true;
        } else if (!*answer) {
            retry_message = answer->error().chain();
        } else {
            StepAnswer& got = answer->value();
            if (core::http::is_success(got.status)) {
                // The service reported success but its answer could not be read. This ends the
                // step instead of sending the request again.
                if (!got.body) {
                    return std::unexpected(
                        StepFailure{std::move(got.body.error()).context(fmt::format("{} response parse", what)), record});
                }
                return std::move(*got.body);
            }
            // An error body that could not be read becomes empty text; the status alone still
            // decides between a retry and a failure.
            std::string text = got.body.value_or("");
            int status = got.status;
            // Timeout, rate limit and server errors are worth another try: 503 goes round the
            // loop, while 403 or 404 returns at once with the refusal attached to the error.
            if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
                retry_message =
                    fmt::format("status {}: {}", core::http::status_text(status), core::http::body_excerpt(text));
            } else {
                return std::unexpected(StepFailure{
                    api_refusal_error(upload_error_message(static_cast<std::uint16_t>(status), text, what)), record});
            }
        }

        // The reason is derived from the wording of the message: the prefix "status " written
        // above is what marks a retryable status. Changing that text would turn those retries into
        // "network".
        record.retry_reason = path_changed                        ? "path_changed"
                              : retry_message.starts_with("status ") ? "status_retryable"
                                                                     : "network";
        // The delay uses the count before it is raised, so the first retry asks for
        // retry_delay(0). A path change retries without a delay but still counts: a 503 right
        // after one path change waits retry_delay(1).
        std::chrono::seconds delay = path_changed ? std::chrono::seconds(0) : retry_delay(attempt);
        // Stops at the maximum instead of wrapping to 0, which would read as no retry at all and
        // restart the delays.
        if (attempt < UINT32_MAX) ++attempt;
        record.attempt = attempt;
        core::log::warn(kUploadLogTarget, fmt::format("request retrying: {}", retry_message),
                        {{"what", what}, {"attempt", attempt}, {"delay_s", delay.count()}});
        // Neither way of waiting returns a result to check; an abort during it is noticed at the
        // top of the loop.
        if (delay.count() == 0) {
            std::this_thread::yield();
        } else {
            retry_sleep(delay, shared);
        }
    }
}

void report_upload_failure(const UploadShared& shared, const core::Error& error, std::string_view stage,
                           std::string_view reason, const RetryRecord& record) {
    // An aborted upload is not reported as a failure, so callers can call this without checking
    // for an abort themselves.
    if (shared.aborted() || !shared.env.track_event) return;
    // Without a classifier the event is "recording_failed" and the caller's reason is used
    // unchanged as its code.
    UploadErrorClass classified = shared.env.classify_error ? shared.env.classify_error(error, reason)
                                                            : UploadErrorClass{"recording_failed", std::string(reason)};
    std::string recording_id = shared.with_state([](const UploadState& state) { return state.recording_id; });
    TelemetryEvent event(classified.event_name);
    event.with_recording_id(recording_id).with_stage(std::string(stage)).with_reason_code_str(classified.reason_code);
    // After two retries the event carries attempt 2 and the last retry reason; with none, both
    // properties are absent.
    event.with_optional_int_property("attempt", record.attempt != 0 ? std::optional(record.attempt) : std::nullopt);
    if (record.retry_reason) event.properties["retry_reason"] = *record.retry_reason;
    shared.env.track_event(std::move(event));
}

// The failure of finalize or complete.
core::Error step_failed(UploadShared& shared, std::string_view what, StepFailure failure) {
    // An abort is logged as a cancellation and leaves the failure text in the state alone, so the
    // user is not shown an error for it.
    if (shared.aborted()) {
        core::log::info(kUploadLogTarget, fmt::format("{} cancelled", what));
    } else {
        core::log::error(kUploadLogTarget, fmt::format("{} failed: {}", what, failure.error.chain()));
        record_upload_failure_text(shared, upload_failure_text(failure.error));
        // When the service refused the request, the structured refusal is stored next to the text.
        // Both are in place before the progress event goes out.
        if (const auto* refusal = failure.error.find<ApiRefusal>()) {
            shared.with_state([&](UploadState& state) { state.failure_refusal = *refusal; });
        }
        emit_upload_progress(shared);
    }
    // Runs for aborts too, since the report filters them out. For "finalize" the stage is
    // "finalize" and the reason "finalize_failed".
    report_upload_failure(shared, failure.error, what, fmt::format("{}_failed", what), failure.record);
    return std::move(failure.error).context(std::string(what));
}

// Waits for the workers; a failure when the uploader ended abnormally.
std::optional<core::Error> wait_for_uploader(core::Task<void>& uploader) {
    // A handle without a task means there is nothing to wait for and counts as a normal end.
    if (!uploader.valid()) return std::nullopt;
    if (auto joined = uploader.join(); !joined) return std::move(joined.error()).context("upload workers");
    return std::nullopt;
}

// Finalizing asks the service to assemble what it has: only when every
// numbered part was accepted. Otherwise the video would be cut short while the
// upload reported success (and the local file deleted).
std::optional<core::Error> missing_parts(const UploadShared& shared) {
    return shared.with_state([](const UploadState& state) -> std::optional<core::Error> {
        // Both conditions must hold. With 10 parts enqueued, 7 in the uploaded count and 2 in the
        // done-ahead set, the message says 9 of 10 parts accepted.
        if (state.parts_uploaded == state.parts_enqueued && state.parts_done_ahead.empty()) return std::nullopt;
        return core::Error(fmt::format("upload incomplete: {} of {} parts accepted",
                                       state.parts_uploaded + state.parts_done_ahead.size(), state.parts_enqueued));
    });
}

}  // namespace

// Adds to the diagnostics in place. Optional values that were not measured are left out, so
// absence can be told apart from a measured zero.
void add_recording_health(core::json::Value& diagnostics, const UploadHealthEntry& entry) {
    core::json::Value& health = diagnostics["health"];
    // Indexing creates a null entry when there is none, and that is replaced by an object here. An
    // existing object keeps its other keys.
    if (!health.is_object()) health = core::json::Value::object();
    if (entry.source_video_frames) health["source_video_frames"] = *entry.source_video_frames;
    if (entry.last_source_frame_ms) health["last_source_frame_ms"] = *entry.last_source_frame_ms;
    // The whole audio block depends on this value: without it the include flags, chunk counts and
    // silence data are not sent either.
    if (entry.mic_started) {
        core::json::Value audio = {{"include_mic", entry.include_mic},
                                   {"include_system_audio", entry.include_system_audio},
                                   {"mic_started", *entry.mic_started},
                                   {"mic_error", entry.mic_error ? core::json::Value(*entry.mic_error) : core::json::Value()},
                                   {"mic_chunks", entry.mic_chunks},
                                   {"loopback_chunks", entry.loopback_chunks}};
        if (entry.mic_silence) {
            const auto& silence = *entry.mic_silence;
            audio["mic_silence_warned"] = silence.warned;
            audio["mic_silence_reason"] = silence.reason ? core::json::Value(*silence.reason) : core::json::Value();
            audio["mic_silent_ms"] = silence.silent_ms;
            audio["mic_signal_seen"] = silence.signal_seen;
        }
        health["audio"] = std::move(audio);
    }
    if (entry.screen_capture) health["screen_capture"] = *entry.screen_capture;
}

// The intent for this recording takes precedence over the general setting. The setting is used
// only when there is no intent, and the two are not merged.
core::json::Value build_complete_body(const std::string& recording_id, const std::string& upload_token,
                                      core::json::Value diagnostics, const std::optional<UploadShareIntent>& intent,
                                      const std::optional<UploadShareSetting>& setting) {
    core::json::Value body = {{"recordingId", recording_id},
                              {"uploadToken", upload_token},
                              {"sourcePlatform", "windows"},
                              {"sourceVersion", std::string(kSourceVersion)},
                              {"recordingDiagnostics", std::move(diagnostics)}};
    // Borrows the list from whichever parameter supplies it; both outlive the body being built.
    const std::vector<std::string>* domains = nullptr;
    if (intent) {
        // The user-provided mark is sent only together with a title; without one, neither key
        // appears.
        if (intent->title) {
            body["name"] = *intent->title;
            body["nameIsUserProvided"] = true;
        }
        if (intent->description) body["description"] = *intent->description;
        body["accessMode"] = intent->scope;
        domains = &intent->domains;
    } else if (setting) {
        body["accessMode"] = setting->scope;
        domains = &setting->domains;
    }
    // An empty list is left out of the body instead of being sent as an empty array.
    if (domains && !domains->empty()) body["allowedDomains"] = *domains;
    return body;
}

// Sends one request without retries. Any success status is enough and its body is not read; other
// statuses become an error with an excerpt of the answer.
core::Status abort_streaming_upload(const core::http::Client& client, const std::string& origin,
                                    const std::string& token, const std::string& recording_id,
                                    const std::string& upload_token) {
    // This token is never cancelled, so cancelling the upload cannot also stop the request that
    // tells the service about it.
    core::CancelToken never;
    auto request = core::http::Request::post(core::join_origin_path(origin, "/api/videos/raw-upload/abort"));
    request.bearer_auth(token).json(core::json::Value{{"recordingId", recording_id}, {"uploadToken", upload_token}});
    auto response = client.send(request, never);
    if (!response) return core::fail(std::move(response.error()).context("abort request"));
    if (response->is_success()) return {};
    std::string text = response->text_prefix(core::http::kErrorBodyMaxBytes).value_or("");
    return core::fail(fmt::format("abort failed ({}): {}", response->status_text(), core::http::body_excerpt(text)));
}

// Takes over the sender and the workers' handle and is done with both before finalize. The order
// is fixed: drain the file, join the workers, check the parts, finalize, complete, then touch
// local files. A failure before the link exists returns early and leaves the local recording in
// place.
core::Result<ShareLink> finish_streaming_upload(const std::shared_ptr<UploadShared>& shared, std::uint64_t offset,
                                                PartsSender parts, core::Task<void> uploader) {
    UploadShared& up = *shared;
    // Taken before the drain, so the finish time in the statistics covers the last parts, the wait
    // for the workers and finalize.
    const core::Instant finish_started = up.clock().now();
    up.with_state([](UploadState& state) { state.status = UploadStatus::Completing; });
    emit_upload_progress(up);

    // The last bytes of the now complete file.
    if (auto drained = read_upload_tail(up.path, offset, up, parts, true); !drained) {
        std::string text = fmt::format("drain final bytes: {}", drained.error().chain());
        record_upload_failure_text(up, text);
        emit_upload_progress(up);
        report_upload_failure(up, core::Error(text), "upload", "drain_failed", {});
        // The sender is dropped before the join, so the workers are not waited for while this side
        // could still hand them parts. The normal path below keeps the same order.
        parts.reset();
        (void)wait_for_uploader(uploader);  // the drain failure is the one reported
        return core::fail(std::move(text));
    }
    parts.reset();
    // An abnormal end of the workers comes first. Parts are counted only when no failure is
    // recorded yet, since an earlier failure explains missing parts better than the count does.
    if (auto failed = wait_for_uploader(uploader)) {
        record_upload_failure_text(up, failed->chain());
    } else if (!snapshot_upload_extras(up)) {
        if (auto missing = missing_parts(up)) record_upload_failure_text(up, missing->to_string());
    }

    // The single gate before finalize: failed parts, a broken worker and missing parts all arrive
    // here as recorded text.
    if (auto failure = snapshot_upload_extras(up)) {
        // A failure recorded before the finish began stays a failure.
        up.with_state([](UploadState& state) { state.status = UploadStatus::Failed; });
        emit_upload_progress(up);
        report_upload_failure(up, *failure, "upload", "chunk_failed", {});
        return core::fail(std::move(*failure));
    }

    auto [recording_id, upload_token] =
        up.with_state([](const UploadState& state) { return std::pair(state.recording_id, state.upload_token); });
    core::json::Value ids = {{"recordingId", recording_id}, {"uploadToken", upload_token}};

    auto finalized =
        send_upload_step(up, "finalize", core::join_origin_path(up.origin, "/api/videos/raw-upload/finalize"), ids);
    if (!finalized) return core::fail(step_failed(up, "finalize", std::move(finalized.error())));
    auto total_bytes = parse_finalize_response(*finalized);
    // An answer that cannot be parsed fails the step like a refused request, but with an empty
    // retry record, so the report names no attempts.
    if (!total_bytes) {
        return core::fail(step_failed(
            up, "finalize", StepFailure{std::move(total_bytes.error()).context("finalize response parse"), {}}));
    }
    core::log::info(kUploadLogTarget, fmt::format("raw streaming upload finalized: {} bytes", *total_bytes));

    // Read after the workers were joined, so the part count is final.
    auto [parts_uploaded, target_height, started_at] = up.with_state([](const UploadState& state) {
        return std::tuple(state.parts_uploaded, state.target_height, state.started_at);
    });
    auto elapsed_ms = [&](core::Instant since) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(up.clock().now() - since).count();
        // Clamped before the cast: a difference of -5 would otherwise become an enormous unsigned
        // value.
        return static_cast<unsigned __int128>(ms < 0 ? 0 : ms);
    };
    // Two durations go in: with the upload started at 0 s, the finish at 60 s and now at 62 s,
    // they are 62000 and 2000 ms.
    UploadStats stats{elapsed_ms(started_at), elapsed_ms(finish_started), parts_uploaded, *total_bytes};
    std::optional<std::string> os_version = up.env.os_version ? up.env.os_version() : std::nullopt;
    core::json::Value diagnostics = build_recording_diagnostics(target_height, stats, os_version);
    if (up.env.health_entry) {
        if (auto entry = up.env.health_entry(recording_id)) add_recording_health(diagnostics, *entry);
    }
    std::optional<UploadShareIntent> intent = up.env.share_intent ? up.env.share_intent(recording_id) : std::nullopt;
    std::optional<UploadShareSetting> setting;
    // The general setting is asked for only when this recording has no intent of its own.
    if (!intent && up.env.share_setting) setting = up.env.share_setting();
    core::json::Value complete_body =
        build_complete_body(recording_id, upload_token, std::move(diagnostics), intent, setting);

    auto completed =
        send_upload_step(up, "complete", core::join_origin_path(up.origin, "/api/videos/raw-upload/complete"),
                         complete_body);
    if (!completed) return core::fail(step_failed(up, "complete", std::move(completed.error())));
    auto answer = parse_complete_response(*completed);
    if (!answer) {
        return core::fail(step_failed(
            up, "complete", StepFailure{std::move(answer.error()).context("complete response parse"), {}}));
    }
    // The public id lands in a link the user opens and pastes: one path
    // segment, whatever the service sent.
    const std::optional<std::string> segment = core::url_path_segment(answer->public_id);
    // Without a usable segment there is no link, so the step fails here, ahead of the clean-up
    // that could delete the local recording.
    if (!segment) {
        return core::fail(step_failed(
            up, "complete",
            StepFailure{core::Error("invalid public video id").context("complete response parse"), {}}));
    }
    // The link keeps the public id as received; only the address uses the checked segment.
    ShareLink link{answer->id, answer->public_id, fmt::format("{}/video/{}", up.origin, *segment)};

    if (up.delete_local_after_upload) {
        // The video exists on the service now: a failure to hand over the
        // side file or to clean up locally must not hide the link. The local
        // files stay when the side file did not go, so nothing is lost.
        core::Status cleaned =
            core::with_context(upload_recording_sidecars(up.origin, up.token, recording_id, link.video_id, up.client,
                                                         up.path),
                               "upload recording sidecars before local cleanup");
        // Deletion runs only after the side files went up. If that failed, its error is kept and
        // logged below.
        if (cleaned) cleaned = core::with_context(delete_recording_artifacts(up.path), "delete completed local recording");
        if (!cleaned) {
            core::log::warn(kUploadLogTarget,
                            fmt::format("completed remote upload but local recording could not be safely cleaned up: {}",
                                        cleaned.error().chain()));
        }
    } else {
        // The thread captures copies of everything it needs, because this function may return
        // while it is still running. The lambda is mutable so the copies can be moved on.
        auto started = core::spawn_thread({.name = "zolmi-sidecar"},
                                          [origin = up.origin, token = up.token, recording_id, video_id = link.video_id,
                                           client = up.client, path = up.path]() mutable {
                                              upload_sidecars_non_fatal(std::move(origin), std::move(token),
                                                                        std::move(recording_id), std::move(video_id),
                                                                        std::move(client), std::move(path));
                                          });
        if (!started) {
            core::log::warn(kUploadLogTarget,
                            fmt::format("sidecar upload failed (non-fatal): {}", started.error().chain()));
        }
    }

    // Set after the local work, so in the deleting mode the status stays at completing until the
    // clean-up has ended, whether or not it worked. The link event follows the progress event.
    up.with_state([](UploadState& state) { state.status = UploadStatus::Completed; });
    emit_upload_progress(up);
    if (up.env.emit) up.env.emit("share-link-ready", to_json(link));
    return link;
}

}  // namespace zolmi::service
