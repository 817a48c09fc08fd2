/*
 * Runs an httplib server on its own thread and turns each request into a log entry and a scripted
 * answer. The body readers gather the bytes and may be held part way; handle() then picks the
 * answer, applies path scripts and delays, and fills the response or shuts the socket down. mutex_
 * guards the routes, scripts, log, body hold and stop flag. Tests, delays, held bodies and
 * responder removal all wait on the one condition variable changed_, so a change that could end a
 * wait has to notify all waiters.
 */
#include "support/fake_service.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <httplib.h>

#include "core/url.hpp"

namespace zolmi::test {

namespace {

// Converts to host byte order so the result compares with httplib's plain integers. Other
// families, such as Unix sockets, give -1, which is no valid port.
int socket_port(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// httplib gives handlers no socket, so a dropped connection finds its socket
// by the two port numbers and shuts it down: the client sees the connection
// close with no answer at all.
void drop_connection(const httplib::Request& request) {
    // This folder has one entry per open descriptor of the process, named by its number.
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return;
    while (dirent* entry = readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        // atoi turns "." and ".." into 0, so they are skipped here along with the standard streams
        // and the descriptor of the listing itself.
        if (fd <= 2 || fd == dirfd(folder)) continue;
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        // Fails for files and pipes, and getpeername fails for the listening socket, so only
        // connected sockets reach the port comparison.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
        // A client in this same process has a socket with the two ports swapped; checking local
        // against local_port picks the server's end. shutdown ends the connection but leaves the
        // descriptor open for httplib to close.
        if (socket_port(local) == request.local_port && socket_port(peer) == request.remote_port) {
            ::shutdown(fd, SHUT_RDWR);
            break;
        }
    }
    closedir(folder);
}

// httplib adds these entries to the request headers itself, so they are kept out of the record of
// what the client sent.
bool is_pseudo_header(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

// Walks both strings a segment at a time. For "/api/videos/:id" and "/api/videos/v1", two rounds
// compare equal text and the third stores id = v1. Both must run out in the same round, so
// "/api/videos/v1/" and "/api/videos/v1/image" do not match.
bool match_route(std::string_view pattern, std::string_view path, std::map<std::string, std::string>* params) {
    std::map<std::string, std::string> found;
    while (true) {
        const bool pattern_done = pattern.empty();
        const bool path_done = path.empty();
        if (pattern_done || path_done) {
            if (!(pattern_done && path_done)) return false;
            break;
        }
        if (pattern.front() != '/' || path.front() != '/') return false;
        pattern.remove_prefix(1);
        path.remove_prefix(1);
        const std::string_view pattern_segment = pattern.substr(0, pattern.find('/'));
        const std::string_view path_segment = path.substr(0, path.find('/'));
        if (pattern_segment.starts_with(':')) {
            // A parameter needs at least one character: "/api/videos/" does not match
            // "/api/videos/:id".
            if (path_segment.empty()) return false;
            found[std::string(pattern_segment.substr(1))] = std::string(path_segment);
        } else if (pattern_segment != path_segment) {
            return false;
        }
        pattern.remove_prefix(pattern_segment.size());
        path.remove_prefix(path_segment.size());
    }
    // Written only on a full match, so a failed try leaves the caller's map alone. Callers that
    // need just the verdict pass null.
    if (params != nullptr) *params = std::move(found);
    return true;
}

FakeAnswer FakeAnswer::json(int status, const nlohmann::json& body) {
    FakeAnswer answer;
    answer.status = status;
    answer.body = body.dump();
    return answer;
}

FakeAnswer FakeAnswer::text(int status, std::string body, std::string content_type) {
    FakeAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.content_type = std::move(content_type);
    return answer;
}

FakeAnswer FakeAnswer::dropped() {
    FakeAnswer answer;
    answer.drop_connection = true;
    return answer;
}

std::map<std::string, std::string> RecordedRequest::query_map() const { return core::form_decode_map(query); }

nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body); }

// Gives the first part when a name repeats, and null when there is none. The pointer reaches into
// parts, so the record must stay alive while it is used.
const RecordedPart* RecordedRequest::part(std::string_view name) const {
    for (const auto& candidate : parts) {
        if (candidate.name == name) return &candidate;
    }
    return nullptr;
}

FakeService::FakeService() : server_(std::make_unique<httplib::Server>()) {
    // A client that goes away while an answer is written must not kill the
    // test process.
    std::signal(SIGPIPE, SIG_IGN);
    fallback_ = FakeAnswer::text(404, "no answer scripted");

    auto& server = *server_;
    // The pool's threads all start here, after the server already says it
    // runs: the service counts as started once they have, so a test that
    // counts the process's threads sees them all from the start.
    server.new_task_queue = [this] {
        // httplib owns and deletes the pool. A delayed or held request occupies its worker the
        // whole time, so with 16 of them waiting, the next request is not handled until one
        // finishes.
        auto* pool = new httplib::ThreadPool(16);
        pool_started_ = true;
        return pool;
    };
    // One request per connection, so stop() never waits on an idle keep-alive.
    server.set_keep_alive_max_count(1);
    server.set_keep_alive_timeout(1);

    // This handler gets the body already read, so hold_bodies() has no effect on GET and OPTIONS.
    auto plain = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response, request.body, {});
    };
    auto with_reader = [this](const httplib::Request& request, httplib::Response& response,
                              const httplib::ContentReader& reader) {
        std::string body;
        std::vector<RecordedPart> parts;
        std::size_t received = 0;
        // A request still being read from before a new hold is not held by it.
        const std::uint64_t generation = [this] {
            std::lock_guard lock(mutex_);
            return hold_generation_;
        }();
        if (request.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& field) {
                    // The first callback opens a part and the second appends to the newest one,
                    // since a part's bytes can come in several chunks.
                    parts.push_back({field.name, field.filename, field.content_type, {}});
                    return true;
                },
                [&](const char* data, std::size_t size) {
                    if (!parts.empty()) parts.back().bytes.append(data, size);
                    // The total runs over the contents of all parts: with a hold at 1000 bytes, a
                    // part of 600 passes and a following one of 500 brings it to 1100 and is held.
                    maybe_hold_body(request.path, received += size, generation);
                    return true;
                });
        } else {
            reader([&](const char* data, std::size_t size) {
                body.append(data, size);
                maybe_hold_body(request.path, received += size, generation);
                return true;
            });
        }
        handle(request, response, std::move(body), std::move(parts));
    };
    // httplib gets one catch-all pattern per method; handle() does the real routing, so tests can
    // add routes while the server runs.
    const std::string any = ".*";
    server.Get(any, plain);
    server.Options(any, plain);
    server.Post(any, with_reader);
    server.Put(any, with_reader);
    server.Patch(any, with_reader);
    server.Delete(any, with_reader);

    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("fake service could not bind to 127.0.0.1");
    port_ = static_cast<std::uint16_t>(port);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // httplib's stop() does nothing before the accept loop runs, so the
    // service counts as started only once it does.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!(server_->is_running() && pool_started_) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    if (!server_->is_running() || !pool_started_) throw std::runtime_error("fake service did not start listening");
}

