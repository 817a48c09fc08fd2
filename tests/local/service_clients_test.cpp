// The transcription and moment-selection clients against the fake service,
// with a clock the test moves.

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local/service_clients.hpp"
#include "platform/framework/app_fixture.hpp"
#include "support/fake_local.hpp"
#include "support/fake_service.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::local {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zolmi::test::FakeAnswer;
using namespace std::chrono_literals;

// Client calls block on the test's own clock while they pause, so a test runs them on a second
// thread and moves `clock_` itself, either by hand to check exact pauses or through `driven()`
// when only the outcome matters. `transcribe()` and `select()` hand the client the shared links,
// cancel token and clock. What the client reports back through its callbacks collects in
// `rejected_` and `retry_messages_`, for the test to read once the call has ended.
class ClientTest : public ::testing::Test {
protected:
    ClientTest() {
        // The extra slashes are deliberate: the ticket path checked later has one slash after the
        // origin, so the client has to cope with an origin that ends in some.
        links_.origin = service_.origin() + "//";
        // Reads `token_` at the moment of the call, so a test can sign out halfway by resetting
        // it.
        links_.access_token = [this]() -> std::optional<std::string> { return token_; };
        links_.token_rejected = [this](const std::string& token) { rejected_.push_back(token); };
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a client opens it. Its 11 bytes are the `sizeBytes` expected in the ticket
        // request.
        std::ofstream(dir_ / "a.m4a", std::ios::binary) << "AUDIO-BYTES";
    }

    core::Result<ServerResult> transcribe() {
        return transcribe_on_server(links_, dir_ / "a.m4a", 1.5, cancel_, clock_);
    }
    // Runs `call` on a thread while the clock moves whenever it waits.
    template <class F>
    auto driven(F call) {
        // `std::launch::async` is required: a deferred call would never become ready in the loop
        // below, which would then spin forever.
        auto result = std::async(std::launch::async, call);
        while (result.wait_for(1ms) != std::future_status::ready) {
            // Time moves only while something waits on the clock, in steps of 1 s, so a 3 s poll
            // pause takes three passes. That is too coarse for checking the length of a pause.
            if (clock_.pending_timers() > 0) clock_.advance(1s);
        }
        // Also rethrows an exception thrown by the call on its thread.
        return result.get();
    }
    core::Result<std::vector<Moment>> select(std::uint64_t duration = 60000, Transcript transcript = {}) {
        return select_moments_on_server(links_, transcript, core::json::Value(nullptr), duration,
                                        [this](const std::string& m) { retry_messages_.push_back(m); }, cancel_, clock_);
    }

    zolmi::test::TempDir dir_;
    zolmi::test::FakeService service_;
    // Built from `service_`, so it has to be declared after it.
    zolmi::test::FakeLocal fake_{service_};
    zolmi::test::ManualClock clock_;
    core::CancelToken cancel_;
    ServiceLinks links_;
    // An empty optional means signed out.
    std::optional<std::string> token_ = "tok";
    std::vector<std::string> rejected_;
    std::vector<std::string> retry_messages_;
};

