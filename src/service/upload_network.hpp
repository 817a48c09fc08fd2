#pragma once

// The process-wide state of the network path that streaming uploads watch:
// while it is known to be unavailable requests wait, and a change of path
// abandons a request in flight so it is retried on the new path. Created on
// first use (generation 0, not known, available) and kept until exit.

#include <cstdint>
#include <functional>

#include "core/error.hpp"
#include "core/sync.hpp"

namespace zolmi::service {

struct NetworkPathState {
    std::uint64_t generation = 0;
    bool known = false;
    bool available = true;

    // Unavailable only when known to be so.
    bool unavailable() const { return known && !available; }
    bool operator==(const NetworkPathState&) const = default;
};

// Replaces the value and wakes every subscriber. Whatever observes the
// system's network calls this; the upload only reads it.
void publish_network_path(NetworkPathState state);

// One subscriber's view: which value it has seen.
class NetworkPathSubscription {
public:
    NetworkPathSubscription();

    // The current value, marked seen.
    NetworkPathState borrow_and_update();
    // True when a value this subscription has not seen was published.
    bool has_changed() const;
    // Register before checking has_changed(): woken by the next publish.
    core::Notify::Listener listen() const;

    // Runs `callback` with every value published while the guard lives (on
    // the publishing thread).
    class Callback {
    public:
        Callback() = default;
        Callback(Callback&& other) noexcept : id_(other.id_) { other.id_ = 0; }
        Callback& operator=(Callback&&) = delete;
        ~Callback();

    private:
        friend class NetworkPathSubscription;
        explicit Callback(std::uint64_t id) : id_(id) {}
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Callback on_publish(std::function<void(const NetworkPathState&)> callback) const;

private:
    std::uint64_t seen_version_ = 0;
};

NetworkPathSubscription subscribe_network_path();

}  // namespace zolmi::service
