#pragma once

// Single-instance plug-in ("single-instance"): the first launch of the
// program listens on a local socket keyed by the application identifier; a
// later launch connects, hands over its argument list and working folder and
// ends, so the running instance can react (`on_second_instance`, called on
// the main thread).
//
// The socket is "<identifier>.sock" in the user's runtime folder
// ($XDG_RUNTIME_DIR, else a private "zolmi-runtime-<uid>" folder in the temp
// folder). Beside it, "<identifier>.lock" is held (flock) by the first
// instance for its lifetime: the kernel lets go of it when that process ends
// in any way, so a socket file left by a crashed instance is recognised and
// replaced by the next launch. Both ends check that the peer runs as the same
// user.
//
// The plug-in does its work in `setup`, which runs while the application is
// built, before any window exists: a second launch ends there (exit code 0).
//
//     builder.plugin(std::make_shared<framework::SingleInstancePlugin>(
//         [](framework::AppHandle& app, std::vector<std::string> args, std::string cwd) {
//             on_second_instance(app, args, cwd);
//         }));

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "core/error.hpp"
#include "platform/framework/app.hpp"

namespace zolmi::platform::framework {

// A launch as the running instance receives it.
struct Launch {
    std::vector<std::string> args;  // without the program path
    std::string cwd;
};

// The socket path for an application identifier (the folder is created when
// missing). Fails for an identifier that cannot be a file name, a runtime
// folder that is not private to this user, or a path too long for a socket.
core::Result<std::filesystem::path> single_instance_socket_path(std::string_view identifier);

struct SingleInstanceClaim;
class PrimaryInstance;

// The first instance's listener: accepts launches on its own thread and gives
// each to the handler (on that thread), which returns whether it took it; the
// launching process is told so. Stopping (or destroying it) removes the socket
// and lets go of the lock.
class PrimaryInstance {
public:
    using Handler = std::function<bool(Launch)>;

    ~PrimaryInstance();
    PrimaryInstance(const PrimaryInstance&) = delete;
    PrimaryInstance& operator=(const PrimaryInstance&) = delete;

    const std::filesystem::path& socket_path() const { return socket_path_; }
    void stop();

private:
    friend core::Result<SingleInstanceClaim> claim_single_instance(const std::filesystem::path&, const Launch&,
                                                                    Handler, std::chrono::milliseconds);
    PrimaryInstance(std::filesystem::path socket_path, int lock_fd, int listen_fd, Handler handler);
    void serve();
    void serve_connection(int fd);
    // Reads exactly `size` bytes unless the peer stalls, leaves or stop() is called.
    bool read_exactly(int fd, void* data, std::size_t size);

    std::filesystem::path socket_path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    dev_t socket_device_ = 0;  // the socket file this instance created
    ino_t socket_inode_ = 0;
    int wake_fd_[2] = {-1, -1};  // a byte on the pipe ends the listener
    Handler handler_;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

struct SingleInstanceClaim {
    // Set when this process became the first instance; empty when the launch
    // was handed to the running one.
    std::unique_ptr<PrimaryInstance> primary;
    // Set when an instance is running but this launch could not be handed to
    // it (too large, not confirmed in time): this process must not run beside it.
    std::optional<core::Error> refused;
    bool handed_over() const { return !primary && !refused; }
};

// Becomes the first instance at `socket_path`, or hands `launch` to the
// running one. An instance that holds the lock but does not take launches
// (not listening yet, or on its way out) is waited for up to `wait_limit`.
core::Result<SingleInstanceClaim> claim_single_instance(const std::filesystem::path& socket_path, const Launch& launch,
                                                        PrimaryInstance::Handler handler,
                                                        std::chrono::milliseconds wait_limit = std::chrono::seconds(10));

using SecondInstanceHandler = std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;

class SingleInstancePlugin : public Plugin {
public:
    explicit SingleInstancePlugin(SecondInstanceHandler on_second_instance)
        : on_second_instance_(std::move(on_second_instance)) {}
    std::string_view name() const override { return "single-instance"; }
    // Claims the instance for this launch; a second launch hands its
    // arguments (the app's launch arguments) and working folder over and ends
    // the process here.
    core::Status setup(AppHandle& app) override;
    void on_run_event(AppHandle& app, RunEvent& event) override;

private:
    SecondInstanceHandler on_second_instance_;
    std::unique_ptr<PrimaryInstance> primary_;
};

}  // namespace zolmi::platform::framework