TEST_F(ClientTest, TranscriptionFlowSendsExactBodiesAndPollsEveryThreeSeconds) {
    // The first poll is answered "queued" and the second brings the result, so the call needs two
    // pauses, ending at 3 s and 6 s.
    fake_.script_job({"queued"}, zolmi::test::FakeLocal::result({{1.0, 2.0, "hello"}}));
    std::thread runner([&] {
        auto result = transcribe();
        ASSERT_TRUE(result) << result.error().chain();
        EXPECT_EQ(result->segments.size(), 1u);
        EXPECT_EQ(result->language, "en");
    });
    // The pause has to be registered before the clock moves; otherwise it would start from the
    // later time and the 2999 ms below would not be measured from its beginning.
    ASSERT_TRUE(clock_.wait_for_timers(1));
    EXPECT_TRUE(service_.requests("GET", zolmi::test::kJobStatusRoute).empty()) << "no status request before 3 s";
    clock_.advance(2999ms);
    EXPECT_TRUE(service_.requests("GET", zolmi::test::kJobStatusRoute).empty());
    clock_.advance(1ms);
    // Waiting for the poll first makes sure the first pause is over, so the timer awaited next
    // belongs to the second one.
    ASSERT_TRUE(service_.wait_for_requests("GET", zolmi::test::kJobStatusRoute, 1));
    ASSERT_TRUE(clock_.wait_for_timers(1));
    clock_.advance(3s);
    runner.join();

    auto ticket = service_.requests("POST", zolmi::test::kTicketRoute).at(0);
    EXPECT_EQ(ticket.path, "/api/desktop/local-transcript/upload") << "one slash after the origin";
    // Compared as text, so key order and number format count too: 1.5 comes from `transcribe()`
    // and 11 is the file's length.
    EXPECT_EQ(ticket.body, R"({"contentType":"audio/mp4","durationSeconds":1.5,"sizeBytes":11})");
    EXPECT_EQ(ticket.header("Authorization"), "Bearer tok");
    EXPECT_EQ(ticket.header("User-Agent"), "Zolmi-Desktop/1.1.82 (windows)");
    auto put = service_.requests("PUT", zolmi::test::kStorageRoute).at(0);
    EXPECT_EQ(put.body, "AUDIO-BYTES");
    // The upload goes to storage, not to Zolmi, so the session token must not travel with it.
    EXPECT_FALSE(put.header("Authorization"));
    EXPECT_FALSE(put.header("User-Agent"));
    EXPECT_EQ(service_.requests("POST", zolmi::test::kJobRoute).at(0).body, R"({"b2Key":"audio-1","durationSeconds":1.5})");
    EXPECT_EQ(service_.requests("GET", zolmi::test::kJobStatusRoute).at(0).path, "/api/desktop/local-transcript/job-1");
}