FakeService::~FakeService() { stop(); }

// The flag and the wake-up come before the join, because the join waits for running handlers and
// one in a long delay would hold it up. A second call finds no joinable thread and does nothing
// more, so the destructor can follow an explicit stop(). stopping_ is never reset, so a stopped
// service stays stopped.
void FakeService::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string FakeService::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeService::url(std::string_view path) const { return origin() + std::string(path); }

// Compares the pattern as text, so ":id" and ":name" in the same place make two routes. New routes
// go to the end, and handle() takes the first match: "/api/videos/:id" added before
// "/api/videos/latest" catches both. The reference is good only until the next push_back, so use
// it under the same lock.
FakeService::Route& FakeService::route_for(std::string_view method, std::string_view pattern) {
    for (auto& route : routes_) {
        if (route.method == method && route.pattern == pattern) return route;
    }
    routes_.push_back({std::string(method), std::string(pattern), {}, std::nullopt, nullptr});
    return routes_.back();
}

void FakeService::enqueue(std::string_view method, std::string_view pattern, FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    route_for(method, pattern).queue.push_back(std::move(answer));
}

void FakeService::set_default(std::string_view method, std::string_view pattern, FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    route_for(method, pattern).fallback = std::move(answer);
}

void FakeService::set_responder(std::string_view method, std::string_view pattern, Responder responder) {
    std::lock_guard lock(mutex_);
    route_for(method, pattern).responder = std::move(responder);
}

