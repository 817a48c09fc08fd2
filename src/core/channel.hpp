#pragma once

// Channels between threads.
//
// `Channel<T>`: many senders, one receiver, bounded or unbounded.
//
//     auto [frame_tx, frame_rx] = core::Channel<CapturedFrame>::bounded(16);
//     // capture thread: a full channel drops the frame
//     if (auto sent = frame_tx.try_send(std::move(frame)); !sent && sent.error().error == core::SendError::full) ...
//     // pump: take until every sender is gone
//     while (auto frame = frame_rx.recv()) use(*frame);
//
// The channel closes for the receiver when every sender is gone (after what
// was sent has been taken), and for the senders when the receiver is dropped
// or calls close(). A failed send hands its value back. Dropping the receiver
// destroys whatever was still queued.
//
// `Oneshot<T>`: one value from one sender to one receiver. send() never
// blocks; a sender dropped without sending closes the receiver.
//
// Receivers are `Selectable` (core/select.hpp). Waits take a CancelToken and,
// for time-outs, a Clock (tests pass a manual one).

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/select.hpp"

namespace zolmi::core {

enum class SendError {
    full,       // try_send on a bounded channel with no room
    closed,     // the receiver is gone or closed the channel
    cancelled,  // the token fired while send waited for room
};

enum class RecvError {
    empty,      // try_recv: nothing queued yet
    closed,     // every sender is gone and nothing is left (oneshot: sender dropped, or value already taken)
    timed_out,  // recv_for: the time ran out
    cancelled,  // the token fired first
};

// A send that did not happen, with the value handed back.
template <class T>
struct SendFailure {
    SendError error;
    T value;
};

template <class T>
using SendResult = std::expected<void, SendFailure<T>>;
template <class T>
using RecvResult = std::expected<T, RecvError>;

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t limit) : capacity(limit) {}

    std::mutex mutex;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool receiver_closed = false;
    WaiterList readers;  // woken when a value arrives or the last sender goes
    WaiterList writers;  // woken when room appears or the receiver goes

    bool refuses_sends() const { return !receiver_alive || receiver_closed; }
    bool ended_for_receiver() const { return queue.empty() && (senders == 0 || receiver_closed); }
};

// The sending side of a channel as something a blocked sender waits on.
template <class T>
class ChannelRoom final : public Selectable {
public:
    explicit ChannelRoom(ChannelState<T>& state) : state_(state) {}
    bool is_ready() const override {
        std::lock_guard lock(state_.mutex);
        return state_.refuses_sends() || state_.queue.size() < state_.capacity;
    }
    void add_waiter(const std::shared_ptr<Waiter>& waiter) const override {
        std::lock_guard lock(state_.mutex);
        state_.writers.add(waiter);
    }
    void remove_waiter(const std::shared_ptr<Waiter>& waiter) const override {
        std::lock_guard lock(state_.mutex);
        state_.writers.remove(waiter);
    }

private:
    ChannelState<T>& state_;
};

