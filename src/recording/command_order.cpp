#include "recording/command_order.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace zolmi::recording {

namespace {

constexpr std::string_view kCommandOrderLogTarget = "zolmi_desktop_lib::recording";
using SteadyClock = std::chrono::steady_clock;

}  // namespace

struct RecorderCommandOrder::State {
    struct Start {
        core::CancelToken cancelled;
        std::optional<std::string> recording_id;
        bool in_effect = false;
    };
    // A stop, pause or resume waiting without a thread of its own.
    struct Parked {
        Arrival arrival;
        std::move_only_function<void(Arrival&, Earlier)> then;
        SteadyClock::time_point since;
        std::optional<SteadyClock::time_point> starts_since;  // the earlier commands have taken effect
    };
    std::mutex mutex;
    std::condition_variable passed;  // an arrival took effect or ended, or a start's token fired
    std::uint64_t next = 1;
    std::chrono::milliseconds start_limit{kStartLimit};
    std::set<std::uint64_t> pending;        // stop, cancel, pause, resume not yet in effect
    std::set<std::uint64_t> ending;         // stops and cancels that have not ended yet
    std::map<std::uint64_t, Start> starts;  // starts still running
    std::map<std::uint64_t, Parked> parked;
    bool waiter_running = false;
    bool closing = false;  // the order is going: parked ones run now

    // Under the mutex.
    bool earlier_in_effect(std::uint64_t number) const {
        return pending.empty() || *pending.begin() >= number;
    }
    std::optional<std::uint64_t> first_unfinished_start(std::uint64_t before) const {
        for (auto it = starts.begin(); it != starts.end() && it->first < before; ++it) {
            if (!it->second.in_effect) return it->first;
        }
        return std::nullopt;
    }
    bool earlier_starts_in_effect(std::uint64_t number) const { return !first_unfinished_start(number); }
    // An earlier command that an unfinished start holds is overtaken: the
    // cancel reaches that start, and the command then finds nothing to do.
    bool earlier_not_held_in_effect(std::uint64_t number) const {
        if (earlier_in_effect(number)) return true;
        const auto held_from = first_unfinished_start(number);
        return held_from && *pending.begin() > *held_from;
    }
    bool earlier_ended(std::uint64_t number) const { return ending.empty() || *ending.begin() >= number; }
    std::vector<core::CancelToken> unfinished_starts(std::uint64_t before) const {
        std::vector<core::CancelToken> out;
        for (auto it = starts.begin(); it != starts.end() && it->first < before; ++it) {
            if (!it->second.in_effect) out.push_back(it->second.cancelled);
        }
        return out;
    }
    std::vector<StartLeftBehind> left_behind(std::uint64_t before) const {
        std::vector<StartLeftBehind> out;
        for (auto it = starts.begin(); it != starts.end() && it->first < before; ++it) {
            if (!it->second.in_effect) out.push_back(StartLeftBehind{it->second.cancelled, it->second.recording_id});
        }
        return out;
    }
};

namespace {

bool any_fired(const std::vector<core::CancelToken>& tokens) {
    return std::any_of(tokens.begin(), tokens.end(), [](const core::CancelToken& t) { return t.is_cancelled(); });
}

void log_stuck(std::uint64_t number, std::uint64_t earlier) {
    core::log::warn(kCommandOrderLogTarget, "an earlier recorder command never took effect; going on",
                    {{"number", std::to_string(number)}, {"earlier", std::to_string(earlier)}});
}

void log_left_behind(std::uint64_t number, std::size_t starts) {
    core::log::warn(kCommandOrderLogTarget, "an earlier start has not taken effect; going on without it",
                    {{"number", std::to_string(number)}, {"starts", std::to_string(starts)}});
}

}  // namespace

RecorderCommandOrder::RecorderCommandOrder(std::chrono::milliseconds start_limit) : state_(std::make_shared<State>()) {
    state_->start_limit = start_limit;
}

RecorderCommandOrder::~RecorderCommandOrder() {
    // The parked ones run now, as after their limits: nothing waits on an order that is gone.
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->passed.notify_all();
}

