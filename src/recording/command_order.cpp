#include "recording/command_order.hpp"

#include <utility>
#include <vector>

#include "core/log.hpp"

namespace zolmi::recording {

struct RecorderCommandOrder::State {
    struct Start {
        core::CancelToken cancelled;
        std::optional<std::string> recording_id;
        bool in_effect = false;
    };
    std::mutex mutex;
    std::condition_variable passed;  // an arrival took effect or ended
    std::uint64_t next = 1;
    std::chrono::milliseconds start_limit{kStartLimit};
    std::set<std::uint64_t> pending;       // stop, cancel, pause, resume not yet in effect
    std::map<std::uint64_t, Start> starts;  // starts still running
};

RecorderCommandOrder::RecorderCommandOrder(std::chrono::milliseconds start_limit) : state_(std::make_shared<State>()) {
    state_->start_limit = start_limit;
}

RecorderCommandOrder::Arrival RecorderCommandOrder::arrive() {
    Arrival arrival;
    std::lock_guard lock(state_->mutex);
    arrival.state_ = state_;
    arrival.number_ = state_->next++;
    state_->pending.insert(arrival.number_);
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
}

RecorderCommandOrder::Arrival::Arrival(Arrival&& other) noexcept
    : state_(std::move(other.state_)),
      number_(other.number_),
      start_(other.start_),
      cancelled_(other.cancelled_) {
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
    }
    return *this;
}

void RecorderCommandOrder::Arrival::wait_for_earlier_except_starts() const {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    const auto earlier_done = [&] { return state_->pending.empty() || *state_->pending.begin() >= number_; };
    if (state_->passed.wait_for(lock, kEarlierLimit, earlier_done)) return;
    const std::uint64_t stuck = *state_->pending.begin();
    lock.unlock();
    core::log::warn("zolmi_desktop_lib::recording", "an earlier recorder command never took effect; going on",
                    {{"number", std::to_string(number_)}, {"earlier", std::to_string(stuck)}});
}

std::vector<RecorderCommandOrder::StartLeftBehind> RecorderCommandOrder::Arrival::wait_for_earlier() const {
    wait_for_earlier_except_starts();
    if (!state_ || start_) return {};
    std::unique_lock lock(state_->mutex);
    const auto starts_done = [&] {
        for (auto it = state_->starts.begin(); it != state_->starts.end() && it->first < number_; ++it) {
            if (!it->second.in_effect) return false;
        }
        return true;
    };
    if (state_->passed.wait_for(lock, state_->start_limit, starts_done)) return {};
    std::vector<StartLeftBehind> behind;
    for (auto it = state_->starts.begin(); it != state_->starts.end() && it->first < number_; ++it) {
        if (!it->second.in_effect) behind.push_back(StartLeftBehind{it->second.cancelled, it->second.recording_id});
    }
    lock.unlock();
    core::log::warn("zolmi_desktop_lib::recording", "an earlier start has not taken effect; going on without it",
                    {{"number", std::to_string(number_)}, {"starts", std::to_string(behind.size())}});
    return behind;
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
    if (start_) {
        {
            std::lock_guard lock(state_->mutex);
            state_->starts.erase(number_);
        }
        state_->passed.notify_all();
    } else {
        took_effect();
    }
    state_.reset();
}

}  // namespace zolmi::recording
