#pragma once

// A stand-in for the Zolmi web service: an HTTP server on 127.0.0.1 with an
// ephemeral port, answering from scripts and logging every request.
//
//     zolmi::test::FakeService service;    // listening once constructed
//     service.enqueue("POST", "/api/videos/:id", FakeAnswer::json(503, {{"error", "busy"}}));
//     service.enqueue("POST", "/api/videos/:id", FakeAnswer::json(200, {{"ok", true}}));
//     ... code under test talks to service.origin() ...
//     ASSERT_TRUE(service.wait_for_requests("POST", "/api/videos/:id", 2));
//     auto requests = service.requests("POST", "/api/videos/:id");
//     EXPECT_EQ(requests[1].path_params.at("id"), "v1");
//
// Each (method, pattern) route has a queue of answers used one per request,
// then its default answer (when set), then the service's fallback (404).
// A pattern's ":name" segments match any one path segment. Requests are
// logged when they arrive, before any scripted delay. Delays end at once when
// the service stops, and the connection is then closed without (the rest of)
// the answer. Everything may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace zolmi::test {

using namespace std::chrono_literals;

struct FakeAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};       // before anything is sent
    std::chrono::milliseconds body_delay{0};  // after the head, before the body
    // Close the connection without answering anything.
    bool drop_connection = false;

    static FakeAnswer json(int status, const nlohmann::json& body);
    static FakeAnswer text(int status, std::string body, std::string content_type = "text/plain");
    static FakeAnswer dropped();

    FakeAnswer& after(std::chrono::milliseconds wait) {
        delay = wait;
        return *this;
    }
    FakeAnswer& body_after(std::chrono::milliseconds wait) {
        body_delay = wait;
        return *this;
    }
    FakeAnswer& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

struct RecordedPart {
    std::string name;
    std::string file_name;     // empty for text fields
    std::string content_type;  // empty when the part had none
    std::string bytes;
};

struct RecordedRequest {
    std::string method;
    std::string path;    // decoded path; the absolute URL for a request sent to a proxy
    std::string target;  // the request target as sent
    std::string query;   // raw, without "?"
    core::http::Headers headers;
    std::string body;                 // empty for multipart requests (see parts)
    std::vector<RecordedPart> parts;  // multipart fields in the order sent
    std::map<std::string, std::string> path_params;  // from the matched route's ":name" segments

    std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
    std::map<std::string, std::string> query_map() const;
    nlohmann::json json() const;  // the body parsed as JSON (throws when it is not)
    const RecordedPart* part(std::string_view name) const;
};

class FakeService {
public:
    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Stops listening, ends scripted delays and joins the server's threads.
    void stop();

    std::uint16_t port() const { return port_; }
    std::string origin() const;                   // "http://127.0.0.1:<port>"
    std::string url(std::string_view path) const;  // origin + path

    void enqueue(std::string_view method, std::string_view pattern, FakeAnswer answer);
    void set_default(std::string_view method, std::string_view pattern, FakeAnswer answer);
    void set_fallback(FakeAnswer answer);
    // Computes the answer from the request (after the route's queue is used
    // up, before its default): fakes with state build on this. Runs on the
    // server's thread without the service's lock held.
    using Responder = std::function<FakeAnswer(const RecordedRequest&)>;
    void set_responder(std::string_view method, std::string_view pattern, Responder responder);
    // Takes the responders off these routes and returns once no responder
    // call runs any more (calls that began before keep running until then),
    // so the fake that installed them may go while the service still answers:
    // a request still arriving from a program being killed is handled after
    // the test's end. Bounded: a responder that never returns fails the test.
    void remove_responders(std::initializer_list<std::pair<std::string_view, std::string_view>> routes);

    // For every request whose path matches `pattern` (":name" segments match
    // any one segment), whatever answers it: a delay added before the answer,
    // or a failure status answered instead ({"error":"scripted failure"}).
    // Later calls for the same pattern replace earlier ones.
    void delay_path(std::string_view pattern, std::chrono::milliseconds delay);
    void fail_path(std::string_view pattern, int status);
    void clear_path_scripts();

    // Requests whose path matches `pattern` stop reading their body once
    // `after_bytes` of it have arrived, until release_bodies() (or stop(), or
    // a minute), so a test can act while the sender is in the middle of it.
    void hold_bodies(std::string_view pattern, std::size_t after_bytes);
    // Waits until a body is held.
    bool wait_for_held_body(std::chrono::milliseconds timeout = 20s) const;
    void release_bodies();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view pattern) const;
    void clear_requests();

    // Waits until at least `count` requests (of that route) have arrived.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = 20s) const;
    bool wait_for_requests(std::string_view method, std::string_view pattern, std::size_t count,
                           std::chrono::milliseconds timeout = 20s) const;

private:
    struct Route {
        std::string method;
        std::string pattern;
        std::deque<FakeAnswer> queue;
        std::optional<FakeAnswer> fallback;
        Responder responder;
    };

    void handle(const httplib::Request& request, httplib::Response& response, std::string body,
                std::vector<RecordedPart> parts);
    // Waits up to `wait`; false when the service stopped meanwhile.
    bool pause(std::chrono::milliseconds wait);
    Route& route_for(std::string_view method, std::string_view pattern);  // caller holds mutex_
    std::size_t count_matching(std::string_view method, std::string_view pattern) const;  // holds mutex_

    std::unique_ptr<httplib::Server> server_;
    std::atomic<bool> pool_started_{false};
    std::thread thread_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::size_t responders_running_ = 0;
    std::vector<Route> routes_;
    struct PathScript {
        std::string pattern;
        std::chrono::milliseconds delay{0};
        std::optional<int> fail_status;
    };
    std::vector<PathScript> path_scripts_;
    FakeAnswer fallback_;
    std::vector<RecordedRequest> log_;
    struct BodyHold {
        std::string pattern;
        std::size_t after_bytes = 0;
        bool held = false;
        bool released = false;
        std::uint64_t generation = 0;
    };
    std::optional<BodyHold> body_hold_;
    std::uint64_t hold_generation_ = 0;
    // Holds the reading of a body `received` bytes in, when a hold set before
    // the request began (`generation`) applies.
    void maybe_hold_body(std::string_view path, std::size_t received, std::uint64_t generation);
};

// True when `path` matches `pattern` ("/api/videos/:id"); fills `params`.
bool match_route(std::string_view pattern, std::string_view path, std::map<std::string, std::string>* params);

}  // namespace zolmi::test
