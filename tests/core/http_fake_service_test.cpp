// The fake web service is what every service test leans on, so its own
// promises are checked here: routing, scripted answers, the log and a prompt
// stop.
#include "support/fake_service.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/checked.hpp"
#include "support/eventually.hpp"
#include "support/threads.hpp"

namespace zolmi::test {
namespace {

using core::http::Client;
using core::http::HttpErrorKind;
using core::http::Request;

TEST(FakeServiceRoutes, PatternsMatchWholeSegments) {
    struct Case {
        std::string pattern;
        std::string path;
        bool matches;
        std::map<std::string, std::string> params;
    };
    const std::vector<Case> cases = {
        {"/api/videos/:id", "/api/videos/v1", true, {{"id", "v1"}}},
        {"/api/videos/:id/parts/:n", "/api/videos/v1/parts/3", true, {{"id", "v1"}, {"n", "3"}}},
        {"/api/videos/:id", "/api/videos/", false, {}},
        {"/api/videos/:id", "/api/videos/v1/extra", false, {}},
        {"/api/videos", "/api/videos/v1", false, {}},
        {"/api/videos", "/api/videosx", false, {}},
        {"/", "/", true, {}},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> params;
        EXPECT_EQ(match_route(c.pattern, c.path, &params), c.matches) << c.pattern << " ~ " << c.path;
        if (c.matches) {
            EXPECT_EQ(params, c.params);
        }
    }
}

class FakeServiceTest : public ::testing::Test {
protected:
    core::http::Response send(Request request) {
        auto client = Client::build();
        auto response = CHECKED_VALUE(client).send(request, cancel_);
        return CHECKED_VALUE(std::move(response));
    }

    FakeService service_;
    core::CancelToken cancel_;
};

TEST_F(FakeServiceTest, QueueThenRouteDefaultThenFallback) {
    service_.enqueue("POST", "/api/x/:id", FakeAnswer::text(503, "busy"));
    service_.enqueue("POST", "/api/x/:id", FakeAnswer::json(200, {{"n", 2}}).header("X-Seq", "2"));
    service_.set_default("POST", "/api/x/:id", FakeAnswer::text(409, "later"));

    auto first = send(Request::post(service_.url("/api/x/a?k=v+w")).body("one"));
    EXPECT_EQ(first.status(), 503);
    EXPECT_EQ(first.text(core::http::kJsonAnswerMaxBytes), "busy");
    auto second = send(Request::post(service_.url("/api/x/b")).json({{"n", 1}}));
    EXPECT_EQ(second.status(), 200);
    EXPECT_EQ(second.header("x-seq"), "2");
    EXPECT_EQ(send(Request::post(service_.url("/api/x/c"))).status(), 409);
    EXPECT_EQ(send(Request::post(service_.url("/api/x/d"))).status(), 409);
    EXPECT_EQ(send(Request::get(service_.url("/api/x/e"))).status(), 404) << "other methods are not routed";

    ASSERT_EQ(service_.requests().size(), 5u);
    auto routed = service_.requests("POST", "/api/x/:id");
    ASSERT_EQ(routed.size(), 4u);
    EXPECT_EQ(routed[0].path, "/api/x/a");
    EXPECT_EQ(routed[0].path_params.at("id"), "a");
    EXPECT_EQ(routed[0].query, "k=v+w");
    EXPECT_EQ(routed[0].query_map().at("k"), "v w");
    EXPECT_EQ(routed[0].body, "one");
    EXPECT_EQ(routed[1].json(), nlohmann::json({{"n", 1}}));
    EXPECT_FALSE(routed[0].header("REMOTE_ADDR")) << "httplib's own entries are not request headers";

    service_.clear_requests();
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(FakeServiceTest, ResponderAnswersFromTheRequestOnceTheQueueIsUsed) {
    service_.enqueue("POST", "/api/echo", FakeAnswer::text(503, "busy"));
    service_.set_responder("POST", "/api/echo", [](const RecordedRequest& request) {
        return FakeAnswer::text(200, "got " + request.body);
    });
    EXPECT_EQ(send(Request::post(service_.url("/api/echo")).body("a")).status(), 503);
    auto answered = send(Request::post(service_.url("/api/echo")).body("b"));
    EXPECT_EQ(answered.status(), 200);
    EXPECT_EQ(answered.text(core::http::kJsonAnswerMaxBytes), "got b");
    EXPECT_EQ(service_.requests("POST", "/api/echo").size(), 2u);
}

// A fake built on the service goes before the service does, while a request
// from a killed program may still be in its responder: removing the
// responders waits for that call to return, and later requests on the route
// get the fallback.
TEST_F(FakeServiceTest, RemovingRespondersWaitsForTheirRunningCalls) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool go = false;
    std::atomic<bool> removed{false};
    std::atomic<bool> removed_before_return{false};
    service_.set_responder("POST", "/api/slow", [&](const RecordedRequest&) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, 60s, [&] { return go; });
        removed_before_return = removed.load();
        return FakeAnswer::text(200, "done");
    });
    std::optional<core::http::Response> answered;
    std::thread client([&] {
        auto http = Client::build();
        if (!http) return;  // no answer: the test fails on it
        core::CancelToken cancel;
        auto response = http->send(Request::post(service_.url("/api/slow")), cancel);
        if (response) answered = std::move(*response);
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return entered; }));
    }
    std::atomic<pid_t> remover_id{0};
    std::thread remover([&] {
        remover_id = system_thread_id();
        service_.remove_responders({{"POST", "/api/slow"}});
        removed = true;
    });
    // The remover has gone as far as it can while the call runs.
    EXPECT_TRUE(eventually([&] { return remover_id != 0 && (removed || thread_blocked(remover_id)); }));
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    changed.notify_all();
    remover.join();
    client.join();
    EXPECT_FALSE(removed_before_return) << "the responder was removed while its call still ran";
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->status(), 200);
    EXPECT_EQ(send(Request::post(service_.url("/api/slow"))).status(), 404);
}

TEST_F(FakeServiceTest, StopEndsDelaysAtOnce) {
    service_.enqueue("GET", "/slow", FakeAnswer::text(200, "late").after(60s));
    std::optional<core::Result<core::http::Response>> result;
    std::thread client([&] {
        auto http = Client::build();
        result = http->send(Request::get(service_.url("/slow")), cancel_);
    });
    ASSERT_TRUE(service_.wait_for_requests("GET", "/slow", 1));
    const auto stopping = std::chrono::steady_clock::now();
    service_.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 30s) << "stop waited for the scripted delay";
    client.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(core::http::http_error_kind(result->error()), HttpErrorKind::Send);
}

TEST_F(FakeServiceTest, WaitForRequestsSeesRequestsFromOtherThreads) {
    service_.set_default("POST", "/api/ping", FakeAnswer::json(204, nullptr));
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([this] {
            auto client = Client::build();
            core::CancelToken cancel;
            EXPECT_TRUE(client->send(Request::post(service_.url("/api/ping")), cancel));
        });
    }
    EXPECT_TRUE(service_.wait_for_requests("POST", "/api/ping", 4));
    for (auto& sender : senders) sender.join();
    EXPECT_FALSE(service_.wait_for_requests(5, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace zolmi::test
