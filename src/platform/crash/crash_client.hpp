#pragma once

// A small crash-reporting client speaking the Sentry protocol: events, breadcrumbs,
// structured log entries and attachments are sent as envelopes over HTTP to the
// host named by the DSN. The program configures it once at start-up and keeps
// the guard for the life of the process; the free functions below do nothing
// while no client runs.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace zolmi::platform::crash {

// "https://<public key>@<host>[:port]/<project id>"
struct Dsn {
    std::string scheme;
    std::string public_key;
    std::string host;  // with the port when one is given
    std::string project_id;

    static core::Result<Dsn> parse(std::string_view text);
    std::string envelope_url() const;
    std::string auth_header() const;  // the X-Sentry-Auth value
    std::string to_string() const;
};

enum class Level { debug, info, warning, error, fatal };
std::string_view level_name(Level level);

struct Breadcrumb {
    double timestamp = 0;  // seconds since the epoch
    Level level = Level::info;
    std::string category;
    std::string message;
    nlohmann::json data = nlohmann::json::object();
};

struct ExceptionRecord {
    std::string type;
    std::string value;
    std::string module;
    nlohmann::json stacktrace;  // null when absent
};

struct LogEntryMessage {
    std::string message;
    std::vector<nlohmann::json> params;
};

struct User {
    std::string id;
};

struct Attachment {
    std::string filename;
    std::string content_type;
    std::string attachment_type;  // "event.attachment", "event.minidump"
    std::string data;
};

struct Event {
    std::string event_id;  // 32 hex digits; filled in when empty
    Level level = Level::error;
    std::optional<std::string> message;
    std::optional<LogEntryMessage> logentry;
    std::vector<ExceptionRecord> exceptions;
    std::map<std::string, nlohmann::json> extra;
    std::optional<User> user;
    std::map<std::string, std::string> tags;
    std::vector<Breadcrumb> breadcrumbs;
    std::string logger;
    double timestamp = 0;
    std::vector<Attachment> attachments;

    nlohmann::json to_json(std::string_view release, std::string_view environment) const;
};

// A structured log entry.
struct LogEntry {
    Level level = Level::info;
    std::string body;
    std::map<std::string, nlohmann::json> attributes;
    double timestamp = 0;
};

struct Options {
    std::string release;
    std::string environment = "production";
    // Run on every event / log entry before it is sent; nullopt drops it.
    std::function<std::optional<Event>(Event)> before_send;
    std::function<std::optional<LogEntry>(LogEntry)> before_send_log;
    bool enable_logs = true;
    double sample_rate = 1.0;
    std::size_t max_breadcrumbs = 100;
    std::chrono::milliseconds shutdown_timeout{2000};
};

// Tags, extras and the user layered over the process scope for one call.
struct Scope {
    std::map<std::string, std::string> tags;
    std::map<std::string, nlohmann::json> extra;
};

class Client;

// Keeps the process-wide client alive; dropping it flushes (bounded by the
// shutdown timeout) and stops the client.
class Guard {
public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept;
    ~Guard();
    bool active() const { return client_ != nullptr; }

private:
    std::shared_ptr<Client> client_;
};

// Starts the process-wide client. An unusable DSN is an error and starts nothing.
core::Result<Guard> init(std::string_view dsn, Options options);

// The running client, if any.
std::shared_ptr<Client> current();

// Process scope.
void set_tag(std::string key, std::string value);
void set_user(std::optional<User> user);
void add_breadcrumb(Breadcrumb breadcrumb);

// Runs `body` with `scope` layered over the process scope for captures made on
// this thread; the layer is gone when `body` returns.
void with_scope(const Scope& scope, const std::function<void()>& body);

// Captures return the event id, or nothing when no client runs or the event
// was dropped.
std::optional<std::string> capture_message(std::string message, Level level = Level::error);
std::optional<std::string> capture_event(Event event);
void capture_log(LogEntry entry);

// Waits until everything queued so far was sent or the timeout ran out.
bool flush(std::chrono::milliseconds timeout);

// Reports an escaped exception or std::terminate before the process ends.
void install_terminate_handler();

class Client : public std::enable_shared_from_this<Client> {
public:
    Client(Dsn dsn, Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const Dsn& dsn() const { return dsn_; }
    const Options& options() const { return options_; }

    void set_tag(std::string key, std::string value);
    void set_user(std::optional<User> user);
    void add_breadcrumb(Breadcrumb breadcrumb);
    std::optional<std::string> capture_event(Event event, const std::vector<const Scope*>& layers);
    void capture_log(LogEntry entry);
    bool flush(std::chrono::milliseconds timeout);
    void close();
    // Envelopes waiting to be sent. At most kMaxQueued wait: while the
    // service is slow or away, newer reports are dropped rather than held
    // without bound.
    std::size_t queued() const;
    static constexpr std::size_t kMaxQueued = 100;

private:
    struct State;
    void enqueue(std::string body);
    void run_sender();

    Dsn dsn_;
    Options options_;
    std::unique_ptr<State> state_;
};

// The envelope text of one event (header, event item, attachment items).
std::string event_envelope(const Dsn& dsn, const Event& event, std::string_view release,
                           std::string_view environment);
std::string log_envelope(const Dsn& dsn, const std::vector<LogEntry>& entries, std::string_view release,
                         std::string_view environment);

}  // namespace zolmi::platform::crash
