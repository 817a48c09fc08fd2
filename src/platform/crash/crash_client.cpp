/*
 * Turns events and log entries into Sentry envelopes and posts them over HTTP from a background
 * thread. A capture call does its work on the caller's thread: it fills in a missing id or time,
 * adds shared client state, runs the filters and queues the finished text, and the sender thread
 * then takes one body at a time. Tags, user, breadcrumbs and the queue share the client's mutex,
 * while a separate global mutex guards the pointer to the current client. The free functions
 * forward to that client and do nothing before `init` or after its `Guard` is gone. Closing waits
 * a limited time for the queue to drain, then drops the rest and joins the thread.
 */
#include "platform/crash/crash_client.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <random>
#include <thread>
#include <typeinfo>

#include <cxxabi.h>
#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/http.hpp"
#include "core/json.hpp"

namespace zolmi::platform::crash {
namespace {

constexpr std::string_view kSdkName = "zolmi.native";
constexpr std::string_view kSdkVersion = "1.1.82";

// Unix time with a fraction. Callers treat a timestamp of 0 as "not set" and replace it with this.
double now_seconds() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

std::string rfc3339_now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // `tm_year` counts from 1900 and `tm_mon` from 0, hence the additions. The milliseconds come
    // from the same clock reading as the seconds: 61234 ms gives 61 s, shown as 00:01:01.234.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000);
}

std::string new_event_id() { return core::hex_encode(core::new_uuid_v4().bytes); }

std::mutex g_current_mutex;
// Shared ownership lets a thread that got the client from `current()` finish its call even if the
// guard lets go meanwhile.
std::shared_ptr<Client> g_current;

// Scopes entered on this thread, outermost first. The pointers are borrowed and stay valid only
// while their `with_scope` call runs.
thread_local std::vector<const Scope*> t_layers;

nlohmann::json breadcrumb_json(const Breadcrumb& crumb) {
    nlohmann::json out = {{"timestamp", crumb.timestamp}, {"level", level_name(crumb.level)}};
    if (!crumb.category.empty()) out["category"] = crumb.category;
    if (!crumb.message.empty()) out["message"] = crumb.message;
    if (!crumb.data.empty()) out["data"] = crumb.data;
    return out;
}

// `sent_at` is the time the envelope is built, which can be well before the sender posts it. An
// empty `event_id` leaves the member out, as log envelopes need.
std::string envelope_header(const Dsn& dsn, std::string_view event_id) {
    nlohmann::json header = {{"dsn", dsn.to_string()}, {"sent_at", rfc3339_now()}};
    if (!event_id.empty()) header["event_id"] = event_id;
    return core::json::to_text(header);
}

// The newline comes before the item header, so the envelope header needs none of its own and the
// caller adds the last one. `length` counts payload bytes, which lets an attachment contain
// newlines: a payload of "{}" gets length 2.
void append_item(std::string& out, const nlohmann::json& item_header, std::string_view payload) {
    nlohmann::json header = item_header;
    header["length"] = payload.size();
    out += '\n';
    out += core::json::to_text(header);
    out += '\n';
    out += payload;
}

// Log attributes are typed values; structured values travel as their JSON text.
nlohmann::json log_attribute(const nlohmann::json& value) {
    if (value.is_boolean()) return {{"type", "boolean"}, {"value", value}};
    // Must come before `is_number`, which is true for integers too: 3 travels as "integer", 3.5 as
    // "double".
    if (value.is_number_integer()) return {{"type", "integer"}, {"value", value}};
    if (value.is_number()) return {{"type", "double"}, {"value", value}};
    if (value.is_string()) return {{"type", "string"}, {"value", value}};
    return {{"type", "string"}, {"value", core::json::to_text(value)}};
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warning: return "warning";
        case Level::error: return "error";
        case Level::fatal: return "fatal";
    }
    return "error";
}