// Waits until `try_recv` gives a value or says why none will come ("empty"
// keeps waiting), or until the token fires or the deadline passes.
template <class T, class TryRecv>
RecvResult<T> receive_blocking(const Selectable* source, TryRecv&& try_recv, const CancelToken* token,
                               std::optional<Instant> deadline, const Clock& clock) {
    std::optional<RecvResult<T>> result;
    const auto check = [&] {
        auto attempt = try_recv();
        if (!attempt && attempt.error() == RecvError::empty) return false;
        result.emplace(std::move(attempt));
        return true;
    };
    const Selectable* sources[] = {source};
    switch (block_on(sources, check, token, deadline, clock)) {
        case WaitEnd::ready:
            return std::move(*result);
        case WaitEnd::cancelled:
            return std::unexpected(RecvError::cancelled);
        case WaitEnd::timed_out:
            break;
    }
    return std::unexpected(RecvError::timed_out);
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Drops this handle; the channel closes for the receiver when the last
    // one goes.
    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->readers.wake_all();
        }
        state_.reset();
    }

    // Queues the value without waiting: fails with full or closed.
    SendResult<T> try_send(T value) {
        if (!state_) return std::unexpected(SendFailure<T>{SendError::closed, std::move(value)});
        std::lock_guard lock(state_->mutex);
        if (state_->refuses_sends()) return std::unexpected(SendFailure<T>{SendError::closed, std::move(value)});
        if (state_->queue.size() >= state_->capacity) {
            return std::unexpected(SendFailure<T>{SendError::full, std::move(value)});
        }
        state_->queue.push_back(std::move(value));
        state_->readers.wake_all();
        return {};
    }

    // Queues the value without waiting; a full bounded channel gives up its
    // oldest value to make room, which comes back (freed outside the lock).
    // Fails only with closed. For live media, where the newest is what counts.
    std::expected<std::optional<T>, SendFailure<T>> send_displacing_oldest(T value) {
        if (!state_) return std::unexpected(SendFailure<T>{SendError::closed, std::move(value)});
        std::optional<T> displaced;
        std::lock_guard lock(state_->mutex);
        if (state_->refuses_sends()) return std::unexpected(SendFailure<T>{SendError::closed, std::move(value)});
        if (state_->queue.size() >= state_->capacity) {
            displaced.emplace(std::move(state_->queue.front()));
            state_->queue.pop_front();
        }
        state_->queue.push_back(std::move(value));
        state_->readers.wake_all();
        return displaced;
    }

    // Queues the value, waiting for room in a bounded channel; fails with
    // closed (or cancelled when the token fires while waiting).
    SendResult<T> send(T value) { return send_waiting(std::move(value), nullptr); }
    SendResult<T> send(T value, const CancelToken& token) { return send_waiting(std::move(value), &token); }

    // True when the receiver is gone or has closed the channel.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->refuses_sends();
    }

private:
    template <class U>
    friend struct Channel;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    SendResult<T> send_waiting(T value, const CancelToken* token) {
        if (!state_) return std::unexpected(SendFailure<T>{SendError::closed, std::move(value)});
        std::optional<SendResult<T>> result;
        const auto check = [&] {
            auto attempt = try_send(std::move(value));
            if (!attempt && attempt.error().error == SendError::full) {
                value = std::move(attempt.error().value);
                return false;
            }
            result.emplace(std::move(attempt));
            return true;
        };
        const detail::ChannelRoom<T> room(*state_);
        const Selectable* sources[] = {&room};
        if (detail::block_on(sources, check, token, std::nullopt, Clock::system()) == WaitEnd::ready) {
            return std::move(*result);
        }
        return std::unexpected(SendFailure<T>{SendError::cancelled, std::move(value)});
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver final : public Selectable {
public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() override { release(); }

    // Takes the next value without waiting: empty, or closed when every
    // sender is gone (or close() was called) and nothing is left.
    RecvResult<T> try_recv() {
        if (!state_) return std::unexpected(RecvError::closed);
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
            RecvResult<T> value(std::move(state_->queue.front()));
            state_->queue.pop_front();
            state_->writers.wake_all();
            return value;
        }
        return std::unexpected(state_->ended_for_receiver() ? RecvError::closed : RecvError::empty);
    }

    // Waits for the next value; closed once the channel has ended.
    RecvResult<T> recv() { return receive(nullptr, std::nullopt, Clock::system()); }
    RecvResult<T> recv(const CancelToken& token) { return receive(&token, std::nullopt, Clock::system()); }

    // Waits at most `timeout` on `clock`: timed_out when it runs out.
    RecvResult<T> recv_for(std::chrono::nanoseconds timeout, const Clock& clock = Clock::system()) {
        return receive(nullptr, clock.now() + timeout, clock);
    }
    RecvResult<T> recv_for(std::chrono::nanoseconds timeout, const CancelToken& token,
                           const Clock& clock = Clock::system()) {
        return receive(&token, clock.now() + timeout, clock);
    }

    // Refuses further sends; values already queued can still be taken.
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_closed = true;
        state_->writers.wake_all();
        state_->readers.wake_all();
    }

    // Values queued now.
    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

    bool is_ready() const override {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->queue.empty() || state_->ended_for_receiver();
    }
    void add_waiter(const std::shared_ptr<detail::Waiter>& waiter) const override {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->readers.add(waiter);
    }
    void remove_waiter(const std::shared_ptr<detail::Waiter>& waiter) const override {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->readers.remove(waiter);
    }

