// Part workers against the fake service: retries on the clock, refusals,
// the out-of-order window, host alternation, the form and aborts.

#include <gtest/gtest.h>

#include "core/thread.hpp"
#include "support/checked.hpp"
#include "support/fake_upload.hpp"
#include "upload_test_support.hpp"

namespace zolmi::service {
namespace {

using namespace std::chrono_literals;
using zolmi::test::FakeAnswer;

// Runs the part workers alone, without initiate or a file being read: the test fills the shared
// state by hand and plays the producer by pushing parts into the queue.
struct WorkerRig {
    zolmi::test::ManualClock clock;
    zolmi::test::FakeService service;
    zolmi::test::FakeUpload fake{service};
    zolmi::test::EventSink events;
    zolmi::test::TelemetrySink telemetry;
    zolmi::test::UploadLogCapture logs;
    std::shared_ptr<UploadShared> shared;
    PartsSender parts;
    core::Task<void> uploader;

    explicit WorkerRig(std::size_t workers, std::vector<std::string> hosts = {}) {
        shared = std::make_shared<UploadShared>(zolmi::test::test_env(clock, events, telemetry),
                                                CHECKED_VALUE(core::http::Client::build({.connect_timeout = 10s})));
        shared->origin = service.origin();
        shared->token = "bearer-1";
        // Without explicit hosts there is just the fake service, so retries go back to the same
        // place.
        shared->hosts = hosts.empty() ? std::vector<std::string>{service.origin()} : std::move(hosts);
        shared->workers = workers;
        shared->state.recording_id = "r1";
        shared->state.upload_token = "upload-token-1";
        // The queue is bounded, so a send can block once it is full and the workers are busy
        // waiting.
        auto [tx, rx] = core::Channel<UploadPart>::bounded(kPartsQueue);
        parts = std::move(tx);
        // The thread holds its own reference to the shared state and takes over the receiving end.
        // The lambda is mutable because that receiver is moved on into run_uploader.
        uploader = *core::spawn_thread({.name = "test-uploader"},
                                       [s = shared, r = std::move(rx)]() mutable { run_uploader(s, std::move(r)); });
    }
    // The uploader thread uses the clock, the service and the sinks of this rig, so it must be
    // joined before any of them is destroyed.
    ~WorkerRig() { close(); }

    void send(std::uint64_t part_number, std::size_t size = 1000) {
        // Each byte holds the part number, cut to 8 bits, so a body can be matched to its part:
        // part 12 is filled with 0x0c.
        auto bytes = std::make_shared<core::http::Bytes>(size, static_cast<std::uint8_t>(part_number));
        // The highest number is recorded before the part enters the queue, so a worker that takes
        // it at once already finds it counted.
        shared->with_state([&](UploadState& state) { state.parts_enqueued = std::max(state.parts_enqueued, part_number); });
        ASSERT_TRUE(parts.send(UploadPart{std::move(bytes), part_number}));
    }
    // Dropping the sender ends the queue, which lets the workers finish what is left and return;
    // joining first would wait forever. The valid() check allows a second call, since tests close
    // early and the destructor closes again.
    void close() {
        parts.reset();
        if (uploader.valid()) (void)uploader.join();
    }
    std::size_t chunk_requests() const { return service.requests("POST", zolmi::test::kChunkPath).size(); }
    // Returns a copy taken inside with_state, so a test can check several fields of one consistent
    // snapshot.
    UploadState state() const { return shared->with_state([](const UploadState& s) { return s; }); }