// Cuts the text from left to right and stops at the first part that doesn't fit. After the scheme,
// "abc:x@h:9000/p/42" gives key "abc", host "h:9000/p" and project "42".
core::Result<Dsn> Dsn::parse(std::string_view text) {
    auto bad = [&](std::string_view why) {
        return core::fail(fmt::format("invalid crash-report endpoint: {}", why));
    };
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return bad("missing scheme");
    Dsn dsn;
    dsn.scheme = std::string(text.substr(0, scheme_end));
    if (dsn.scheme != "https" && dsn.scheme != "http") return bad("scheme must be http or https");
    std::string_view rest = text.substr(scheme_end + 3);
    const auto at = rest.find('@');
    if (at == std::string_view::npos || at == 0) return bad("missing public key");
    std::string_view key = rest.substr(0, at);
    // What follows the colon is dropped here, so it reaches neither the auth header nor the `dsn`
    // member of an envelope.
    if (const auto colon = key.find(':'); colon != std::string_view::npos) key = key.substr(0, colon);
    dsn.public_key = std::string(key);
    rest = rest.substr(at + 1);
    // The last slash marks the project id, so a path prefix stays in `host` and ends up before
    // "/api/" in the envelope URL.
    const auto slash = rest.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return bad("missing project id");
    dsn.host = std::string(rest.substr(0, slash));
    dsn.project_id = std::string(rest.substr(slash + 1));
    if (dsn.project_id.empty()) return bad("missing project id");
    for (char c : dsn.project_id) {
        if (c < '0' || c > '9') return bad("project id must be numeric");
    }
    return dsn;
}

std::string Dsn::envelope_url() const { return fmt::format("{}://{}/api/{}/envelope/", scheme, host, project_id); }

std::string Dsn::auth_header() const {
    return fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client={}/{}", public_key, kSdkName,
                       kSdkVersion);
}

std::string Dsn::to_string() const { return fmt::format("{}://{}@{}/{}", scheme, public_key, host, project_id); }

nlohmann::json Event::to_json(std::string_view release, std::string_view environment) const {
    nlohmann::json out = {
        {"event_id", event_id},
        {"timestamp", timestamp},
        {"platform", "native"},
        {"level", level_name(level)},
        {"release", release},
        {"environment", environment},
        {"sdk", {{"name", kSdkName}, {"version", kSdkVersion}}},
    };
    // From here on, parts without content are left out rather than sent as empty values.
    if (!logger.empty()) out["logger"] = logger;
    if (message) out["message"] = {{"formatted", *message}};
    if (logentry) out["logentry"] = {{"message", logentry->message}, {"params", logentry->params}};
    if (!exceptions.empty()) {
        nlohmann::json values = nlohmann::json::array();
        for (const ExceptionRecord& exception : exceptions) {
            nlohmann::json value = {{"type", exception.type}, {"value", exception.value}};
            if (!exception.module.empty()) value["module"] = exception.module;
            // The stack trace is already JSON and goes in unchanged; null means there is none, as
            // in the records of the terminate handler.
            if (!exception.stacktrace.is_null()) value["stacktrace"] = exception.stacktrace;
            values.push_back(std::move(value));
        }
        out["exception"] = {{"values", std::move(values)}};
    }
    if (!extra.empty()) out["extra"] = extra;
    if (!tags.empty()) out["tags"] = tags;
    if (user) out["user"] = {{"id", user->id}};
    if (!breadcrumbs.empty()) {
        nlohmann::json values = nlohmann::json::array();
        for (const Breadcrumb& crumb : breadcrumbs) values.push_back(breadcrumb_json(crumb));
        out["breadcrumbs"] = {{"values", std::move(values)}};
    }
    return out;
}

// Attachments travel in the same body as their event, one item each, under the event id in the
// envelope header.
std::string event_envelope(const Dsn& dsn, const Event& event, std::string_view release,
                           std::string_view environment) {
    std::string out = envelope_header(dsn, event.event_id);
    append_item(out, {{"type", "event"}, {"content_type", "application/json"}},
                core::json::to_text(event.to_json(release, environment)));
    for (const Attachment& attachment : event.attachments) {
        append_item(out,
                    {{"type", "attachment"},
                     {"filename", attachment.filename},
                     {"content_type", attachment.content_type},
                     {"attachment_type", attachment.attachment_type}},
                    attachment.data);
    }
    out += '\n';
    return out;
}