RecorderCommandOrder::Arrival RecorderCommandOrder::arrive() {
    Arrival arrival;
    std::lock_guard lock(state_->mutex);
    arrival.state_ = state_;
    arrival.number_ = state_->next++;
    state_->pending.insert(arrival.number_);
    // The starts this one will wait for: a cancel that reaches one of them
    // leaves this one nothing to act on.
    arrival.watched_ = state_->unfinished_starts(arrival.number_);
    return arrival;
}

RecorderCommandOrder::Arrival RecorderCommandOrder::arrive_start() {
    Arrival arrival;
    std::lock_guard lock(state_->mutex);
    arrival.state_ = state_;
    arrival.number_ = state_->next++;
    arrival.start_ = true;
    state_->starts.emplace(arrival.number_, State::Start{arrival.cancelled_, std::nullopt, false});
    return arrival;
}

void RecorderCommandOrder::cancel_starts_before(std::uint64_t number) const {
    std::vector<core::CancelToken> reached;
    {
        std::lock_guard lock(state_->mutex);
        for (auto it = state_->starts.begin(); it != state_->starts.end() && it->first < number; ++it) {
            reached.push_back(it->second.cancelled);
        }
    }
    // Fired outside the lock: a token's callbacks may take other locks.
    for (const auto& token : reached) token.cancel();
    // Those waiting for a start it reached learn of it now.
    { std::lock_guard lock(state_->mutex); }
    state_->passed.notify_all();
}

RecorderCommandOrder::Arrival::Arrival(Arrival&& other) noexcept
    : state_(std::move(other.state_)),
      number_(other.number_),
      start_(other.start_),
      cancelled_(other.cancelled_),
      watched_(std::move(other.watched_)) {
    other.state_.reset();
}

RecorderCommandOrder::Arrival& RecorderCommandOrder::Arrival::operator=(Arrival&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        other.state_.reset();
        number_ = other.number_;
        start_ = other.start_;
        cancelled_ = other.cancelled_;
        watched_ = std::move(other.watched_);
    }
    return *this;
}

void RecorderCommandOrder::Arrival::ends_recording() {
    if (!state_ || start_) return;
    std::lock_guard lock(state_->mutex);
    state_->ending.insert(number_);
}

void RecorderCommandOrder::Arrival::wait_for_earlier_cancel() const {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (state_->passed.wait_for(lock, kEarlierLimit, [&] { return state_->earlier_not_held_in_effect(number_); })) return;
    const std::uint64_t stuck = *state_->pending.begin();
    lock.unlock();
    log_stuck(number_, stuck);
}

RecorderCommandOrder::Earlier RecorderCommandOrder::Arrival::wait_for_earlier() const {
    if (!state_) return {};
    // A start waits no longer than it stays wanted. Registered before the
    // lock is taken (a fired token runs the callback at once, here) and
    // dropped after it is released (dropping waits for a running callback).
    core::CancelToken::Registration wake;
    if (start_) {
        wake = cancelled_.on_cancel([state = state_] {
            { std::lock_guard inner(state->mutex); }
            state->passed.notify_all();
        });
    }
    std::unique_lock lock(state_->mutex);
    if (start_) {
        // Until the recordings of the earlier stops and cancels have ended.
        const auto ready = [&] {
            return cancelled_.is_cancelled() || (state_->earlier_in_effect(number_) && state_->earlier_ended(number_));
        };
        if (!state_->passed.wait_for(lock, kEndLimit, ready)) {
            lock.unlock();
            core::log::warn(kCommandOrderLogTarget, "an earlier recorder command has not ended; starting anyway",
                            {{"number", std::to_string(number_)}});
        }
        return {};
    }
    if (!state_->passed.wait_for(lock, kEarlierLimit, [&] { return state_->earlier_in_effect(number_); })) {
        log_stuck(number_, *state_->pending.begin());
    }
    Earlier out;
    if (!state_->passed.wait_for(lock, state_->start_limit,
                                 [&] { return state_->earlier_starts_in_effect(number_); })) {
        out.left_behind = state_->left_behind(number_);
        lock.unlock();
        log_left_behind(number_, out.left_behind.size());
    }
    out.start_cancelled = out.left_behind.empty() && any_fired(watched_);
    return out;
}

