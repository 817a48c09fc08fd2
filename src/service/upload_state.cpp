// The upload's shared record, its events and the waits every request shares.

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/select.hpp"
#include "core/timer.hpp"
#include "service/telemetry.hpp"
#include "service/upload_shared.hpp"

namespace zolmi::service {

// Each callback keeps its own copy of the app handle, so the environment can outlive the argument.
// The result of the emit is dropped: a failed progress event does not stop an upload.
UploadEnv app_upload_env(platform::framework::AppHandle app) {
    UploadEnv env;
    env.emit = [app](std::string_view event, const core::json::OrderedValue& payload) { (void)app.emit(event, payload); };
    env.track_event = [app](TelemetryEvent event) { track_event(app, std::move(event)); };
    env.os_version = [] { return cached_os_version(); };
    return env;
}

core::Error upload_cancelled_error() { return core::Error::with_cause("upload cancelled", UploadCancelled{}); }

// `parts_uploaded` counts the unbroken run of finished parts from 1; parts that finish early wait
// in `parts_done_ahead`. With 3 done, part 5 is set aside; when part 4 arrives the count moves to
// 4, and the loop then takes 5 out of the set and ends at 5.
void record_part_uploaded(UploadState& state, std::uint64_t part_number, std::uint64_t size) {
    state.bytes_uploaded += size;
    if (part_number == state.parts_uploaded + 1) {
        state.parts_uploaded = part_number;
        while (state.parts_done_ahead.erase(state.parts_uploaded + 1) > 0) ++state.parts_uploaded;
    } else {
        state.parts_done_ahead.insert(part_number);
    }
}

UploadProgress snapshot_upload_progress(const UploadState& state) {
    return UploadProgress{state.recording_id, state.parts_uploaded, state.bytes_uploaded, state.status, state.error};
}

UploadBacklog backlog_of(const UploadState& state, std::size_t workers) {
    bool failed = state.status == UploadStatus::Failed || state.error.has_value();
    // Subtraction that stops at zero, because an unsigned difference below zero would wrap to a
    // huge backlog.
    auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    std::uint64_t pending =
        minus(minus(state.parts_enqueued, state.parts_uploaded), state.parts_done_ahead.size());
    // With 12 parts enqueued, 3 uploaded in order and 2 ahead, 7 are pending; for 2 workers that
    // exceeds 6, so the flag is set. A failed upload reports only its failure, never a backlog.
    return UploadBacklog{state.bytes_uploaded, !failed && pending > workers + 4, failed};
}

void emit_upload_progress(const UploadShared& shared) {
    // The snapshot is copied out first, so the emit callback runs after `with_state` has returned.
    UploadProgress progress = shared.with_state([](const UploadState& state) { return snapshot_upload_progress(state); });
    if (shared.env.emit) shared.env.emit("upload-progress", to_json(progress));
}

void record_upload_failure(UploadShared& shared, const core::Error& error) {
    std::optional<ApiRefusal> refusal;
    if (const auto* found = error.find<ApiRefusal>()) refusal = *found;
    shared.with_state([&](UploadState& state) {
        state.error = error.chain();
        // Assigned even when no refusal was found, so one from an earlier failure cannot stay
        // beside the new text.
        state.failure_refusal = std::move(refusal);
        state.status = UploadStatus::Failed;
    });
}

void record_upload_failure_text(UploadShared& shared, std::string text) {
    shared.with_state([&](UploadState& state) {
        state.error = std::move(text);
        state.failure_refusal.reset();
        state.status = UploadStatus::Failed;
    });
}

std::optional<core::Error> snapshot_upload_extras(const UploadShared& shared) {
    return shared.with_state([](const UploadState& state) -> std::optional<core::Error> {
        if (!state.error) return std::nullopt;
        if (state.failure_refusal) {
            // The refusal goes back in as a typed error with the stored text as its context; a
            // failure without one comes back as text alone.
            return api_refusal_error(*state.failure_refusal).context(*state.error);
        }
        return core::Error(*state.error);
    });
}

std::chrono::seconds retry_delay(std::uint32_t attempt) {
    // Capping the exponent keeps the shift small for any attempt number: attempt 0 waits 1 s,
    // attempt 3 waits 8 s, and from 5 on the 32 s are cut to 30.
    std::uint32_t exponent = std::min<std::uint32_t>(attempt, 5);
    return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << exponent, 30));
}

// Ends at the deadline, on a wake or on a network change, and does not say which, so the caller
// has to check for an abort itself.
void retry_sleep(std::chrono::seconds delay, const UploadShared& shared) {
    auto subscription = subscribe_network_path();
    auto wake = shared.wake.listen();
    auto path_changed = subscription.listen();
    // The abort raises the wake signal after setting the flag; checking it
    // after listening closes the gap between the two.
    if (shared.aborted() || subscription.has_changed()) return;
    auto deadline = core::Deadline::after(delay, shared.clock());
    (void)core::select({&deadline, &wake, &path_changed});
}

core::Result<std::uint64_t> wait_for_network_path(NetworkPathSubscription& subscription, const UploadShared& shared) {
    for (;;) {
        // Both listeners are made anew in each round and before the checks, so a signal raised
        // between a check and the select still ends the wait.
        auto wake = shared.wake.listen();
        auto path_changed = subscription.listen();
        if (shared.aborted()) return core::fail("streaming upload aborted");
        // Reading also marks the state as seen, so `has_changed` below reports only a change that
        // came after this read.
        NetworkPathState state = subscription.borrow_and_update();
        if (!state.unavailable()) return state.generation;
        core::log::info(kUploadLogTarget, "upload waiting for an available network path");
        if (subscription.has_changed()) continue;
        // The deadline bounds each wait, so the path is read again even if no change is signalled.
        auto deadline = core::Deadline::after(kPathRecheck, shared.clock());
        (void)core::select({&deadline, &wake, &path_changed});
    }
}

}  // namespace zolmi::service