// All entries share a single item, whose `item_count` has to match the length of the `items`
// array.
std::string log_envelope(const Dsn& dsn, const std::vector<LogEntry>& entries, std::string_view release,
                         std::string_view environment) {
    nlohmann::json items = nlohmann::json::array();
    for (const LogEntry& entry : entries) {
        nlohmann::json attributes = {
            {"sentry.release", {{"type", "string"}, {"value", release}}},
            {"sentry.environment", {{"type", "string"}, {"value", environment}}},
        };
        // Assignment lets an entry's own attribute replace the release or environment set above
        // when the keys are equal.
        for (const auto& [key, value] : entry.attributes) attributes[key] = log_attribute(value);
        // Sentry logs call this level "warn", while events call it "warning".
        items.push_back({{"timestamp", entry.timestamp},
                         {"level", entry.level == Level::warning ? "warn" : std::string(level_name(entry.level))},
                         {"body", entry.body},
                         {"attributes", std::move(attributes)}});
    }
    std::string out = envelope_header(dsn, "");
    append_item(out,
                {{"type", "log"},
                 {"item_count", entries.size()},
                 {"content_type", "application/vnd.sentry.items.log+json"}},
                core::json::to_text(nlohmann::json{{"items", std::move(items)}}));
    out += '\n';
    return out;
}

struct Client::State {
    std::mutex mutex;  // guards everything below; never held while sending
    std::map<std::string, std::string> tags;
    std::optional<User> user;
    std::deque<Breadcrumb> breadcrumbs;

    // Tells the sender that a body was queued or that the client is closing.
    std::condition_variable wake;
    // Tells `flush` that the queue is empty and no send is running.
    std::condition_variable idle;
    std::deque<std::string> queue;
    // True from the moment a body leaves the queue until its send has ended. Without it `flush`
    // would report success while the last body is still on its way.
    bool sending = false;
    bool closing = false;
    // Joined without holding the mutex, because the thread needs the mutex to finish.
    std::thread sender;
    core::CancelToken cancel;
};

Client::Client(Dsn dsn, Options options)
    : dsn_(std::move(dsn)), options_(std::move(options)), state_(std::make_unique<State>()) {
    // Started in the body, when `dsn_`, `options_` and `state_` are ready for `run_sender` to
    // read. The thread keeps `this`, so the client must stay at its address until `close` has
    // joined it.
    state_->sender = std::thread([this] { run_sender(); });
}

// Needed even without a guard: destroying a `std::thread` that is still joinable ends the process.
Client::~Client() { close(); }

void Client::set_tag(std::string key, std::string value) {
    std::lock_guard lock(state_->mutex);
    state_->tags[std::move(key)] = std::move(value);
}

void Client::set_user(std::optional<User> user) {
    std::lock_guard lock(state_->mutex);
    state_->user = std::move(user);
}

// Keeps the newest entries by dropping from the front: with a limit of 2, adding a, b and c leaves
// b and c. A limit of 0 keeps none.
void Client::add_breadcrumb(Breadcrumb breadcrumb) {
    if (breadcrumb.timestamp == 0) breadcrumb.timestamp = now_seconds();
    std::lock_guard lock(state_->mutex);
    state_->breadcrumbs.push_back(std::move(breadcrumb));
    while (state_->breadcrumbs.size() > options_.max_breadcrumbs) state_->breadcrumbs.pop_front();
}

// Returns nothing when sampling or `before_send` drops the event. An id means the event was handed
// to `enqueue`, which can still drop it when the queue is full or the client is closing.
std::optional<std::string> Client::capture_event(Event event, const std::vector<const Scope*>& layers) {
    if (event.event_id.empty()) event.event_id = new_event_id();
    if (event.timestamp == 0) event.timestamp = now_seconds();
    {
        std::lock_guard lock(state_->mutex);
        // `emplace` doesn't overwrite, so a client tag only fills a gap. Scope tags below do
        // overwrite: with client tag k=a, event tag k=b and scope tag k=c the event goes out with
        // c, and without the scope with b.
        for (const auto& [key, value] : state_->tags) event.tags.emplace(key, value);
        if (!event.user && state_->user) event.user = state_->user;
        // Replaces breadcrumbs the caller put on the event with the client's list.
        event.breadcrumbs.assign(state_->breadcrumbs.begin(), state_->breadcrumbs.end());
    }
    for (const Scope* layer : layers) {
        for (const auto& [key, value] : layer->tags) event.tags[key] = value;
        for (const auto& [key, value] : layer->extra) event.extra[key] = value;
    }
    if (options_.sample_rate < 1.0) {
        thread_local std::mt19937 rng{std::random_device{}()};
        // The draw lies in [0, 1): a rate of 0.25 keeps draws below 0.25, and a rate of 0 drops
        // everything. The generator is per thread, so it needs no lock.
        if (std::uniform_real_distribution<double>(0, 1)(rng) >= options_.sample_rate) return std::nullopt;
    }
    // Runs without the mutex, so the hook may set tags or add breadcrumbs on this client without
    // deadlocking.
    if (options_.before_send) {
        std::optional<Event> kept = options_.before_send(std::move(event));
        if (!kept) return std::nullopt;
        event = std::move(*kept);
    }
    // Read after `before_send`, which may have changed the id, so the caller gets the one in the
    // envelope.
    std::string id = event.event_id;
    enqueue(event_envelope(dsn_, event, options_.release, options_.environment));
    return id;
}

