/*
 * Runs the recorder's phase changes and keeps the stored session, the published state and the
 * events sent to the front end in step. A phase change edits the state under its lock, takes a
 * copy and a number in the same hold, and sends the copy once the locks are released. Starting,
 * ending, pausing and resuming also hold the session lock around the state lock, so the session
 * and its clock change together with the phase. Countdown tokens, recording outcomes and callers
 * waiting for the start gate are kept in slots of their own, matched by recording id or by key.
 */
#include "recording/recording_controller.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/log.hpp"
#include "recording/recording_errors.hpp"
#include "recording/source_highlight.hpp"

namespace zolmi::recording {

namespace {

constexpr std::string_view kRecordingControllerLogTarget = "zolmi_desktop_lib::recording";

}  // namespace

// The methods are const because they change the shared parts behind these pointers and not the
// handle itself. The gate is created with one permit, so one holder at a time gets through.
RecordingController::RecordingController(std::string service_origin)
    : service_origin_(std::make_shared<const std::string>(std::move(service_origin))),
      state_(std::make_shared<Locked<RecordingStateDto>>()),
      session_(std::make_shared<Locked<std::optional<ActiveRecording>>>()),
      last_share_link_(std::make_shared<Locked<std::optional<ShareLink>>>()),
      studio_record_(std::make_shared<Locked<std::optional<StudioRecordingDto>>>()),
      upload_control_(std::make_shared<Locked<std::shared_ptr<UploadControl>>>()),
      start_gate_(std::make_shared<core::Semaphore>(1)),
      countdown_(std::make_shared<Locked<std::optional<Countdown>>>()),
      outcomes_(std::make_shared<Locked<Outcomes>>()),
      event_order_(std::make_shared<EventOrder>()),
      idle_waiters_(std::make_shared<Locked<IdleWaiters>>()) {}

RecordingController new_recording_controller(std::string service_origin) {
    return RecordingController(std::move(service_origin));
}

namespace {

// The phase change of `set_recording_phase`, on the state held under its lock.
void apply_phase(RecordingStateDto& state, RecordingPhase phase, std::optional<std::string> recording_id) {
    state.phase = phase;
    // Without an id the state keeps the one it has. The idle branch below runs afterwards and
    // clears it even when the caller passed one.
    if (recording_id) state.recording_id = std::move(recording_id);
    if (phase == RecordingPhase::Idle) {
        state.recording_id.reset();
        state.elapsed_ms.reset();
        state.bytes_written.reset();
        state.mic_level.reset();
        state.mic_silence_warning.reset();
        state.mic_muted = false;
        state.mic_active = false;
    }
}

}  // namespace

// Callers take the number while they hold the state lock, so a higher number means a later state.
// Numbers start at 1 and `last_sent` at 0, so the first copy is not mistaken for an overtaken one.
std::uint64_t RecordingController::next_state_number() const { return event_order_->next.fetch_add(1); }

bool RecordingController::emit_in_order(const RecorderHost& host, core::json::OrderedValue payload,
                                        std::uint64_t number) const {
    EventOrder& order = *event_order_;
    std::unique_lock lock(order.mutex);
    // If copy 6 has gone out before copy 5 gets here, 5 is dropped, because it shows an older
    // state than the front end already has.
    if (number <= order.last_sent) return false;
    // Queued before any waiting, so the thread that is sending now finds it in its loop even if
    // this caller gives up waiting.
    order.pending.emplace(number, std::move(payload));
    if (order.sending) {
        // A listener's own change goes out once the copy it hears has.
        if (order.sender == std::this_thread::get_id()) return true;
        // Bounded: a listener of that copy may be slow; the sender sends ours after it either way.
        order.sent.wait_for(lock, std::chrono::seconds(1),
                            [&] { return !order.sending || order.last_sent >= number; });
        // After a timeout the copy is still queued and the current sender will take it. True
        // therefore means accepted, not yet heard by the listeners.
        if (order.sending || order.last_sent >= number) return true;
    }
    order.sending = true;
    order.sender = std::this_thread::get_id();
    while (!order.pending.empty()) {
        // The map is sorted by number, so the oldest waiting state goes first. Copies that arrive
        // while an emit runs are picked up by the next pass of the loop.
        auto next = order.pending.extract(order.pending.begin());
        order.last_sent = next.key();
        // Emitting without the lock lets other threads queue their copies meanwhile, and lets a
        // listener change the phase from inside the emit without blocking on this mutex.
        lock.unlock();
        try {
            // The front end catches up with the next change; a failed emit never changes the phase.
            (void)host.emit("recording-state-changed", next.mapped());
        } catch (...) {
            // Dropped like a failed emit: the sender must go on with the queue.
        }
        lock.lock();
        order.sent.notify_all();
    }
    // Cleared in the same hold of the lock that found the queue empty, so no copy can slip in
    // between and be left without a sender.
    order.sending = false;
    order.sender = {};
    order.sent.notify_all();
    return true;
}

void RecordingController::emit_state(const RecorderHost& host, const RecordingStateDto& copy, bool idle,
                                     std::uint64_t number) const {
    // The overlays are put away before the idle event goes out. Any other phase cancels the
    // callers waiting for the gate, before an emit that may have to wait for another sender.
    if (idle) {
        host.dismiss_webcam_bubble();
        host.stop_cursor_trail();
        clear_source_highlight(host);
    } else {
        wake_idle_waiters();
    }
    (void)emit_in_order(host, to_json(copy), number);
}

// Shares the numbering with the phase changes but skips the overlay and waiter work of
// `emit_state`, since a tick reports progress and does not move the phase.
bool RecordingController::emit_tick(const RecorderHost& host, const RecordingStateDto& copy,
                                    std::uint64_t number) const {
    return emit_in_order(host, to_json(copy), number);
}

void RecordingController::set_recording_phase(const RecorderHost& host, RecordingPhase phase,
                                              std::optional<std::string> recording_id) const {
    std::uint64_t number = 0;
    // Change, number and copy belong to one hold of the state lock. Were the number taken later,
    // another change could come between and the two copies would go out in the wrong order.
    RecordingStateDto copy = state_->with([&](RecordingStateDto& state) {
        apply_phase(state, phase, std::move(recording_id));
        number = next_state_number();
        return state;
    });
    emit_state(host, copy, phase == RecordingPhase::Idle, number);
}

bool RecordingController::set_recording_phase_if_owned(const RecorderHost& host, RecordingPhase phase,
                                                       const std::optional<std::string>& owner,
                                                       std::optional<std::string> recording_id) const {
    // Two absent ids compare equal, so an empty `owner` matches only a state that has no
    // recording.
    return set_recording_phase_if(
        host, phase, [&](const RecordingStateDto& state) { return state.recording_id == owner; }, std::move(recording_id));
}

bool RecordingController::set_recording_phase_if(const RecorderHost& host, RecordingPhase phase,
                                                 const std::function<bool(const RecordingStateDto&)>& still,
                                                 std::optional<std::string> recording_id) const {
    std::uint64_t number = 0;
    std::optional<RecordingStateDto> copy = state_->with([&](RecordingStateDto& state) -> std::optional<RecordingStateDto> {
        // The predicate runs with the state lock held, so it must only look at the state it is
        // given and not call back into the controller. On false nothing is changed, no number is
        // used and no event is sent.
        if (!still(state)) return std::nullopt;
        apply_phase(state, phase, std::move(recording_id));
        number = next_state_number();
        return state;
    });
    if (!copy) return false;
    emit_state(host, *copy, phase == RecordingPhase::Idle, number);
    return true;
}

std::expected<RecordingStateDto, ActiveRecording> RecordingController::publish_started_session(
    const RecorderHost& host, ActiveRecording active, const core::CancelToken& cancelled) const {
    // Session lock, then state lock: the one place both change together.
    std::uint64_t number = 0;
    std::optional<RecordingStateDto> copy = session_->with([&](std::optional<ActiveRecording>& slot) {
        // An occupied slot or a fired token ends the attempt before the state is touched, so the
        // countdown phase stays for whoever cancelled to deal with.
        if (slot || cancelled.is_cancelled()) return std::optional<RecordingStateDto>();
        std::optional<RecordingStateDto> moved = state_->with([&](RecordingStateDto& state) -> std::optional<RecordingStateDto> {
            if (state.phase != RecordingPhase::Countdown || state.recording_id != active.recording_id) return std::nullopt;
            state.phase = RecordingPhase::Recording;
            state.elapsed_ms = 0;
            state.bytes_written = 0;
            state.mic_active = active.mic.has_value();
            number = next_state_number();
            return state;
        });
        // `active` is moved from only once the state has accepted the change. On every refusal it
        // is still whole, which the return of the recording to its caller below depends on.
        if (moved) slot.emplace(std::move(active));
        return moved;
    });
    if (!copy) return std::unexpected(std::move(active));
    // How an earlier recording ended is no longer the news; this recording's
    // own end (a write that failed before it was published) still is.
    outcomes_->with([&](Outcomes& outcomes) {
        outcomes.newest = copy->recording_id;
        // If recording A left an outcome and B is published now, A's is discarded. An outcome
        // already noted under B's own id is kept for B's stop.
        if (outcomes.ended && outcomes.ended->recording_id != copy->recording_id) outcomes.ended.reset();
    });
    emit_state(host, *copy, false, number);
    return *copy;
}

void RecordingController::note_recording_failure(std::string recording_id, core::Error error) const {
    note_recording_outcome(std::move(recording_id), core::fail(std::move(error)));
}

void RecordingController::note_recording_outcome(std::string recording_id,
                                                 core::Result<RecordingMetadata> outcome) const {
    outcomes_->with([&](Outcomes& outcomes) {
        // There is room for one outcome, so a later note replaces an earlier one, whichever
        // recording that belonged to.
        outcomes.ended = EndedOnItsOwn{std::move(recording_id), std::move(outcome)};
    });
}

std::optional<core::Result<RecordingMetadata>> RecordingController::take_recording_outcome(
    const std::optional<std::string>& recording_id) const {
    return outcomes_->with([&](Outcomes& outcomes) -> std::optional<core::Result<RecordingMetadata>> {
        // A recording whose session was never stored (its start failed) is
        // never the one a stop without an id is about.
        const std::optional<std::string>& owner = recording_id ? recording_id : outcomes.newest;
        // On a mismatch the stored outcome stays where it is, so asking about one recording does
        // not use up the answer meant for another.
        if (!outcomes.ended || !owner || outcomes.ended->recording_id != *owner) return std::nullopt;
        core::Result<RecordingMetadata> outcome = std::move(outcomes.ended->outcome);
        outcomes.ended.reset();
        return outcome;
    });
}

std::optional<ActiveRecording> RecordingController::take_session_for_ending(
    const RecorderHost& host, bool resume_clock, const std::optional<std::string>& only) const {
    std::optional<RecordingStateDto> copy;
    std::uint64_t number = 0;
    std::optional<ActiveRecording> taken = session_->with([&](std::optional<ActiveRecording>& slot) {
        // An empty slot passes this test and is answered by the next check, so the caller gets
        // nothing in both cases and cannot tell them apart.
        if (only && slot && slot->recording_id != *only) return std::optional<ActiveRecording>();
        std::optional<ActiveRecording> out = std::exchange(slot, std::nullopt);
        if (!out) return out;
        // Before the phase changes: what the stop brings on screen (the
        // panel) is recorded after this instant and stays out of the file.
        if (out->clock) out->clock->end_recording_at(out->clock->now());
        // Passing false adds the open pause to the totals but leaves its span open, so media from
        // that pause on still counts as paused in `leaves_out`. The end instant is set first and
        // does not depend on this.
        if (resume_clock && out->clock) out->clock->resume_recording_clock(false);
        copy = state_->with([&](RecordingStateDto& state) -> std::optional<RecordingStateDto> {
            // When the state already belongs to another recording its phase is left alone and no
            // event is sent, but the session is still handed out so that it can be torn down.
            if (state.recording_id != out->recording_id) return std::nullopt;
            state.phase = RecordingPhase::Stopping;
            number = next_state_number();
            return state;
        });
        return out;
    });
    if (copy) emit_state(host, *copy, false, number);
    return taken;
}

void RecordingController::register_countdown(const std::string& recording_id, core::CancelToken token) const {
    // A countdown still in the slot is replaced without its token being fired.
    countdown_->replace(Countdown{recording_id, std::move(token)});
}

void RecordingController::end_countdown(const std::string& recording_id) const {
    countdown_->with([&](std::optional<Countdown>& slot) {
        // The id check keeps the late end of an older countdown from removing the one registered
        // after it.
        if (slot && slot->recording_id == recording_id) slot.reset();
    });
}

void RecordingController::cancel_countdown(const std::optional<std::string>& recording_id) const {
    // The countdown is taken out under the lock and fired after it, so whatever the token wakes
    // can call `end_countdown` without meeting a held lock. A second cancel finds the slot empty
    // and does nothing.
    std::optional<Countdown> taken = countdown_->with([&](std::optional<Countdown>& slot) {
        std::optional<Countdown> out;
        if (slot && (!recording_id || slot->recording_id == *recording_id)) out = std::exchange(slot, std::nullopt);
        return out;
    });
    if (taken) taken->token.cancel();
}

void RecordingController::wake_idle_waiters() const {
    // The tokens are copied out and cancelled without the lock, because a woken waiter needs that
    // lock to remove its entry. The entries stay listed here, as each waiter takes out its own.
    std::vector<core::CancelToken> woken;
    idle_waiters_->with([&](IdleWaiters& waiters) {
        for (auto& [key, token] : waiters.tokens) woken.push_back(token);
    });
    for (auto& token : woken) token.cancel();
}

std::optional<core::Semaphore::Permit> RecordingController::acquire_start_gate_while_idle() const {
    core::CancelToken left_idle;
    // Listed before the phase is read: a change after the read wakes this wait.
    const std::uint64_t key = idle_waiters_->with([&](IdleWaiters& waiters) {
        const std::uint64_t k = waiters.next_key++;
        waiters.tokens.emplace(k, left_idle);
        return k;
    });
    // Removes the entry on every way out, including an early return or an exception, so finished
    // waits do not pile up in the map.
    struct Unlist {
        const RecordingController& controller;
        std::uint64_t key;
        ~Unlist() {
            controller.idle_waiters_->with([&](IdleWaiters& waiters) { waiters.tokens.erase(key); });
        }
    } unlist{*this, key};
    // Covers a phase that was already busy before the token was listed, for which no later wake-up
    // may come.
    if (snapshot_recording_state().phase != RecordingPhase::Idle) return std::nullopt;
    // Comes back without a permit once `left_idle` is cancelled, which ends the wait even though
    // the gate is still held by someone else.
    auto permit = start_gate_->acquire(left_idle);
    if (!permit) return std::nullopt;
    return permit;
}

RecordingStateDto RecordingController::snapshot_recording_state() const { return state_->copy(); }

core::Status RecordingController::move_phase(const RecorderHost& host, RecordingPhase from, RecordingPhase to,
                                             bool pause, std::string_view wrong_phase_text) const {
    enum class Outcome { WrongPhase, NoSession, Moved };
    RecordingStateDto copy;
    std::uint64_t number = 0;
    // Session lock, then the state lock (released before the clock's locks).
    const Outcome outcome = session_->with([&](std::optional<ActiveRecording>& active) {
        const bool moved = state_->with([&](RecordingStateDto& state) {
            if (state.phase != from) return false;
            // Checked before the phase is written, so a missing session or clock leaves the state
            // as it was.
            if (!active || !active->clock) return false;
            state.phase = to;
            copy = state;
            number = next_state_number();
            return true;
        });
        if (!moved) {
            // The second look only chooses the error. A pause asked for while already paused finds
            // the wrong phase and answers "not recording", while the right phase without a usable
            // session is reported as an internal error.
            const bool right_phase = state_->with([&](const RecordingStateDto& s) { return s.phase == from; });
            return right_phase ? Outcome::NoSession : Outcome::WrongPhase;
        }
        // The session lock is still held here, so a stop cannot take the session between the phase
        // change and the clock's. Resuming passes true to close the span, because recording goes
        // on and later instants must not count as paused.
        if (pause) {
            active->clock->pause_recording_clock();
        } else {
            active->clock->resume_recording_clock(true);
        }
        return Outcome::Moved;
    });
    if (outcome == Outcome::WrongPhase) return core::fail(std::string(wrong_phase_text));
    if (outcome == Outcome::NoSession) return core::fail("internal: no active recording");
    // Neither phase is idle, so there is nothing to clear and no overlay to put away.
    emit_state(host, copy, false, number);
    return {};
}

core::Status RecordingController::pause_active_recording(const RecorderHost& host) const {
    // A refused move returns its error before the log line, so the log shows only pauses that took
    // effect.
    if (auto moved = move_phase(host, RecordingPhase::Recording, RecordingPhase::Paused, true, "not recording"); !moved) {
        return moved;
    }
    core::log::info(kRecordingControllerLogTarget, "recording paused");
    return {};
}

core::Status RecordingController::resume_active_recording(const RecorderHost& host) const {
    if (auto moved = move_phase(host, RecordingPhase::Paused, RecordingPhase::Recording, false, "not paused"); !moved) {
        return moved;
    }
    core::log::info(kRecordingControllerLogTarget, "recording resumed");
    return {};
}

core::Status RecordingController::set_active_mic_muted(bool muted) const {
    // The copied shared pointer keeps the clock alive after the session lock is released, even if
    // a stop takes the session out in the meantime.
    auto clock = session_->with([](const std::optional<ActiveRecording>& active) {
        return active ? active->clock : nullptr;
    });
    if (!clock) {
        // Recognised like the stop's and cancel's "no recording in progress".
        return std::unexpected(core::Error::with_cause("no active recording", NoRecordingInProgress{}));
    }
    clock->mic_muted().store(muted);
    core::log::info(kRecordingControllerLogTarget, "mic mute toggled", {{"requested", muted}, {"stored", clock->mic_muted().load()}});
    return {};
}

std::optional<ShareLink> RecordingController::get_last_share_link() const { return last_share_link_->copy(); }

void RecordingController::set_last_share_link(ShareLink link) const { last_share_link_->replace(std::move(link)); }

std::optional<std::string> RecordingController::active_recording_id() const {
    return session_->with([](const std::optional<ActiveRecording>& active) -> std::optional<std::string> {
        if (!active) return std::nullopt;
        return active->recording_id;
    });
}

bool RecordingController::has_active_upload() const {
    // Tells only whether a control is in the slot. It does not ask the upload how far it is or
    // whether it has failed.
    return upload_control_->with([](const std::shared_ptr<UploadControl>& control) { return control != nullptr; });
}

std::optional<ActiveRecordingWebcamState> RecordingController::active_recording_webcam_state() const {
    return session_->with([](const std::optional<ActiveRecording>& active) -> std::optional<ActiveRecordingWebcamState> {
        if (!active) return std::nullopt;
        // Everything is copied out, so the result stays usable after the recording ends. A camera
        // recording has no screen geometry and leaves `recorded_rect` absent.
        ActiveRecordingWebcamState out{active->webcam, active->mode, std::nullopt};
        if (active->screen_geometry) out.recorded_rect = active->screen_geometry->recorded;
        return out;
    });
}

bool RecordingController::active_recording_webcam_flag() const {
    return session_->with([](const std::optional<ActiveRecording>& active) {
        // False also when nothing is being recorded, so a caller that must tell the two apart has
        // to ask for the recording id as well.
        return active ? active->camera_excluded : false;
    });
}

}  // namespace zolmi::recording