TEST_F(ClientTest, TranscriptionFailures) {
    // One fault laid over a flow that otherwise works. `failure` is compared as a prefix because
    // the chain may go on with underlying causes.
    struct Case {
        const char* what;
        std::function<void()> script;
        std::string failure;  // the whole chain starts with this
    };
    const std::string big(4 * 1024 * 1024 - 200, 'x');
    // The edges covered here: a job id is refused when empty, at 129 bytes, or when it is just
    // "..", which percent-encoding would leave unchanged as a step up the path. State names are
    // case-sensitive, so "Completed" counts as an unknown state and not as success. The oversized
    // answer is 4 MiB plus one byte.
    for (const Case& c : std::vector<Case>{
             {"401 on the ticket", [&] { service_.enqueue("POST", zolmi::test::kTicketRoute, FakeAnswer::json(401, {})); },
              "Sign in to Zolmi again and retry. Your recording remains on this PC."},
             {"500 on the job", [&] { service_.enqueue("POST", zolmi::test::kJobRoute, FakeAnswer::json(500, {})); },
              "Zolmi transcription returned HTTP 500. Your recording remains on this PC; retry later."},
             {"401 on the upload", [&] { service_.enqueue("PUT", zolmi::test::kStorageRoute, FakeAnswer::text(401, "")); },
              "Audio upload for transcription returned HTTP 401. Your recording remains on this PC; retry later."},
             {"ticket without key", [&] { service_.enqueue("POST", zolmi::test::kTicketRoute, FakeAnswer::json(200, {{"uploadUrl", "x"}})); },
              "Zolmi returned an invalid transcription response: missing field `b2Key`"},
             {"empty job id", [&] { service_.enqueue("POST", zolmi::test::kJobRoute, FakeAnswer::json(200, {{"jobId", ""}})); },
              "Zolmi returned an invalid transcription job; your recording remains on this PC"},
             {"129-byte job id", [&] { service_.enqueue("POST", zolmi::test::kJobRoute, FakeAnswer::json(200, {{"jobId", std::string(129, 'j')}})); },
              "Zolmi returned an invalid transcription job; your recording remains on this PC"},
             {"job id \"..\"", [&] { service_.enqueue("POST", zolmi::test::kJobRoute, FakeAnswer::json(200, {{"jobId", ".."}})); },
              "Zolmi returned an invalid transcription job; your recording remains on this PC"},
             {"Completed", [&] { fake_.job_status_default(FakeAnswer::json(200, {{"state", "Completed"}})); },
              "Zolmi transcription is no longer available (Completed). Your recording remains on this PC; retry later."},
             {"failed without error", [&] { fake_.job_status_default(FakeAnswer::json(200, {{"state", "failed"}, {"error", nullptr}})); },
              "Zolmi transcription failed: unknown error. Your recording remains on this PC."},
             {"completed without result", [&] { fake_.job_status_default(FakeAnswer::json(200, {{"state", "completed"}, {"result", nullptr}})); },
              "Zolmi returned a transcript without segments"},
             {"oversized", [&] { fake_.job_status_default(FakeAnswer::text(200, std::string(4 * 1024 * 1024 + 1, ' '))); },
              "Zolmi returned an oversized transcription response; your recording remains on this PC"},
         }) {
        // Sets up a working job first; the case's script has to run after it so that its fault
        // replaces that answer.
        fake_.script_job({}, zolmi::test::FakeLocal::result({}));
        c.script();
        auto result = driven([&] { return transcribe(); });
        ASSERT_FALSE(result) << c.what;
        EXPECT_TRUE(result.error().chain().starts_with(c.failure)) << c.what << ": " << result.error().chain();
    }
    // Collected over the whole table, which has two 401 answers: the ticket's is reported once,
    // the storage upload's is not.
    EXPECT_EQ(rejected_, std::vector<std::string>{"tok"}) << "only the 401 of a Zolmi request clears the session";

    // Exactly 4 MiB is read; 128 bytes of job id are accepted.
    std::string exact = json{{"state", "completed"}, {"result", {{"segments", json::array()}}}}.dump();
    // Trailing spaces are legal JSON whitespace, so the padding changes the size to 4,194,304
    // bytes and nothing else.
    exact += std::string(4 * 1024 * 1024 - exact.size(), ' ');
    fake_.job_status_default(FakeAnswer::text(200, exact));
    service_.enqueue("POST", zolmi::test::kJobRoute, FakeAnswer::json(200, {{"jobId", std::string(128, 'j')}}));
    auto accepted = driven([&] { return transcribe(); });
    EXPECT_TRUE(accepted) << accepted.error().chain();

    // A job id that tries to leave its path segment stays inside it: the
    // token is never sent to another path.
    service_.clear_requests();
    fake_.script_job({}, zolmi::test::FakeLocal::result({}));
    // An unknown state ends the call at its first poll, which is why a single status request is
    // expected below.
    fake_.job_status_default(FakeAnswer::json(200, {{"state", "Completed"}}));
    service_.enqueue("POST", zolmi::test::kJobRoute,
                     FakeAnswer::json(200, {{"jobId", "../../../api/videos/secret?x=1"}}));
    auto escaped = driven([&] { return transcribe(); });
    ASSERT_FALSE(escaped);
    std::size_t polls = 0;
    for (const auto& request : service_.requests()) {
        EXPECT_FALSE(request.target.starts_with("/api/videos")) << request.target;
        if (request.method == "GET") {
            ++polls;
            // Slashes, the question mark and the equals sign are escaped, so the server sees one
            // path segment and no query.
            EXPECT_EQ(request.target, "/api/desktop/local-transcript/..%2F..%2F..%2Fapi%2Fvideos%2Fsecret%3Fx%3D1");
        }
    }
    // Without this count the loop would also pass if no poll had been sent.
    EXPECT_EQ(polls, 1u);

    token_.reset();
    // Called without `driven()`: a missing token must fail before the client waits on the clock,
    // which nothing moves here.
    auto signed_out = transcribe();
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().to_string(), "Sign in to Zolmi and retry. Your recording remains on this PC.");
}