// Clears just the responder; queued and default answers of the route stay. A running call works on
// its own copy of the function, so clearing does not disturb it. The count covers the responders
// of all routes, so this must not be called from within a responder: it would wait for itself
// until the abort.
void FakeService::remove_responders(std::initializer_list<std::pair<std::string_view, std::string_view>> routes) {
    std::unique_lock lock(mutex_);
    for (const auto& [method, pattern] : routes) {
        for (auto& route : routes_) {
            if (route.method == method && route.pattern == pattern) route.responder = nullptr;
        }
    }
    // A responder blocked past this bound would reach a destroyed fake: fail
    // loudly here rather than corrupt memory later.
    if (!changed_.wait_for(lock, 120s, [this] { return responders_running_ == 0; })) {
        std::fprintf(stderr, "fake service: a responder call did not return within 120 s of its removal\n");
        std::abort();
    }
}

void FakeService::set_fallback(FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(answer);
}

void FakeService::handle(const httplib::Request& request, httplib::Response& response, std::string body,
                         std::vector<RecordedPart> parts) {
    RecordedRequest record;
    record.method = request.method;
    record.path = request.path;
    record.target = request.target;
    // A target of "/a?x=1" gives the query "x=1"; without a question mark the query stays empty.
    if (const auto question = request.target.find('?'); question != std::string::npos) {
        record.query = request.target.substr(question + 1);
    }
    for (const auto& [name, value] : request.headers) {
        if (!is_pseudo_header(name)) record.headers.append(name, value);
    }
    record.body = std::move(body);
    record.parts = std::move(parts);

    FakeAnswer answer;
    Responder responder;
    std::optional<RecordedRequest> responder_input;
    {
        std::lock_guard lock(mutex_);
        Route* matched = nullptr;
        for (auto& route : routes_) {
            std::map<std::string, std::string> params;
            if (route.method == request.method && match_route(route.pattern, request.path, &params)) {
                matched = &route;
                record.path_params = std::move(params);
                break;
            }
        }
        // A queued answer goes ahead of a responder: with one enqueued, the first request gets it
        // and the second reaches the responder again.
        if (matched != nullptr && !matched->queue.empty()) {
            answer = std::move(matched->queue.front());
            matched->queue.pop_front();
        } else if (matched != nullptr && matched->responder) {
            responder = matched->responder;
            // A copy, because the record itself moves into the log below. It is taken after
            // path_params is filled, which responders read.
            responder_input = record;
            // Raised under the same lock that copied the responder, so remove_responders either
            // sees this call in the count or has already cleared the responder before it could be
            // picked.
            ++responders_running_;
        } else if (matched != nullptr && matched->fallback) {
            answer = *matched->fallback;
        } else {
            answer = fallback_;
        }
        // Requests that match no route are logged too, with empty path_params.
        log_.push_back(std::move(record));
    }
    // Wakes wait_for_requests, which can therefore return before the answer has been sent.
    changed_.notify_all();
    if (responder) {
        // Counted until it returns (or throws), so remove_responders can wait it out.
        struct Running {
            FakeService& service;
            ~Running() {
                {
                    std::lock_guard lock(service.mutex_);
                    --service.responders_running_;
                }
                service.changed_.notify_all();
            }
        } running{*this};
        answer = responder(*responder_input);
    }
    {
        std::lock_guard lock(mutex_);
        // All matching scripts apply in the order they were added, and their delays add up. A
        // failure replaces the whole answer, including its delay so far and a scripted drop: an
        // answer delayed by 100 ms, under a script with status 503 and 200 ms, becomes a 503 after
        // 200 ms. The queued answer is used up all the same.
        for (const auto& script : path_scripts_) {
            if (!match_route(script.pattern, request.path, nullptr)) continue;
            if (script.fail_status) answer = FakeAnswer::json(*script.fail_status, {{"error", "scripted failure"}});
            answer.delay += script.delay;
        }
    }

    // The pause comes first, so a dropped connection closes only after its delay. pause() also
    // returns false for a zero delay once the service is stopping.
    if (!pause(answer.delay) || answer.drop_connection) {
        drop_connection(request);
        return;
    }
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    // An empty body takes the other branch, so body_delay does nothing for it.
    if (answer.body_delay.count() > 0 && !answer.body.empty()) {
        // httplib calls the provider after this method has returned, so the provider shares
        // ownership of the body instead of pointing into the local answer.
        auto body = std::make_shared<const std::string>(std::move(answer.body));
        response.set_content_provider(
            body->size(), answer.content_type,
            [this, body, wait = answer.body_delay](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // Returning false closes the connection with the body unsent.
                if (offset == 0 && !pause(wait)) return false;
                sink.write(body->data() + offset, length);
                return true;
            });
    } else {
        response.set_content(answer.body, answer.content_type);
    }
}