void RecorderCommandOrder::Arrival::park(std::move_only_function<void(Arrival&, Earlier)> then) && {
    if (!state_ || start_) {
        Earlier outcome = wait_for_earlier();
        then(*this, std::move(outcome));
        return;
    }
    std::shared_ptr<State> state = state_;
    const std::uint64_t number = number_;
    bool start_waiter = false;
    {
        std::lock_guard lock(state->mutex);
        state->parked.emplace(number, State::Parked{std::move(*this), std::move(then), SteadyClock::now(), std::nullopt});
        start_waiter = !state->waiter_running;
        state->waiter_running = true;
    }
    state->passed.notify_all();
    if (!start_waiter) return;

    // The order's one waiting thread: runs the parked arrivals whose wait is
    // over, in arrival order, and ends when none is left.
    auto serve = [state] {
        std::unique_lock lock(state->mutex);
        for (;;) {
            if (state->parked.empty()) {
                state->waiter_running = false;
                return;
            }
            const auto now = SteadyClock::now();
            auto next_deadline = SteadyClock::time_point::max();
            std::vector<std::pair<State::Parked, Earlier>> ready;
            for (auto it = state->parked.begin(); it != state->parked.end();) {
                const std::uint64_t n = it->first;
                State::Parked& p = it->second;
                if (!p.starts_since) {
                    const bool passed = state->earlier_in_effect(n);
                    if (!passed && !state->closing && now < p.since + kEarlierLimit) {
                        next_deadline = std::min(next_deadline, p.since + kEarlierLimit);
                        ++it;
                        continue;
                    }
                    if (!passed) log_stuck(n, *state->pending.begin());
                    p.starts_since = now;
                }
                Earlier outcome;
                if (!state->earlier_starts_in_effect(n)) {
                    const auto limit = *p.starts_since + state->start_limit;
                    if (!state->closing && now < limit) {
                        next_deadline = std::min(next_deadline, limit);
                        ++it;
                        continue;
                    }
                    outcome.left_behind = state->left_behind(n);
                    log_left_behind(n, outcome.left_behind.size());
                }
                outcome.start_cancelled = outcome.left_behind.empty() && any_fired(p.arrival.watched_);
                ready.emplace_back(std::move(p), std::move(outcome));
                it = state->parked.erase(it);
            }
            if (!ready.empty()) {
                lock.unlock();
                for (auto& [p, outcome] : ready) {
                    try {
                        p.then(p.arrival, std::move(outcome));
                    } catch (...) {
                        // The continuation answers its own caller; a throw only loses its answer.
                    }
                    // Dropped here, outside the lock: it counts as in effect.
                    Arrival done = std::move(p.arrival);
                }
                ready.clear();
                lock.lock();
                continue;
            }
            if (next_deadline == SteadyClock::time_point::max()) {
                state->passed.wait(lock);
            } else {
                state->passed.wait_until(lock, next_deadline);
            }
        }
    };
    auto started = core::spawn_thread({.name = "zolmi-recorder-order"}, serve);
    if (started) return;
    // No thread to wait on: the waits run here, one after the other.
    core::log::warn(kCommandOrderLogTarget, "could not start the recorder's waiting thread: " + started.error().chain());
    serve();
}

void RecorderCommandOrder::Arrival::took_effect() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (start_) {
            if (auto it = state_->starts.find(number_); it != state_->starts.end()) it->second.in_effect = true;
        } else {
            state_->pending.erase(number_);
        }
    }
    state_->passed.notify_all();
}

void RecorderCommandOrder::Arrival::starting_recording(const std::string& recording_id) {
    if (!state_ || !start_) return;
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->starts.find(number_); it != state_->starts.end()) it->second.recording_id = recording_id;
}

void RecorderCommandOrder::Arrival::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (start_) {
            state_->starts.erase(number_);
        } else {
            state_->pending.erase(number_);
            state_->ending.erase(number_);
        }
    }
    state_->passed.notify_all();
    state_.reset();
}

}  // namespace zolmi::recording