// Logs bypass sampling, client tags and scopes. Each entry is queued as an envelope of its own.
void Client::capture_log(LogEntry entry) {
    if (!options_.enable_logs) return;
    if (entry.timestamp == 0) entry.timestamp = now_seconds();
    if (options_.before_send_log) {
        std::optional<LogEntry> kept = options_.before_send_log(std::move(entry));
        if (!kept) return;
        entry = std::move(*kept);
    }
    enqueue(log_envelope(dsn_, {entry}, options_.release, options_.environment));
}

// Never waits for the network. When `kMaxQueued` bodies are waiting, the new one is lost and the
// older ones stay.
void Client::enqueue(std::string body) {
    std::lock_guard lock(state_->mutex);
    if (state_->closing) return;
    // Dropped without a log line: logging feeds this client.
    if (state_->queue.size() >= kMaxQueued) return;
    state_->queue.push_back(std::move(body));
    state_->wake.notify_one();
}

// Leaves out the body being sent, so 0 doesn't mean that everything has gone out; `flush` checks
// both.
std::size_t Client::queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

// Returns at once when nothing is pending and false on timeout. Bodies queued by other threads
// during the wait prolong it.
bool Client::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, timeout, [&] { return state_->queue.empty() && !state_->sending; });
}

void Client::close() {
    // The thread is no longer joinable after the first close, so the destructor can follow a
    // guard's close harmlessly.
    if (!state_->sender.joinable()) return;
    flush(options_.shutdown_timeout);
    {
        std::lock_guard lock(state_->mutex);
        // Set under the mutex, so the sender can't miss the wake-up between testing its condition
        // and going to sleep. From here `enqueue` refuses new bodies.
        state_->closing = true;
        state_->queue.clear();
        state_->wake.notify_all();
    }
    state_->cancel.cancel();  // abandons a send still running after the wait
    state_->sender.join();
}

void Client::run_sender() {
    // If the HTTP client can't be built, the loop still takes bodies and discards them, so `flush`
    // doesn't wait for a queue that never empties.
    auto http = core::http::Client::build({.connect_timeout = std::chrono::seconds(10),
                                           .timeout = std::chrono::seconds(30)});
    const std::string url = dsn_.envelope_url();
    const std::string auth = dsn_.auth_header();
    for (;;) {
        std::string body;
        {
            std::unique_lock lock(state_->mutex);
            state_->wake.wait(lock, [&] { return state_->closing || !state_->queue.empty(); });
            if (state_->closing) return;
            body = std::move(state_->queue.front());
            state_->queue.pop_front();
            // Set under the same lock as the pop; otherwise `flush` could see an empty queue and
            // no send while a body is in hand.
            state_->sending = true;
        }
        if (http) {
            auto request = core::http::Request::post(url)
                               .header("Content-Type", "application/x-sentry-envelope")
                               .header("X-Sentry-Auth", auth)
                               .body(body);
            // Sending failures are the client's business: the report is dropped.
            if (auto response = http->send(request, state_->cancel)) (void)response->bytes(64 * 1024);
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->sending = false;
            if (state_->queue.empty()) state_->idle.notify_all();
        }
    }
}

Guard& Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // Takes over the old client and closes it at the end of this block, after the guard
        // already holds the new one. The self-assignment test keeps a guard from closing its own
        // client.
        Guard dropped(std::move(*this));
        client_ = std::move(other.client_);
    }
    return *this;
}