// Replaces the earlier hold. A body already waiting under that one stays held and continues when
// the new one is released. The new number exempts requests whose reading began before this call.
void FakeService::hold_bodies(std::string_view pattern, std::size_t after_bytes) {
    std::lock_guard lock(mutex_);
    body_hold_ = BodyHold{std::string(pattern), after_bytes, false, false, ++hold_generation_};
}

// release_bodies() does not clear held, so this also returns true for a body that was held and has
// since gone on.
bool FakeService::wait_for_held_body(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return body_hold_ && body_hold_->held; });
}

// The hold stays marked as released, so later requests pass freely until hold_bodies() is called
// again.
void FakeService::release_bodies() {
    {
        std::lock_guard lock(mutex_);
        if (body_hold_) body_hold_->released = true;
    }
    changed_.notify_all();
}

// Called after each chunk with the running total, so the stop can come past the limit: with
// after_bytes at 1000 and chunks of 600, the total of 600 passes and 1200 is held. Blocking here
// keeps the reader callback from returning, which is what stops the reading.
void FakeService::maybe_hold_body(std::string_view path, std::size_t received, std::uint64_t generation) {
    std::unique_lock lock(mutex_);
    if (!body_hold_ || body_hold_->released || received < body_hold_->after_bytes) return;
    if (generation != body_hold_->generation) return;
    if (!match_route(body_hold_->pattern, path, nullptr)) return;
    body_hold_->held = true;
    // Wakes wait_for_held_body; the waiter gets the mutex once the wait below lets go of it.
    changed_.notify_all();
    changed_.wait_for(lock, 60s, [this] { return stopping_ || !body_hold_ || body_hold_->released; });
}

bool FakeService::pause(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (wait.count() <= 0) return !stopping_;
    // wait_for returns true when stopping_ is set and false when the time runs out, so the
    // negation makes true mean that the full wait passed.
    return !changed_.wait_for(lock, wait, [this] { return stopping_; });
}

// There is one script per pattern text, shared with fail_path(), and each method sets only its own
// field. A delay of 200 ms followed by a failure of 503 for the same pattern gives a 503 after 200
// ms.
void FakeService::delay_path(std::string_view pattern, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    for (auto& script : path_scripts_) {
        if (script.pattern == pattern) {
            script.delay = delay;
            return;
        }
    }
    path_scripts_.push_back({std::string(pattern), delay, std::nullopt});
}

void FakeService::fail_path(std::string_view pattern, int status) {
    std::lock_guard lock(mutex_);
    for (auto& script : path_scripts_) {
        if (script.pattern == pattern) {
            script.fail_status = status;
            return;
        }
    }
    // A zero delay leaves the timing alone until delay_path() finds this entry.
    path_scripts_.push_back({std::string(pattern), std::chrono::milliseconds(0), status});
}

void FakeService::clear_path_scripts() {
    std::lock_guard lock(mutex_);
    path_scripts_.clear();
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Returns copies, so the result stays valid while the log grows or is cleared. The pattern is
// matched against the path without its query.
std::vector<RecordedRequest> FakeService::requests(std::string_view method, std::string_view pattern) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> matching;
    for (const auto& record : log_) {
        if (record.method == method && match_route(pattern, record.path, nullptr)) matching.push_back(record);
    }
    return matching;
}

// Counts in wait_for_requests start from zero again after this.
void FakeService::clear_requests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

// Takes no lock, since the wait predicate calls it with mutex_ already held and a std::mutex
// cannot be locked twice by one thread.
std::size_t FakeService::count_matching(std::string_view method, std::string_view pattern) const {
    std::size_t count = 0;
    for (const auto& record : log_) {
        if (record.method == method && match_route(pattern, record.path, nullptr)) ++count;
    }
    return count;
}

// The log is checked before waiting, so requests that arrived earlier count. Returns false on
// timeout.
bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

bool FakeService::wait_for_requests(std::string_view method, std::string_view pattern, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_matching(method, pattern) >= count; });
}

}  // namespace zolmi::test