TEST_F(ClientTest, TranscriptionGivesUpAfter1800Seconds) {
    fake_.job_status_default(FakeAnswer::json(200, {{"state", "active"}}));
    auto running = std::async(std::launch::async, [&] { return transcribe(); });
    // One poll pause at a time, each moved exactly 3 s; the next move waits
    // until the woken poll has been sent (or the call has ended).
    std::size_t polls = 0;
    auto ended = [&] { return running.wait_for(0ms) == std::future_status::ready; };
    while (!ended()) {
        // The short timeout lets the loop look at `ended()` again, since a finished call sets no
        // further timer.
        if (!clock_.wait_for_timers(1, 20ms)) continue;
        clock_.advance(3s);
        ++polls;
        platform::framework::test::eventually(
            [&] { return ended() || service_.requests("GET", zolmi::test::kJobStatusRoute).size() >= polls; });
    }
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Zolmi transcription timed out. Your recording remains on this PC; retry later.");
    // 1800 s divided by the 3 s pause gives 600 polls.
    EXPECT_EQ(service_.requests("GET", zolmi::test::kJobStatusRoute).size(), 600u);
}

TEST_F(ClientTest, CancelEndsTheCallWithoutFurtherRequests) {
    // The delayed answer keeps the upload in flight while the cancel arrives. The 10 s limit below
    // is shorter than this delay, so a client that waited for the answer would fail.
    service_.enqueue("PUT", zolmi::test::kStorageRoute, FakeAnswer::text(200, "").after(30s));
    auto result = std::async(std::launch::async, [&] { return transcribe(); });
    ASSERT_TRUE(service_.wait_for_requests("PUT", zolmi::test::kStorageRoute, 1));
    cancel_.cancel();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    auto outcome = result.get();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().find<CallCancelled>());
    EXPECT_TRUE(service_.requests("POST", zolmi::test::kJobRoute).empty());
}

// Seconds become whole milliseconds, 1.2344 giving 1234. A negative start becomes 0, an end before
// its start is raised to the start (4 to 3 gives 4000 to 4000), and an end past the duration is
// cut to it (12 s gives 10000). Dropped are "e", which starts exactly at the 10000 ms duration,
// the blank text and the NaN start.
TEST(TimelineSegments, ConversionRules) {
    std::vector<ServerSegment> in = {{1.2344, 2.0, "a"}, {-3, 0.5, "b"}, {4, 3, "c"}, {9.5, 12, "d"},
                                     {10, 11, "e"},       {1, 2, "  "},   {NAN, 1, "f"}};
    auto out = server_segments_to_timeline(in, 10000);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(core::json::to_text(out[0]), R"({"endMs":2000,"startMs":1234,"text":"a"})");
    EXPECT_EQ(core::json::to_text(out[1]), R"({"endMs":500,"startMs":0,"text":"b"})");
    EXPECT_EQ(core::json::to_text(out[2]), R"({"endMs":4000,"startMs":4000,"text":"c"})");
    EXPECT_EQ(core::json::to_text(out[3]), R"({"endMs":10000,"startMs":9500,"text":"d"})");
    // With duration 0 there is no upper limit, so "e" stays as the fifth segment; the blank and
    // NaN ones are still dropped.
    EXPECT_EQ(server_segments_to_timeline(in, 0).size(), 5u) << "an unknown duration drops nothing for lying late";
}