Guard::~Guard() {
    if (!client_) return;
    {
        std::lock_guard lock(g_current_mutex);
        // A later `init` may have installed another client, which must stay current.
        if (g_current == client_) g_current.reset();
    }
    // Called after the global mutex is released, since closing can wait up to the shutdown timeout
    // and would block every `current()` call.
    client_->close();
}

// A bad endpoint leaves the current client in place. The caller must keep the returned guard,
// because destroying it ends reporting.
core::Result<Guard> init(std::string_view dsn_text, Options options) {
    core::Result<Dsn> dsn = Dsn::parse(dsn_text);
    if (!dsn) return std::unexpected(dsn.error());
    auto client = std::make_shared<Client>(std::move(*dsn), std::move(options));
    {
        std::lock_guard lock(g_current_mutex);
        g_current = client;
    }
    return Guard(client);
}

std::shared_ptr<Client> current() {
    std::lock_guard lock(g_current_mutex);
    return g_current;
}

void set_tag(std::string key, std::string value) {
    if (auto client = current()) client->set_tag(std::move(key), std::move(value));
}

void set_user(std::optional<User> user) {
    if (auto client = current()) client->set_user(std::move(user));
}

void add_breadcrumb(Breadcrumb breadcrumb) {
    if (auto client = current()) client->add_breadcrumb(std::move(breadcrumb));
}

// Applies to captures made on this thread while `body` runs; work that `body` hands to other
// threads doesn't see the scope.
void with_scope(const Scope& scope, const std::function<void()>& body) {
    t_layers.push_back(&scope);
    struct Pop {
        // A destructor does the pop, so the borrowed pointer is also removed when `body` throws.
        ~Pop() { t_layers.pop_back(); }
    } pop;
    body();
}

std::optional<std::string> capture_message(std::string message, Level level) {
    Event event;
    event.level = level;
    event.message = std::move(message);
    return capture_event(std::move(event));
}

std::optional<std::string> capture_event(Event event) {
    auto client = current();
    if (!client) return std::nullopt;
    // Passes the layers outermost first, so on equal keys the innermost scope wins.
    return client->capture_event(std::move(event), t_layers);
}

void capture_log(LogEntry entry) {
    if (auto client = current()) client->capture_log(std::move(entry));
}

bool flush(std::chrono::milliseconds timeout) {
    auto client = current();
    // Without a client nothing is pending, which counts as success.
    return client ? client->flush(timeout) : true;
}

namespace {

std::string demangle(const char* name) {
    int status = 0;
    // `__cxa_demangle` allocates its result with malloc, hence `free` as the deleter. On failure
    // the raw name is returned.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

[[noreturn]] void report_terminate() {
    static std::atomic<bool> entered{false};
    // Only the first entry reports. A second thread, or a failure during the report itself, goes
    // straight to `abort`.
    if (!entered.exchange(true)) {
        Event event;
        event.level = Level::fatal;
        ExceptionRecord record{"std::terminate", "terminate called", "", nullptr};
        if (std::exception_ptr escaped = std::current_exception()) {
            try {
                // Rethrowing is the way to learn the type behind an `exception_ptr`. Without an
                // active exception the default record above is kept.
                std::rethrow_exception(escaped);
            } catch (const std::exception& exception) {
                record = {demangle(typeid(exception).name()), exception.what(), "", nullptr};
            } catch (...) {
                record = {"unknown exception", "an exception of unknown type escaped", "", nullptr};
            }
        }
        // Printed before the report is queued, so the cause shows even when no client is
        // installed.
        std::fprintf(stderr, "fatal: %s: %s\n", record.type.c_str(), record.value.c_str());
        event.exceptions.push_back(std::move(record));
        if (auto client = current()) {
            client->capture_event(std::move(event), {});
            // `abort` runs no destructors, so no guard would drain the queue; this wait is the
            // event's chance to go out.
            client->flush(client->options().shutdown_timeout);
        }
    }
    std::abort();
}

}  // namespace

// The handler applies to the whole process and replaces the previous one without calling it.
void install_terminate_handler() { std::set_terminate(report_terminate); }

}  // namespace zolmi::platform::crash
