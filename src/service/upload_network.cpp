/*
 * Stores a published state and raises a version under one mutex, then runs the callbacks and wakes
 * the listeners with the mutex released. A subscription remembers only the version it last saw, so
 * it can tell that something changed but not how many values it missed. Reading the state moves
 * that version forward; asking for a change does not.
 */
#include "service/upload_network.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace zolmi::service {

namespace {

struct NetworkPathCell {
    std::mutex mutex;
    NetworkPathState state;
    std::uint64_t version = 0;
    std::uint64_t next_callback = 1;
    std::map<std::uint64_t, std::function<void(const NetworkPathState&)>> callbacks;
    core::Notify changed;
};

NetworkPathCell& cell() {
    static NetworkPathCell* instance = new NetworkPathCell();  // kept until exit
    return *instance;
}

}  // namespace

void publish_network_path(NetworkPathState state) {
    auto& path = cell();
    std::vector<std::function<void(const NetworkPathState&)>> callbacks;
    {
        std::lock_guard lock(path.mutex);
        path.state = state;
        ++path.version;
        // Copied so they run without the mutex: a callback that reads the state or drops a guard
        // would otherwise lock it twice.
        for (const auto& [id, callback] : path.callbacks) callbacks.push_back(callback);
    }
    for (const auto& callback : callbacks) callback(state);
    path.changed.notify_waiters();
}

NetworkPathSubscription::NetworkPathSubscription() {
    auto& path = cell();
    std::lock_guard lock(path.mutex);
    // Starts at the current version, so only later publishes count as changes.
    seen_version_ = path.version;
}

NetworkPathState NetworkPathSubscription::borrow_and_update() {
    auto& path = cell();
    std::lock_guard lock(path.mutex);
    seen_version_ = path.version;
    return path.state;
}

bool NetworkPathSubscription::has_changed() const {
    auto& path = cell();
    std::lock_guard lock(path.mutex);
    return path.version != seen_version_;
}

core::Notify::Listener NetworkPathSubscription::listen() const { return cell().changed.listen(); }

NetworkPathSubscription::Callback NetworkPathSubscription::on_publish(
    std::function<void(const NetworkPathState&)> callback) const {
    auto& path = cell();
    std::lock_guard lock(path.mutex);
    std::uint64_t id = path.next_callback++;
    path.callbacks.emplace(id, std::move(callback));
    return Callback(id);
}

NetworkPathSubscription::Callback::~Callback() {
    // Zero marks an empty or moved-from guard; real ids start at 1.
    if (id_ == 0) return;
    auto& path = cell();
    std::lock_guard lock(path.mutex);
    path.callbacks.erase(id_);
}

NetworkPathSubscription subscribe_network_path() { return NetworkPathSubscription(); }

}  // namespace zolmi::service