private:
    template <class U>
    friend struct Channel;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    RecvResult<T> receive(const CancelToken* token, std::optional<Instant> deadline, const Clock& clock) {
        return detail::receive_blocking<T>(this, [this] { return try_recv(); }, token, deadline, clock);
    }

    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
            state_->writers.wake_all();
        }
        state_.reset();
        // `dropped` is destroyed here, outside the lock: a queued value may
        // own another channel's sender.
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
    // A channel holding at most `capacity` values (0 is taken as 1).
    static std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
        auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
        return {Sender<T>(state), Receiver<T>(state)};
    }
    // A channel without a limit: send never waits and never reports full.
    static std::pair<Sender<T>, Receiver<T>> unbounded() {
        auto state = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
        return {Sender<T>(state), Receiver<T>(state)};
    }
};

// ---------------------------------------------------------------------------
// Oneshot

namespace detail {

template <class T>
struct OneshotState {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::mutex mutex;
    std::optional<Stored> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool taken = false;
    WaiterList readers;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&& other) noexcept : state_(std::move(other.state_)) {}
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { reset(); }

    // Delivers the value without waiting; a second send, or a receiver that
    // is gone, hands the value back. (T = void: send() with no value.)
    template <class U = T>
        requires(!std::is_void_v<U>)
    std::expected<void, U> send(std::type_identity_t<U> value) {
        auto state = std::move(state_);
        if (!state) return std::unexpected(std::move(value));
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        if (!state->receiver_alive) return std::unexpected(std::move(value));
        state->value.emplace(std::move(value));
        state->readers.wake_all();
        return {};
    }
    template <class U = T>
        requires std::is_void_v<U>
    bool send() {
        auto state = std::move(state_);
        if (!state) return false;
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        if (!state->receiver_alive) return false;
        state->value.emplace(true);
        state->readers.wake_all();
        return true;
    }

    // True when the receiver is gone (a send would fail).
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

    // Drops the sender without sending: the receiver sees closed.
    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            state_->readers.wake_all();
        }
        state_.reset();
    }

private:
    template <class U>
    friend struct Oneshot;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver final : public Selectable {
public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&& other) noexcept : state_(std::move(other.state_)) {}
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() override { release(); }

    // The value if it has come; empty while the sender may still send;
    // closed when the sender was dropped or the value was already taken.
    RecvResult<T> try_recv() {
        if (!state_) return std::unexpected(RecvError::closed);
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
            state_->taken = true;
            if constexpr (std::is_void_v<T>) {
                state_->value.reset();
                return {};
            } else {
                RecvResult<T> value(std::move(*state_->value));
                state_->value.reset();
                return value;
            }
        }
        if (state_->taken || !state_->sender_alive) return std::unexpected(RecvError::closed);
        return std::unexpected(RecvError::empty);
    }

    RecvResult<T> recv() { return receive(nullptr, std::nullopt, Clock::system()); }
    RecvResult<T> recv(const CancelToken& token) { return receive(&token, std::nullopt, Clock::system()); }
    RecvResult<T> recv_for(std::chrono::nanoseconds timeout, const Clock& clock = Clock::system()) {
        return receive(nullptr, clock.now() + timeout, clock);
    }
    RecvResult<T> recv_for(std::chrono::nanoseconds timeout, const CancelToken& token,
                           const Clock& clock = Clock::system()) {
        return receive(&token, clock.now() + timeout, clock);
    }

    // Ready once the value came or the sender is gone.
    bool is_ready() const override {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->value || state_->taken || !state_->sender_alive;
    }
    void add_waiter(const std::shared_ptr<detail::Waiter>& waiter) const override {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->readers.add(waiter);
    }
    void remove_waiter(const std::shared_ptr<detail::Waiter>& waiter) const override {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->readers.remove(waiter);
    }

private:
    template <class U>
    friend struct Oneshot;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    RecvResult<T> receive(const CancelToken* token, std::optional<Instant> deadline, const Clock& clock) {
        return detail::receive_blocking<T>(this, [this] { return try_recv(); }, token, deadline, clock);
    }

    void release() {
        if (!state_) return;
        std::optional<typename detail::OneshotState<T>::Stored> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->value);
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
struct Oneshot {
    static std::pair<OneshotSender<T>, OneshotReceiver<T>> make() {
        auto state = std::make_shared<detail::OneshotState<T>>();
        return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
    }
};

}  // namespace zolmi::core