    // Advances the clock by each retry's own delay once its wait has begun;
    // gives the delays seen.
    std::vector<int> drive_retries(std::string_view prefix, std::size_t count) {
        // Each round waits for the k-th log line, reads its delay and advances by exactly that
        // much. The timer has to be registered before the clock moves: time advanced too early
        // would not count towards the wait, and the worker would hang.
        std::vector<int> delays;
        for (std::size_t k = 1; k <= count; ++k) {
            EXPECT_TRUE(logs.wait_for(prefix, k));
            int delay = std::stoi(logs.starting(prefix).at(k - 1).fields.at("delay_s"));
            delays.push_back(delay);
            EXPECT_TRUE(clock.wait_for_timers(1));
            clock.advance(std::chrono::seconds(delay));
        }
        return delays;
    }
};

std::deque<FakeAnswer> repeat(FakeAnswer answer, std::size_t times) { return std::deque<FakeAnswer>(times, answer); }

TEST(UploadParts, TransientFailuresAreRetriedWithBackoffOnTheClock) {
    struct Case {
        const char* name;
        std::deque<FakeAnswer> answers;
        std::vector<int> delays;
    };
    // The delay doubles up to a cap: 1, 2, 4, 8, 16 and then 30 instead of 32. The kind of
    // transient failure makes no difference to it.
    std::vector<Case> cases = {
        {"503 six times", repeat(FakeAnswer::text(503, "busy"), 6), {1, 2, 4, 8, 16, 30}},
        {"408, 429 and 500", {FakeAnswer::text(408, ""), FakeAnswer::text(429, ""), FakeAnswer::text(500, "")}, {1, 2, 4}},
        {"two dropped connections", repeat(FakeAnswer::dropped(), 2), {1, 2}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerRig rig(1);
        rig.fake.script_part(1, c.answers);
        rig.send(1, 4096);
        EXPECT_EQ(rig.drive_retries("upload chunk retrying", c.delays.size()), c.delays);
        // Closing waits for the attempt that follows the last delay, so the counts below are
        // final.
        rig.close();
        auto state = rig.state();
        EXPECT_EQ(state.parts_uploaded, 1u);
        EXPECT_EQ(state.bytes_uploaded, 4096u);  // counted once
        EXPECT_EQ(state.status, UploadStatus::Uploading);
        // One request per failure plus the one that succeeded: six 503s make seven requests.
        EXPECT_EQ(rig.chunk_requests(), c.delays.size() + 1);
        EXPECT_EQ(rig.logs.count(core::log::Level::error), 0u);
    }
}

TEST(UploadParts, SuspectStatusFailsOnTheEighthAnswer) {
    WorkerRig rig(1);
    rig.fake.script_part(1, repeat(FakeAnswer::text(302, "moved"), 8));
    rig.send(1);
    // Eight answers leave seven waits between them, with the cap of 30 s reached twice. Plain
    // transient failures such as 503 carry no such count in this test's sibling above, where six
    // are simply waited out.
    EXPECT_EQ(rig.drive_retries("upload chunk retrying", 7), (std::vector<int>{1, 2, 4, 8, 16, 30, 30}));
    rig.close();
    EXPECT_EQ(rig.chunk_requests(), 8u);
    auto state = rig.state();
    EXPECT_EQ(state.status, UploadStatus::Failed);
    ASSERT_TRUE(state.failure_refusal);
    EXPECT_EQ(state.failure_refusal->status, 302);
    auto retries = rig.logs.starting("upload chunk retrying");
    EXPECT_EQ(retries.at(0).message,
              fmt::format("upload chunk retrying: suspect status 302 Found via {} (attempt 1/8): moved",
                          rig.service.origin()));
    auto exhausted = rig.logs.starting("upload chunk exhausted suspect retries");
    ASSERT_EQ(exhausted.size(), 1u);
    EXPECT_EQ(exhausted[0].fields.at("suspect_attempts"), "8");
}

TEST(UploadParts, RefusalFailsAtOnceAndLaterPartsAreDropped) {
    WorkerRig rig(1);
    rig.fake.script_part(1, {FakeAnswer::text(413, "")});
    rig.send(1);
    // The sends after the refusal must still succeed, as send() asserts. The worker therefore
    // keeps emptying the queue after a failure, and a producer does not get stuck on a full one.
    rig.send(2);
    rig.send(3);
    rig.close();
    EXPECT_EQ(rig.chunk_requests(), 1u);
    auto state = rig.state();
    EXPECT_EQ(state.status, UploadStatus::Failed);
    ASSERT_TRUE(state.error);
    EXPECT_EQ(*state.error, "This recording is too large to upload.");
    ASSERT_TRUE(state.failure_refusal);
    EXPECT_EQ(state.failure_refusal->status, 413);
    auto chain_failed = rig.logs.starting("upload chain failed: ");
    ASSERT_EQ(chain_failed.size(), 1u);
    EXPECT_EQ(chain_failed[0].level, core::log::Level::error);
    auto progress = rig.events.payloads("upload-progress");
    ASSERT_EQ(progress.size(), 1u);  // none for the dropped parts
    EXPECT_EQ(progress[0], R"({"recording_id":"r1","parts_uploaded":0,"bytes_uploaded":0,"status":"failed",)"
                           R"("error":"This recording is too large to upload."})");
}

TEST(UploadParts, FormCarriesFieldsInOrderAndTheBearerToken) {
    WorkerRig rig(1);
    // Part 12 goes out although parts 1 to 11 were never sent, as it lies within the window
    // counted from part 1.
    rig.send(12, 300);
    rig.close();
    auto requests = rig.service.requests("POST", zolmi::test::kChunkPath);
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.header("Authorization"), "Bearer bearer-1");
    ASSERT_EQ(request.parts.size(), 4u);
    EXPECT_EQ(request.parts[0].name, "recordingId");
    EXPECT_EQ(request.parts[0].bytes, "r1");
    EXPECT_EQ(request.parts[1].name, "uploadToken");
    EXPECT_EQ(request.parts[1].bytes, "upload-token-1");
    EXPECT_EQ(request.parts[2].name, "partNumber");
    EXPECT_EQ(request.parts[2].bytes, "12");
    EXPECT_EQ(request.parts[3].name, "file");
    EXPECT_EQ(request.parts[3].file_name, "r1-12.mp4");
    EXPECT_EQ(request.parts[3].content_type, "video/mp4");
    EXPECT_EQ(request.parts[3].bytes, std::string(300, '\x0c'));
    // parts_uploaded counts the unbroken run from part 1, so it stays at 0 here, while
    // bytes_uploaded already includes the 300 accepted bytes.
    EXPECT_EQ(rig.events.payloads("upload-progress").back(),
              R"({"recording_id":"r1","parts_uploaded":0,"bytes_uploaded":300,"status":"uploading","error":null})");
}

TEST(UploadParts, RetriesAlternateBetweenTheTwoHosts) {
    zolmi::test::FakeService direct;
    direct.set_default("POST", zolmi::test::kChunkPath, FakeAnswer::text(503, "direct busy"));
    {
        // The rig's own origin is not known until it is built, so the second host is filled in on
        // the next line. This has to happen before the first send, while the worker is still
        // waiting for a part.
        WorkerRig rig(1, {direct.origin(), ""});
        rig.shared->hosts[1] = rig.service.origin();
        rig.fake.script_part(1, {FakeAnswer::text(503, "origin busy")});
        rig.send(1);
        // The attempts go direct, origin, direct, origin, and the first three fail. The delay
        // keeps growing over the change of host instead of starting again at 1 s.
        EXPECT_EQ(rig.drive_retries("upload chunk retrying", 3), (std::vector<int>{1, 2, 4}));
        rig.close();
        EXPECT_EQ(direct.requests("POST", zolmi::test::kChunkPath).size(), 2u);  // attempts 0 and 2
        EXPECT_EQ(rig.chunk_requests(), 2u);                              // attempts 1 and 3
        EXPECT_EQ(rig.state().parts_uploaded, 1u);
    }
}

TEST(UploadParts, WindowHoldsPartsSixteenAheadOfTheOldestMissing) {
    // One worker waits out the retry of part 2, another ends up holding part 18, and the third is
    // left to deliver the parts between them.
    WorkerRig rig(3);
    rig.fake.script_part(2, {FakeAnswer::text(503, "")});
    // Sending has its own thread because the bounded queue may fill up while this thread is
    // waiting for the log and the events.
    std::thread sender([&] {
        for (std::uint64_t part = 1; part <= 18; ++part) rig.send(part);
    });
    // Part 2 waits out its retry; parts 1 and 3..17 go; part 18 waits for
    // the window (two timers: the retry and the window's re-check).
    ASSERT_TRUE(rig.logs.wait_for("upload chunk retrying", 1));
    ASSERT_TRUE(rig.events.wait_for("upload-progress", 16));  // one per accepted part
    ASSERT_EQ(rig.fake.accepted_sizes().size(), 16u);
    ASSERT_TRUE(rig.clock.wait_for_timers(2));
    sender.join();
    // Part 1 is the whole unbroken run while part 2 is outstanding. With 2 as the oldest gap, part
    // 17 is 15 ahead and may go, and part 18 is 16 ahead and may not.
    EXPECT_EQ(rig.state().parts_uploaded, 1u);
    EXPECT_FALSE(rig.fake.accepted_sizes().contains(18));
    for (const auto& request : rig.service.requests("POST", zolmi::test::kChunkPath)) {
        EXPECT_NE(request.part("partNumber")->bytes, "18");
    }
    // One second is the first retry delay of part 2. Its acceptance closes the gap, the run jumps
    // to 17 and part 18 may go.
    rig.clock.advance(1s);
    rig.close();
    EXPECT_EQ(rig.state().parts_uploaded, 18u);
    EXPECT_TRUE(rig.fake.parts_contiguous());
}

TEST(UploadParts, AbortEndsARequestInFlight) {
    WorkerRig rig(1);
    rig.fake.script_part(1, {FakeAnswer::json(200, {{"ok", true}}).after(60s)});
    rig.send(1);
    ASSERT_TRUE(rig.service.wait_for_requests("POST", zolmi::test::kChunkPath, 1));
    // The flag is set before the wake-up, so a waiter that is woken already sees the abort.
    rig.shared->abort.cancel();
    rig.shared->wake.notify_waiters();
    rig.close();  // returns once the request was abandoned
    EXPECT_EQ(rig.logs.count(core::log::Level::error), 0u);
    EXPECT_EQ(rig.state().status, UploadStatus::Uploading);  // the abort owns the status
    EXPECT_TRUE(rig.events.payloads("upload-progress").empty());
    rig.service.stop();
}

TEST(UploadParts, NetworkPathChangesAndOutages) {
    WorkerRig rig(1);
    // A new path while the request is out: abandoned, sent again at once.
    rig.fake.script_part(1, {FakeAnswer::json(200, {{"ok", true}}).after(60s)});
    rig.send(1);
    ASSERT_TRUE(rig.service.wait_for_requests("POST", zolmi::test::kChunkPath, 1));
    // The held answer must have been taken by the first request. Otherwise the repeated request
    // could pick it up and be stuck for 60 s as well.
    ASSERT_TRUE(rig.fake.wait_for_script_taken(1));
    publish_network_path({.generation = 1, .known = true, .available = true});
    ASSERT_TRUE(rig.events.wait_for("upload-progress", 1));
    auto retries = rig.logs.starting("upload chunk retrying");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].message, "upload chunk retrying: network path changed during upload");
    // A changed path is no fault of the service, so the repeat has no delay, and this test gets by
    // without advancing the clock.
    EXPECT_EQ(retries[0].fields.at("delay_s"), "0");

    // No path: the part waits (re-checking every 100 ms on the clock) until
    // one is there.
    publish_network_path({.generation = 2, .known = true, .available = false});
    rig.send(2);
    ASSERT_TRUE(rig.logs.wait_for("upload waiting for an available network path", 1));
    ASSERT_TRUE(rig.clock.wait_for_timers(1));
    // Both requests belong to part 1, the abandoned one and its repeat; part 2 has sent nothing.
    EXPECT_EQ(rig.chunk_requests(), 2u);
    // The clock is not advanced after this, so the news of an available path must itself end the
    // wait.
    publish_network_path({.generation = 3, .known = true, .available = true});
    rig.close();
    EXPECT_EQ(rig.chunk_requests(), 3u);
    EXPECT_EQ(rig.state().parts_uploaded, 2u);
    // The path is published without reference to a rig, so it outlasts this test. The last call
    // leaves it as unknown but available, and the parts of later tests are not held up.
    publish_network_path({.generation = 4, .known = false, .available = true});
    rig.service.stop();
}

}  // namespace
}  // namespace zolmi::service
