// The part workers: each posts the parts it takes from the queue, with
// retries, and keeps the upload's counters and its out-of-order window.

#include <thread>

#include <fmt/format.h>

#include "core/http_status.hpp"
#include "core/log.hpp"
#include "core/select.hpp"
#include "core/thread.hpp"
#include "core/timer.hpp"
#include "core/url.hpp"
#include "service/upload_shared.hpp"

namespace zolmi::service {

namespace {

// How an answer's status steers the retry loop in post_part: accepted ends it with success,
// refused ends it with an error at once, retryable goes round with no limit on attempts, and
// suspect goes round a limited number of times.
enum class PartClass { accepted, retryable, refused, suspect };

// The tests run in order and whatever they leave over is suspect: 204 is accepted, 503 and 429 are
// retryable, 409 is refused, while 302, 401 and 404 are suspect and are tried again on the next
// host in turn.
PartClass classify_part_status(int status) {
    if (status >= 200 && status <= 299) return PartClass::accepted;
    if ((status >= 500 && status <= 599) || status == 408 || status == 429) return PartClass::retryable;
    if (status == 400 || status == 409 || status == 413) return PartClass::refused;
    return PartClass::suspect;
}

// Waits while the part is too far ahead of the oldest part not yet accepted.
void wait_for_window(const UploadShared& shared, std::uint64_t part_number) {
    for (;;) {
        // Both listeners are taken before the state is read. Taken after it, a notify landing
        // between the check and the select would have no listener to reach.
        auto done = shared.part_done.listen();
        auto wake = shared.wake.listen();
        bool wait = shared.with_state([&](const UploadState& state) {
            // With parts_uploaded at 3 and a window of 16, part 19 may go and part 20 waits. A
            // recorded error ends the wait too, so that the caller can drop the part.
            return !state.error && part_number > state.parts_uploaded + kOutOfOrderWindow;
        });
        if (!wait || shared.aborted()) return;
        // Bounds each wait to one second, so the condition is read again even if no signal comes.
        // A wake alone does not let the part through; it only brings the check forward.
        auto deadline = core::Deadline::after(kWindowRecheck, shared.clock());
        (void)core::select({&deadline, &done, &wake});
    }
}

// How one part ended: accepted, or failed with an error.
core::Status post_part(UploadShared& shared, const UploadPart& part, const std::string& recording_id,
                       const std::string& upload_token) {
    const std::string file_name = fmt::format("{}-{}.mp4", recording_id, part.part_number);
    // Counts failed tries of every kind. It picks the host and sets the length of the delay, so
    // both move on together.
    std::uint32_t attempt = 0;
    // Counts suspect answers only and is not reset by other failures in between, so suspect
    // answers scattered among timeouts still add up to the limit.
    std::uint32_t suspect_count = 0;
    for (;;) {
        if (shared.aborted()) return core::fail("streaming upload aborted");
        auto subscription = subscribe_network_path();
        // The request below is tied to this generation: if the path changes after this point, the
        // guard cancels it. An error here means the upload was aborted while waiting.
        auto generation = wait_for_network_path(subscription, shared);
        if (!generation) return core::fail(std::move(generation.error()));

        // Hosts take turns: with two, attempts 0, 1 and 2 go to hosts 0, 1 and 0. The list must
        // not be empty, because its size is the divisor, and must not change while workers run,
        // because this reference points into it.
        const std::string& host = shared.hosts[attempt % shared.hosts.size()];
        // Built anew on each attempt, since the form is moved into the request.
        core::http::Multipart form;
        form.text("recordingId", recording_id)
            .text("uploadToken", upload_token)
            .text("partNumber", std::to_string(part.part_number))
            .file("file", part.bytes, file_name, "video/mp4");
        auto request = core::http::Request::post(core::join_origin_path(host, "/api/videos/raw-upload/chunk"));
        request.bearer_auth(shared.token).multipart(std::move(form));

        // Sending and, for a refusal, reading the body run under one guard, so
        // an abort or a path change ends either at once.
        struct PartAnswer {
            int status = 0;
            std::string body;
        };
        // Set inside the guarded body and read after it, to tell in the messages whether the cut
        // came while sending or while reading a refusal.
        bool reading = false;
        auto [end, answer] = until_upload_aborted<PartAnswer>(
            shared, *generation, [&](const core::CancelToken& token) -> core::Result<PartAnswer> {
                auto response = shared.client.send(request, token);
                if (!response) return core::fail(std::move(response.error()));
                if (response->is_success()) return PartAnswer{response->status(), {}};
                reading = true;
                auto text = response->text_prefix(core::http::kErrorBodyMaxBytes);
                // Only a cancelled read is passed on as an error, because the guard recognises an
                // abort or path change by it. After any other read failure the status is still
                // known, so it is classified with an empty text.
                if (!text && core::http::http_error_kind(text.error()) == core::http::HttpErrorKind::Cancelled) {
                    return core::fail(std::move(text.error()));
                }
                return PartAnswer{response->status(), text ? std::move(*text) : std::string()};
            });

        std::string retry_message;
        bool path_changed = false;
        // For an abort or a path change the guard returns no answer at all, so both must be
        // handled before answer is dereferenced.
        if (end == GuardEnd::aborted) {
            return core::fail(reading ? "streaming upload response aborted" : "streaming upload aborted");
        }
        if (end == GuardEnd::path_changed) {
            retry_message =
                reading ? "network path changed while reading upload response" : "network path changed during upload";
            path_changed = true;
        } else if (!*answer) {
            // The request failed without a status to classify; such failures are retried without
            // limit, like a retryable status.
            retry_message = answer->error().chain();
        } else {
            int status = answer->value().status;
            const std::string& text = answer->value().body;
            std::string step = fmt::format("chunk {}", part.part_number);
            switch (classify_part_status(status)) {
                case PartClass::accepted:
                    return {};
                case PartClass::retryable:
                    retry_message =
                        fmt::format("status {}: {}", core::http::status_text(status), core::http::body_excerpt(text));
                    break;
                case PartClass::refused:
                    return core::fail(
                        api_refusal_error(upload_error_message(static_cast<std::uint16_t>(status), text, step)));
                case PartClass::suspect:
                    if (suspect_count < UINT32_MAX) ++suspect_count;
                    // With kSuspectRetries at 7, the first seven suspect answers are retried and
                    // the eighth fails the part. The third, for example, is logged as "attempt
                    // 3/8".
                    if (suspect_count > kSuspectRetries) {
                        core::log::error(kUploadLogTarget,
                                         fmt::format("upload chunk exhausted suspect retries: {}",
                                                     core::http::body_excerpt(text)),
                                         {{"part_number", part.part_number},
                                          {"status", status},
                                          {"suspect_attempts", suspect_count},
                                          {"hosts", shared.hosts.size()}});
                        return core::fail(
                            api_refusal_error(upload_error_message(static_cast<std::uint16_t>(status), text, step)));
                    }
                    retry_message = fmt::format("suspect status {} via {} (attempt {}/{}): {}",
                                                core::http::status_text(status), host, suspect_count,
                                                kSuspectRetries + 1, core::http::body_excerpt(text));
                    break;
            }
        }

        // The delay uses the count before it is raised: 1, 2, 4, 8 and 16 seconds, then 30. A path
        // change needs no delay, as the top of the loop waits for a usable path, but it still
        // raises the count, so an ordinary failure right after it waits 2 seconds.
        std::chrono::seconds delay = path_changed ? std::chrono::seconds(0) : retry_delay(attempt);
        // Stops at the maximum; wrapping to 0 would start the delays over.
        if (attempt < UINT32_MAX) ++attempt;
        core::log::warn(kUploadLogTarget, fmt::format("upload chunk retrying: {}", retry_message),
                        {{"part_number", part.part_number}, {"attempt", attempt}, {"delay_s", delay.count()}});
        if (delay.count() == 0) {
            std::this_thread::yield();
        } else {
            retry_sleep(delay, shared);
        }
    }
}

}  // namespace

void upload_stream_parts(const std::shared_ptr<UploadShared>& shared,
                         const std::shared_ptr<SharedPartsReceiver>& parts) {
    for (;;) {
        // The lock covers only taking a part, so workers queue up for the receiver but post their
        // parts side by side.
        core::RecvResult<UploadPart> next = [&] {
            std::lock_guard lock(parts->mutex);
            return parts->receiver.recv();
        }();
        if (!next) return;
        UploadPart part = std::move(*next);

        wait_for_window(*shared, part.part_number);
        // Read after the window wait, since a failure may have been recorded during it. The texts
        // are copied out so that posting runs without the state lock.
        auto [failed, recording_id, upload_token] = shared->with_state([](const UploadState& state) {
            return std::tuple(state.error.has_value(), state.recording_id, state.upload_token);
        });
        // A failed or aborted upload drops the part but stays in the loop, so the queue keeps
        // draining until it ends.
        if (failed || shared->aborted()) continue;

        core::Status posted = post_part(*shared, part, recording_id, upload_token);
        if (posted) {
            shared->with_state([&](UploadState& state) {
                record_part_uploaded(state, part.part_number, part.bytes->size());
            });
            // Comes after the count is updated, so a worker woken in wait_for_window sees the new
            // value.
            shared->part_done.notify_waiters();
            emit_upload_progress(*shared);
            continue;
        }
        if (shared->aborted()) continue;  // the abort owns the outcome
        core::log::error(kUploadLogTarget, fmt::format("upload chain failed: {}", posted.error().chain()));
        record_upload_failure(*shared, posted.error());
        // Wakes workers held by the window, which then see the error and stop waiting for a part
        // that will not be accepted.
        shared->part_done.notify_waiters();
        emit_upload_progress(*shared);
    }
}

void run_uploader(std::shared_ptr<UploadShared> shared, PartsReceiver parts) {
    auto receiver = std::make_shared<SharedPartsReceiver>();
    receiver->receiver = std::move(parts);
    // A configured count of 0 still gives one worker.
    std::size_t count = std::max<std::size_t>(shared->workers, 1);
    std::vector<core::Task<void>> workers;
    for (std::size_t i = 0; i < count; ++i) {
        auto started = core::spawn_thread({.name = fmt::format("zolmi-upload-{}", i)},
                                          [shared, receiver] { upload_stream_parts(shared, receiver); });
        // A worker that cannot start is only logged; the upload goes on with those that did.
        if (started) {
            workers.push_back(std::move(*started));
        } else {
            core::log::error(kUploadLogTarget,
                             fmt::format("upload worker could not start: {}", started.error().chain()));
        }
    }
    if (workers.empty()) {
        // Without a worker no part can go out: fail the upload rather than
        // leave the queue to fill.
        record_upload_failure_text(*shared, "no upload worker could be started");
        emit_upload_progress(*shared);
        std::lock_guard lock(receiver->mutex);
        receiver->receiver.close();
        return;
    }
    // The joins run without the receiver's mutex: workers need it to take parts, so holding it
    // here would block them and these joins with them.
    for (auto& worker : workers) {
        if (auto joined = worker.join(); !joined) {
            core::log::error(kUploadLogTarget, fmt::format("upload worker failed: {}", joined.error().chain()));
            // The part it held is lost: the upload cannot be whole (a failure
            // recorded earlier stays the one reported).
            if (!snapshot_upload_extras(*shared)) {
                record_upload_failure_text(*shared, fmt::format("upload worker failed: {}", joined.error().chain()));
            }
        }
    }
    // Every worker has ended: close the queue so the tail pump learns that
    // no part it still has can go out.
    std::lock_guard lock(receiver->mutex);
    receiver->receiver.close();
}

}  // namespace zolmi::service