TEST_F(ClientTest, MomentSelectionRetriesOnlyUnavailableAnswers) {
    fake_.enqueue_moments(FakeAnswer::json(503, {}));
    fake_.enqueue_moments(FakeAnswer::json(504, {}));
    fake_.plan({{"moments", json::array({{{"timestamp_ms", 5}, {"reason", "r"}}})}});
    std::thread runner([&] {
        auto plan = select();
        ASSERT_TRUE(plan) << plan.error().chain();
        EXPECT_EQ(plan->size(), 1u);
    });
    ASSERT_TRUE(clock_.wait_for_timers(1));
    clock_.advance(1999ms);
    EXPECT_EQ(service_.requests("POST", zolmi::test::kMomentsRoute).size(), 1u) << "the first pause is 2 s";
    clock_.advance(1ms);
    // As with polling, the second request must be seen before the timer, or the first pause could
    // be mistaken for the second.
    ASSERT_TRUE(service_.wait_for_requests("POST", zolmi::test::kMomentsRoute, 2));
    ASSERT_TRUE(clock_.wait_for_timers(1));
    clock_.advance(4999ms);
    EXPECT_EQ(service_.requests("POST", zolmi::test::kMomentsRoute).size(), 2u) << "the second pause is 5 s";
    clock_.advance(1ms);
    // The join comes before reading `retry_messages_`, which the runner thread fills.
    runner.join();
    EXPECT_EQ(retry_messages_, (std::vector<std::string>{
                                   "Zolmi moment selection did not answer; retrying (attempt 2 of 3)",
                                   "Zolmi moment selection did not answer; retrying (attempt 3 of 3)",
                               }));
    auto sent = service_.requests("POST", zolmi::test::kMomentsRoute);
    // A retry repeats the same body, here compared between the first and third attempt.
    EXPECT_EQ(sent[0].body, sent[2].body);
    EXPECT_EQ(sent[0].path, "/api/desktop/local-moments");
}

TEST_F(ClientTest, MomentSelectionFailures) {
    struct Case {
        const char* what;
        std::vector<FakeAnswer> answers;
        std::string failure;
    };
    // 503 and dropped connections use up three attempts, while 500, 401 and unreadable answers
    // fail at once. The oversized answer is 64 KiB plus one byte, and a bad byte outside `moments`
    // still spoils the whole answer.
    for (const Case& c : std::vector<Case>{
             {"503 three times", {FakeAnswer::json(503, {}), FakeAnswer::json(503, {}), FakeAnswer::json(503, {})},
              "Zolmi moment selection returned HTTP 503 after 3 attempts. Your files remain local."},
             {"500 at once", {FakeAnswer::json(500, {})}, "Zolmi moment selection returned HTTP 500. Your files remain local."},
             {"401", {FakeAnswer::json(401, {})}, "Sign in to Zolmi again and retry. Your recording remains on this PC."},
             {"oversized", {FakeAnswer::text(200, std::string(65537, ' '))},
              "Zolmi returned an oversized moment plan; saved evidence is unchanged"},
             {"not UTF-8", {FakeAnswer::text(200, "{\"moments\":[],\"x\":\"\xff\"}")}, "Invalid Zolmi response"},
             {"dropped three times", {FakeAnswer::dropped(), FakeAnswer::dropped(), FakeAnswer::dropped()},
              "Could not reach Zolmi after 3 attempts; evidence remains local"},
         }) {
        // Queues exactly as many answers as the case should use; a wrong number of attempts would
        // disturb the cases after it.
        for (const FakeAnswer& a : c.answers) fake_.enqueue_moments(a);
        auto plan = driven([&] { return select(); });
        ASSERT_FALSE(plan) << c.what;
        EXPECT_EQ(plan.error().to_string(), c.failure) << c.what;
    }
    std::string exact = R"({"moments":[]})";
    exact += std::string(65536 - exact.size(), ' ');
    fake_.enqueue_moments(FakeAnswer::text(200, exact));
    EXPECT_TRUE(driven([&] { return select(); })) << "exactly 64 KiB is read";

    // A request over 1,000,000 bytes fails before anything is sent, signed in or not.
    token_.reset();
    service_.clear_requests();
    Transcript huge;
    // The gap text alone is 1,000,000 bytes, so the JSON around it pushes the request over the
    // limit.
    huge.gaps.push_back(std::string(1'000'000, 'g'));
    auto too_big = select(60000, huge);
    ASSERT_FALSE(too_big);
    // With the token gone as well, getting this message and not the sign-in one shows that size is
    // checked first.
    EXPECT_EQ(too_big.error().to_string(), "Transcript is too large for this experiment. All evidence is saved locally.");
    EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace zolmi::local
