// Starting a streaming upload and the control its caller keeps.

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "service/upload_shared.hpp"

namespace zolmi::service {

namespace {

// Opens an upload on the service, fills the state its threads share, then starts the uploader and
// the tail pump, joined by a bounded queue of parts. The control talks to the pump through one
// signal channel: finish and abort each run on a thread of their own, send a signal with a
// one-shot reply channel, wait for the answer and then join the pump if they hold its handle.
// Cancelling skips the channel and acts on the shared state directly, so it needs neither the
// pump's handle nor a sender.
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kRequestTimeout{180};

}  // namespace

struct UploadControlCore {
    std::shared_ptr<UploadShared> shared;
    // Guards all three slots below, since finish and abort may be called from different threads.
    // It is not held while waiting for a reply or joining.
    std::mutex slot_mutex;                 // held only to take the pump's handle
    std::optional<core::Task<void>> pump;  // until finish or abort takes it
    std::optional<core::Sender<UploadSignal>> finish_sender;
    std::optional<core::Sender<UploadSignal>> abort_sender;

    // Moving from an optional leaves it engaged with a hollow value, so the reset is what makes
    // the next caller see an empty slot and skip the join.
    std::optional<core::Task<void>> take_pump() {
        std::lock_guard lock(slot_mutex);
        auto taken = std::move(pump);
        pump.reset();
        return taken;
    }
    std::optional<core::Sender<UploadSignal>> take(std::optional<core::Sender<UploadSignal>>& sender) {
        std::lock_guard lock(slot_mutex);
        auto taken = std::move(sender);
        sender.reset();
        return taken;
    }
};

UploadControl::UploadControl(std::shared_ptr<UploadControlCore> core) : core_(std::move(core)) {}
UploadControl::UploadControl(UploadControl&&) noexcept = default;
UploadControl& UploadControl::operator=(UploadControl&&) noexcept = default;
UploadControl::~UploadControl() = default;

// The slots are emptied on the calling thread, before the new thread runs, so of two calls the
// first wins whatever the scheduling. A second finish finds no sender and ends with an error.
core::Task<core::Result<ShareLink>> UploadControl::finish_upload() {
    auto pump = core_->take_pump();
    auto sender = core_->take(core_->finish_sender);
    auto shared = core_->shared;
    auto started = core::spawn_thread(
        {.name = "zolmi-upload-fin"},
        [pump = std::move(pump), sender = std::move(sender), shared]() mutable -> core::Result<ShareLink> {
            if (!sender) return core::fail("uploader task no longer accepting signals");
            auto [reply_tx, reply_rx] = core::Oneshot<core::Result<ShareLink>>::make();
            if (!sender->send(FinishSignal{std::move(reply_tx)})) {
                return core::fail("uploader task no longer accepting signals");
            }
            sender.reset();
            auto reply = reply_rx.recv();
            // No reply means the pump let go of its end without answering, for instance because it
            // ended with the signal still unread.
            if (!reply) return core::fail("uploader task dropped finish channel");
            // Whichever of finish and abort was called first holds the handle; the other skips the
            // join and relies on the reply alone.
            if (pump && pump->valid()) (void)pump->join();
            // Only a failure is replaced by the typed cancellation: a share link that was already
            // obtained is still returned when an abort came late.
            if (!*reply && shared->aborted()) return core::fail(upload_cancelled_error());
            return std::move(*reply);
        });
    if (!started) {
        // A thread that cannot start is reported through a task that is already finished, so the
        // caller handles this error where it handles the others.
        auto [task, state] = core::Task<core::Result<ShareLink>>::make("zolmi-upload-fin");
        state->finish(core::Result<ShareLink>(core::fail(std::move(started.error()).context("start upload finish"))));
        return std::move(task);
    }
    return std::move(*started);
}

core::Task<core::Status> UploadControl::abort_upload() {
    auto pump = core_->take_pump();
    auto sender = core_->take(core_->abort_sender);
    auto shared = core_->shared;
    auto started = core::spawn_thread(
        {.name = "zolmi-upload-abt"},
        [pump = std::move(pump), sender = std::move(sender), shared]() mutable -> core::Status {
            // An earlier abort took the sender. This call then succeeds at once and does not wait
            // for that abort to end.
            if (!sender) return {};
            auto [reply_tx, reply_rx] = core::Oneshot<core::Status>::make();
            if (!sender->send(AbortSignal{std::move(reply_tx)})) {
                // The upload already ended; one that did not complete is
                // still open on the service.
                abort_unfinished_on_service(*shared);
                return {};
            }
            sender.reset();
            auto reply = reply_rx.recv();
            if (!reply) {
                abort_unfinished_on_service(*shared);
                return core::fail("uploader task dropped abort channel");
            }
            if (pump && pump->valid()) (void)pump->join();
            return std::move(*reply);
        });
    if (!started) {
        auto [task, state] = core::Task<core::Status>::make("zolmi-upload-abt");
        state->finish(core::Result<core::Status>(core::fail(std::move(started.error()).context("start upload abort"))));
        return std::move(task);
    }
    return std::move(*started);
}

void UploadControl::cancel_upload() const {
    UploadShared& shared = *core_->shared;
    // The token fires and the status changes before the waiters are woken, so a woken thread sees
    // the cancellation and does not go back to sleep. A Completed upload keeps its status.
    shared.abort.cancel();
    shared.with_state([](UploadState& state) {
        if (state.status != UploadStatus::Completed) state.status = UploadStatus::Aborted;
    });
    shared.wake.notify_waiters();
    shared.part_done.notify_waiters();
}

UploadBacklog UploadControl::upload_backlog() const {
    const UploadShared& shared = *core_->shared;
    return shared.with_state([&](const UploadState& state) { return backlog_of(state, shared.workers); });
}

UploadProgress UploadControl::progress() const {
    return core_->shared->with_state([](const UploadState& state) { return snapshot_upload_progress(state); });
}

core::Result<UploadControl> start_streaming_upload(UploadEnv env, std::string origin, std::string token,
                                                   std::string recording_id, std::filesystem::path path,
                                                   std::optional<std::uint32_t> target_height,
                                                   bool delete_local_after_upload) {
    auto client = core::http::Client::build({.connect_timeout = kConnectTimeout, .timeout = kRequestTimeout});
    if (!client) return core::fail(std::move(client.error()).context("build streaming upload HTTP client"));
    while (origin.ends_with('/')) origin.pop_back();

    // Runs on the caller's thread and blocks it through the requests. It comes before any thread
    // is created, so a refusal leaves nothing to stop.
    auto initiated = initiate_streaming_upload(*client, origin, token, recording_id, target_height, env);
    if (!initiated) return core::fail(std::move(initiated.error()).context("initiate raw streaming upload"));

    auto shared = std::make_shared<UploadShared>(std::move(env), std::move(*client));
    // These fields are written without a lock, which holds only because no other thread knows
    // `shared` yet; keep the assignments ahead of the first spawn.
    shared->origin = origin;
    shared->token = std::move(token);
    shared->hosts = service_origin_candidates(origin, initiated->direct_upload_base);
    // A service that does not accept parts out of order gets a single worker, as several would
    // post part 2 before part 1 now and then.
    shared->workers = initiated->out_of_order_parts ? 3 : 1;
    shared->path = std::move(path);
    shared->delete_local_after_upload = delete_local_after_upload;
    shared->state.recording_id = std::move(recording_id);
    shared->state.upload_token = initiated->upload_token;
    shared->state.target_height = target_height;
    shared->state.started_at = shared->clock().now();
    shared->state.status = UploadStatus::Uploading;
    emit_upload_progress(*shared);

    auto [control_tx, control_rx] = core::Channel<UploadSignal>::bounded(1);
    auto [parts_tx, parts_rx] = core::Channel<UploadPart>::bounded(kPartsQueue);

    auto uploader = core::spawn_thread({.name = "zolmi-uploader"},
                                       [shared, parts = std::move(parts_rx)]() mutable {
                                           run_uploader(shared, std::move(parts));
                                       });
    if (!uploader) {
        return core::fail(std::move(uploader.error()).context("start streaming upload workers"));
    }
    // The pump takes over the uploader's handle together with the sending end of the parts queue,
    // so the control has just the pump to join.
    auto pump = core::spawn_thread({.name = "zolmi-upload-tail"},
                                   [shared, control = std::move(control_rx), parts = std::move(parts_tx),
                                    uploader = std::move(*uploader)]() mutable {
                                       pump_upload_tail(shared, std::move(control), std::move(parts),
                                                        std::move(uploader));
                                   });
    if (!pump) return core::fail(std::move(pump.error()).context("start streaming upload tail reader"));

    auto core = std::make_shared<UploadControlCore>();
    core->shared = shared;
    core->pump = std::move(*pump);
    // The copy for abort must be made before the move on the next line. Both senders feed the same
    // channel, so the pump listens in one place for either signal.
    core->abort_sender = control_tx;
    core->finish_sender = std::move(control_tx);
    return UploadControl(std::move(core));
}

}  // namespace zolmi::service
