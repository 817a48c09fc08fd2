// Whole streaming uploads against the fake service: start, growth, finish,
// share link, failures, aborts and the local clean-up.

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/fake_upload.hpp"
#include "support/temp_dir.hpp"
#include "upload_test_support.hpp"

namespace zolmi::service {
namespace {

using namespace std::chrono_literals;
using zolmi::test::FakeAnswer;

constexpr std::size_t MiB = 1024 * 1024;

// The uploader reaches the clock and sinks through the environment built here, and two of its
// callbacks capture this rig. Tests therefore declare the rig before the control, so that the
// control is destroyed first.
struct FlowRig {
    zolmi::test::ManualClock clock;
    zolmi::test::FakeService service;
    zolmi::test::FakeUpload fake{service};
    zolmi::test::EventSink events;
    zolmi::test::TelemetrySink telemetry;
    zolmi::test::UploadLogCapture logs;
    zolmi::test::TempDir dir;
    // This is just a path: nothing creates the file here. A test appends to it when it wants
    // content, so an upload can also start before the recording exists.
    std::filesystem::path media = dir / "r1.mp4";
    // Health and share setting start empty, and the callbacks read them at the moment they are
    // called. A test that wants them in a request body fills them before the upload gets that far.
    std::optional<UploadHealthEntry> health;
    std::optional<UploadShareSetting> share_setting;

    UploadEnv env() {
        auto env = zolmi::test::test_env(clock, events, telemetry);
        // The id check makes a lookup under a wrong recording id come back empty, so health in a
        // request body also shows that the uploader asked for "r1".
        env.health_entry = [this](const std::string& id) { return id == "r1" ? health : std::nullopt; };
        env.share_intent = [](const std::string&) { return std::optional<UploadShareIntent>(); };
        env.share_setting = [this] { return share_setting; };
        return env;
    }
    // The origin is passed with a trailing slash while the expected links are built from the bare
    // origin. A flow that compares links therefore also checks that the two slashes do not pile up
    // as "//video".
    core::Result<UploadControl> start(bool delete_local = false, std::optional<std::uint32_t> height = 1080) {
        return start_streaming_upload(env(), service.origin() + "/", "bearer-1", "r1", media, height, delete_local);
    }
    // Gives the status of each progress event in the order it was emitted. A payload without a
    // string status makes the JSON access throw and so fails the test.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& payload : events.payloads("upload-progress")) {
            out.push_back(nlohmann::json::parse(payload)["status"].get<std::string>());
        }
        return out;
    }
    std::string share_link_text() const { return fmt::format("{}/video/public-1", service.origin()); }
};

// ---- start -------------------------------------------------------------------

TEST(UploadStart, InitiateRetriesOnlyTransientFailures) {
    struct Case {
        const char* name;
        std::vector<FakeAnswer> answers;  // before the fake's normal answer
        // Counts all initiate requests, including the one that succeeds: two failures followed by
        // a token make 3.
        std::size_t requests;
        bool started;
        // The attempt numbers from the retry warnings. A last failure has no retry after it, so
        // three failed attempts give "1" and "2" but no "3".
        std::vector<std::string> warn_attempts;
        std::string error_prefix;
        // Set when the start failed on an HTTP status. A bad body, an empty token or a dropped
        // connection has no refusal to find, so it stays empty.
        std::optional<int> refusal_status;
    };
    // The table fixes two things: which failures are worth another try, and the limit of three
    // attempts. 408, 429, 5xx, dropped connections and an unparseable body are tried again. A 401
    // or a well-formed answer with an empty token ends the start after one request, since it
    // produces no retry warning.
    const std::vector<Case> cases = {
        {"503, 503, then a token", {FakeAnswer::text(503, ""), FakeAnswer::text(503, "")}, 3, true, {"1", "2"}, "", {}},
        {"408, 429, then a token", {FakeAnswer::text(408, ""), FakeAnswer::text(429, "")}, 3, true, {"1", "2"}, "", {}},
        {"three 500s",
         {FakeAnswer::text(500, ""), FakeAnswer::text(500, ""), FakeAnswer::text(500, "")},
         3, false, {"1", "2"}, "initiate raw streaming upload: ", 500},
        {"401", {FakeAnswer::json(401, {{"error", "expired"}})}, 1, false, {}, "initiate raw streaming upload: ", 401},
        {"empty upload token", {FakeAnswer::json(200, {{"uploadToken", ""}})}, 1, false, {},
         "initiate raw streaming upload: server did not return an upload token", {}},
        {"body that is not JSON",
         {FakeAnswer::text(200, "<html>"), FakeAnswer::text(200, "<html>"), FakeAnswer::text(200, "<html>")},
         3, false, {"1", "2"}, "initiate raw streaming upload: initiate response parse: ", {}},
        {"dropped connections",
         {FakeAnswer::dropped(), FakeAnswer::dropped(), FakeAnswer::dropped()},
         3, false, {"1", "2"}, "initiate raw streaming upload: initiate request: error sending request", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowRig rig;
        // Queued answers are used up before the fake's normal one. With two 503s queued, the third
        // request gets the token. They must be in place before start(), which returns with the
        // outcome of initiate.
        for (const auto& answer : c.answers) rig.service.enqueue("POST", zolmi::test::kInitiatePath, answer);
        // The retry delays run on the manual clock and start() blocks this thread, so something
        // else has to move time or the first retry would wait forever.
        zolmi::test::ClockDriver driver(rig.clock);
        auto control = rig.start();
        EXPECT_EQ(control.has_value(), c.started);
        EXPECT_EQ(rig.service.requests("POST", zolmi::test::kInitiatePath).size(), c.requests);
        std::vector<std::string> attempts;
        std::vector<std::string> delays;
        for (const auto& line : rig.logs.starting("initiate retrying: ")) {
            attempts.push_back(line.fields.at("attempt"));
            delays.push_back(line.fields.at("delay_s"));
        }
        EXPECT_EQ(attempts, c.warn_attempts);
        // Every case that retries does so twice, so a single expected list of 1 s and then 2 s
        // covers them all.
        if (!c.warn_attempts.empty()) {
            EXPECT_EQ(delays, (std::vector<std::string>{"1", "2"}));
        }
        // A started upload is cancelled and its abort joined before the rig goes out of scope at
        // the end of this round. The outcome of the abort is not what this test is about.
        if (control) {
            control->cancel_upload();
            (void)control->abort_upload().join();
            continue;
        }
        EXPECT_TRUE(control.error().chain().starts_with(c.error_prefix)) << control.error().chain();
        // The refusal is looked up in the error chain by type, then turned into an optional, so
        // "no refusal" and "a refusal with this status" can be checked by one comparison.
        const auto* refusal = control.error().find<ApiRefusal>();
        EXPECT_EQ(refusal ? std::optional<int>(refusal->status) : std::nullopt, c.refusal_status);
        EXPECT_TRUE(rig.events.events().empty());  // a failed start leaves nothing behind
    }
}

TEST(UploadStart, InitiateRequestAndFirstProgress) {
    FlowRig rig;
    rig.fake.set_out_of_order_parts(true);
    zolmi::test::append_file(rig.media, zolmi::test::pattern_bytes(12 * MiB));
    // Each answer is held back for 60 s, so a single worker would be stuck on part 1. The wait for
    // three chunk requests further down can then be met only if three are in flight at the same
    // time.
    for (std::uint64_t part = 1; part <= 3; ++part) {
        rig.fake.script_part(part, {FakeAnswer::json(200, {{"ok", true}}).after(60s)});
    }
    // The height of 1440 has to show up in three places in the body: the quality tier, the capture
    // height and the bitrate. At the default 1080 the bitrate is 3500000 instead of 4700000.
    auto control = rig.start(false, 1440);
    ASSERT_TRUE(control) << control.error().chain();
    // The initiate exchange is over once start() has returned, so its request can be read without
    // waiting.
    auto requests = rig.service.requests("POST", zolmi::test::kInitiatePath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer bearer-1");
    EXPECT_EQ(requests[0].header("User-Agent"), "Zolmi-Desktop/1.1.82 (windows)");
    auto body = requests[0].json();
    EXPECT_EQ(body["recordingId"], "r1");
    EXPECT_EQ(body["createVideoRow"], true);
    EXPECT_EQ(body["sourcePlatform"], "windows");
    EXPECT_EQ(body["sourceVersion"], "1.1.82");
    EXPECT_EQ(body["requestedQualityTier"], "pro_1440");
    EXPECT_EQ(body["sourceBitrateBps"], 4700000);
    EXPECT_EQ(body["sourceFps"], 30);
    EXPECT_EQ(body["recordingDiagnostics"]["capture"]["height"], 1440);
    // Health belongs to the complete request, where the finish tests look for it. At the start
    // there is nothing to report yet.
    EXPECT_FALSE(body["recordingDiagnostics"].contains("health"));
    ASSERT_FALSE(rig.events.payloads("upload-progress").empty());
    // Compared as text, not as parsed JSON, so that key order and the explicit null are checked
    // too. This first event comes before any part is accepted, hence both counts are 0.
    EXPECT_EQ(rig.events.payloads("upload-progress")[0],
              R"({"recording_id":"r1","parts_uploaded":0,"bytes_uploaded":0,"status":"uploading","error":null})");
    // Parts in any order: three workers hold the three parts at once.
    EXPECT_TRUE(rig.service.wait_for_requests("POST", zolmi::test::kChunkPath, 3));
    // The cancel comes first so that the abort does not have to sit out the held answers.
    control->cancel_upload();
    (void)control->abort_upload().join();
    rig.service.stop();
}

// ---- finish --------------------------------------------------------------------

TEST(UploadFinish, GrowingFileEndsWithTheShareLink) {
    // The upload starts while the media file does not exist yet; the first append below brings it
    // into being.
    FlowRig rig;
    auto control = rig.start();
    ASSERT_TRUE(control) << control.error().chain();
    zolmi::test::ClockDriver driver(rig.clock);
    std::string content;
    // The start itself emits one progress event, so round 0 waits for the second, round 1 for the
    // third and round 2 for the fourth. Waiting between the appends makes the uploader follow a
    // growing file instead of finding it whole. The odd length and the pattern that changes by
    // round let the later byte comparison notice parts that are cut wrongly, swapped or repeated.
    for (std::uint32_t round = 0; round < 3; ++round) {
        std::string more = zolmi::test::pattern_bytes(3 * MiB + 123457, round);
        zolmi::test::append_file(rig.media, more);
        content += more;
        ASSERT_TRUE(rig.events.wait_for("upload-progress", 2 + round));  // a part went out
    }
    // No event is awaited for this last piece, so the finish itself must pick up whatever was
    // written since the last read.
    std::string tail = zolmi::test::pattern_bytes(100 * 1024, 9);
    zolmi::test::append_file(rig.media, tail);
    content += tail;

    // There are two layers of result: the outer one says whether the task could be joined, the
    // inner one whether the upload succeeded. Both must be tested before the link is read, and a
    // failure message has to come from the layer that failed.
    auto link = control->finish_upload().join();
    ASSERT_TRUE(link && *link) << (link ? link->error().chain() : link.error().chain());
    EXPECT_EQ((*link)->url, rig.share_link_text());
    EXPECT_TRUE(rig.fake.matches_file(rig.media));
    auto statuses = rig.statuses();
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses.front(), "uploading");
    // Just the tail of the list is compared, because the number of "uploading" events before it
    // depends on how the file was cut into parts.
    EXPECT_EQ((std::vector<std::string>(statuses.end() - 2, statuses.end())),
              (std::vector<std::string>{"completing", "completed"}));
    auto events = rig.events.events();
    // The link must be the very last event, after the "completed" progress, so a listener that
    // receives it can rely on the upload being over.
    EXPECT_EQ(events.back().name, "share-link-ready");
    EXPECT_EQ(events.back().payload,
              fmt::format(R"({{"video_id":"video-1","public_id":"public-1","url":"{}"}})", rig.share_link_text()));
    EXPECT_EQ(rig.events.payloads("share-link-ready").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(rig.media));  // studio: local files stay
    EXPECT_EQ(control->progress().status, UploadStatus::Completed);
}

TEST(UploadFinish, PublicIdFromTheServiceStaysOneSegmentOfTheLink) {
    struct Case {
        std::string public_id;
        std::optional<std::string> link_path;  // none: the upload fails and the file stays
    };
    // In the first id the slashes, the question mark, the equals sign and the line break are
    // percent-encoded, while dots and letters stay: "/" becomes %2F and "\r\n" becomes %0D%0A. The
    // id ".." has no character to encode, yet as a path segment it means the parent, and an empty
    // id would leave no segment at all. Both must fail the upload rather than give a link to
    // somewhere else.
    for (const Case& c : std::vector<Case>{{"../../api/x?y=1\r\n", "/video/..%2F..%2Fapi%2Fx%3Fy%3D1%0D%0A"},
                                           {"..", std::nullopt},
                                           {"", std::nullopt}}) {
        SCOPED_TRACE(c.public_id);
        FlowRig rig;
        rig.fake.set_complete_ids("video-1", c.public_id);
        // Local deletion is switched on so that the failing cases prove something: the file would
        // be removed after a success, and must survive when there is no usable link.
        auto control = rig.start(true);
        ASSERT_TRUE(control) << control.error().chain();
        zolmi::test::ClockDriver driver(rig.clock);
        zolmi::test::append_file(rig.media, zolmi::test::pattern_bytes(300 * 1024, 1));
        auto link = control->finish_upload().join();
        // The task has to end normally in the failing cases as well; the failure is carried by the
        // inner result.
        ASSERT_TRUE(link);
        if (c.link_path) {
            ASSERT_TRUE(*link) << link->error().chain();
            EXPECT_EQ((*link)->url, rig.service.origin() + *c.link_path);
        } else {
            ASSERT_FALSE(*link);
            EXPECT_TRUE(rig.events.payloads("share-link-ready").empty());
            EXPECT_TRUE(std::filesystem::exists(rig.media));
        }
    }
}

TEST(UploadFinish, CompleteBodyCarriesDiagnosticsAndHealth) {
    FlowRig rig;
    // 5 MiB is 5242880 bytes and goes out as two parts. These are the upload_bytes and
    // upload_parts values expected in the body below.
    zolmi::test::append_file(rig.media, zolmi::test::pattern_bytes(5 * MiB));
    // Ends up at the top level of the complete body as accessMode and allowedDomains, outside the
    // diagnostics.
    rig.share_setting = UploadShareSetting{"restricted", {"acme.com"}};
    UploadHealthEntry health;
    health.source_video_frames = 150;
    health.last_source_frame_ms = 4966;
    // A free-form JSON value that must come through unchanged as the nested screen_capture object.
    health.screen_capture = core::json::Value{{"frames", 150}};
    health.include_mic = true;
    health.mic_started = true;
    health.mic_chunks = 120;
    // In order, these values appear in the body as mic_silence_warned false, mic_silence_reason
    // null, mic_silent_ms 0 and mic_signal_seen true.
    health.mic_silence = UploadMicSilence{false, std::nullopt, 0, true};
    rig.health = health;
    auto control = rig.start();  // the clock never moves: every duration is 0
    ASSERT_TRUE(control);
    auto link = control->finish_upload().join();
    ASSERT_TRUE(link && *link);
    auto completes = rig.service.requests("POST", zolmi::test::kCompletePath);
    ASSERT_EQ(completes.size(), 1u);
    // The whole body is compared as text, with keys in alphabetical order at each level, so a new,
    // renamed or dropped field fails here. Health fields the test leaves unset still appear with a
    // neutral value: include_system_audio is false, loopback_chunks is 0 and mic_error is null.
    EXPECT_EQ(
        completes[0].body,
        R"({"accessMode":"restricted","allowedDomains":["acme.com"],"recordingDiagnostics":{"capture":{"frame_rate":30,)"
        R"("height":1080,"source":"native","video_bitrate_bps":3500000},"client":{"name":"zolmi-desktop","version":"1.1.82"},)"
        R"("health":{"audio":{"include_mic":true,"include_system_audio":false,"loopback_chunks":0,"mic_chunks":120,)"
        R"("mic_error":null,"mic_signal_seen":true,"mic_silence_reason":null,"mic_silence_warned":false,"mic_silent_ms":0,)"
        R"("mic_started":true},"finalization_duration_ms":0,"last_source_frame_ms":4966,"screen_capture":{"frames":150},)"
        R"("source_video_frames":150,"stop_reason":"completed","upload_bytes":5242880,"upload_duration_ms":0,)"
        R"("upload_parts":2},"runtime":{"architecture":"x86_64","os_name":"windows","os_version":"10.0.22631"},)"
        R"("schema_version":1,"source":"windows"},"recordingId":"r1","sourcePlatform":"windows","sourceVersion":"1.1.82",)"
        R"("uploadToken":"upload-token-1"})");
    auto finalizes = rig.service.requests("POST", zolmi::test::kFinalizePath);
    ASSERT_EQ(finalizes.size(), 1u);
    // Finalize identifies the upload by recording id and the token from initiate alone; sharing
    // and diagnostics wait for the complete request.
    EXPECT_EQ(finalizes[0].body, R"({"recordingId":"r1","uploadToken":"upload-token-1"})");
}

TEST(UploadFinish, FinalizeRetriesTransientStatusesThenReportsItsTotal) {
    FlowRig rig;
    zolmi::test::append_file(rig.media, zolmi::test::pattern_bytes(300 * 1024));
    rig.service.enqueue("POST", zolmi::test::kFinalizePath, FakeAnswer::text(503, ""));
    rig.service.enqueue("POST", zolmi::test::kFinalizePath, FakeAnswer::text(503, ""));
    // The reported total differs on purpose from the 307200 bytes really sent. If the log line and
    // the health block show 1048576, they took the service's figure and not the local count.
    rig.service.enqueue("POST", zolmi::test::kFinalizePath, FakeAnswer::json(200, {{"totalBytes", 1048576}}));
    auto control = rig.start();
    ASSERT_TRUE(control);
    zolmi::test::ClockDriver driver(rig.clock);
    auto link = control->finish_upload().join();
    ASSERT_TRUE(link && *link);
    std::vector<std::string> delays;
    // Finalize retries log under a different prefix from initiate retries but follow the same
    // delays of 1 s and 2 s.
    for (const auto& line : rig.logs.starting("request retrying: ")) delays.push_back(line.fields.at("delay_s"));
    EXPECT_EQ(delays, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(rig.logs.starting("raw streaming upload finalized: 1048576 bytes").size(), 1u);
    auto body = rig.service.requests("POST", zolmi::test::kCompletePath).at(0).json();
    EXPECT_EQ(body["recordingDiagnostics"]["health"]["upload_bytes"], 1048576);
}

TEST(UploadFinish, StepFailuresForGood) {
    struct Case {
        const char* name;
        std::string_view path;
        FakeAnswer answer;
        std::string error_prefix;
        const char* stage;
        // Complete requests seen by the service. It is 0 when finalize fails, because complete
        // must not be sent then, and 1 for the 422, because a refusal is not repeated.
        std::size_t completes;
    };
    // An unreadable finalize answer is final, whereas initiate tries again after one. No clock
    // driver runs in this test, so a retry that waited on the manual clock would hang it.
    const std::vector<Case> cases = {
        {"finalize answers text", zolmi::test::kFinalizePath, FakeAnswer::text(200, "not json"),
         "finalize: finalize response parse: ", "finalize", 0},
        {"complete refused", zolmi::test::kCompletePath, FakeAnswer::text(422, ""), "complete: ", "complete", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowRig rig;
        zolmi::test::append_file(rig.media, zolmi::test::pattern_bytes(300 * 1024));
        rig.service.enqueue("POST", c.path, c.answer);
        auto control = rig.start();
        ASSERT_TRUE(control);
        auto link = control->finish_upload().join();
        ASSERT_TRUE(link);
        ASSERT_FALSE(*link);
        EXPECT_TRUE(link->error().chain().starts_with(c.error_prefix)) << link->error().chain();
        EXPECT_EQ(rig.service.requests("POST", zolmi::test::kCompletePath).size(), c.completes);
        // The failure has to show in three places that different readers use: the control's
        // progress, the last progress event and, below, one telemetry record whose stage names the
        // step that broke.
        EXPECT_EQ(control->progress().status, UploadStatus::Failed);
        EXPECT_EQ(rig.statuses().back(), "failed");
        EXPECT_TRUE(rig.events.payloads("share-link-ready").empty());
        auto telemetry = rig.telemetry.events();
        ASSERT_EQ(telemetry.size(), 1u);
        EXPECT_EQ(telemetry[0].name, "recording_failed");
        EXPECT_EQ(telemetry[0].stage, c.stage);
        EXPECT_EQ(telemetry[0].recording_id, "r1");
    }
}

TEST(UploadFinish, PartRefusalIsTheFinishError) {
    FlowRig rig;
    zolmi::test::append_file(rig.media, zolmi::test::pattern_bytes(300 * 1024));
    // A 413 is a refusal for good, so this one scripted answer is enough to fail the upload
    // without moving the clock.
    rig.fake.script_part(1, {FakeAnswer::text(413, "")});
    auto control = rig.start();
    ASSERT_TRUE(control);
    auto link = control->finish_upload().join();
    ASSERT_TRUE(link);
    ASSERT_FALSE(*link);
    // The original status must still be reachable through the finish error. The upload stopping
    // because a part failed must not be reported as a cancellation, which the next check on
    // UploadCancelled rules out.
    const auto* refusal = link->error().find<ApiRefusal>();
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->status, 413);
    EXPECT_EQ(link->error().find<UploadCancelled>(), nullptr);
    // With a part refused the file on the service is incomplete, so finalize must not be sent.
    EXPECT_TRUE(rig.service.requests("POST", zolmi::test::kFinalizePath).empty());
    auto telemetry = rig.telemetry.events();
    ASSERT_EQ(telemetry.size(), 1u);
    EXPECT_EQ(telemetry[0].stage, "upload");
}

// ---- side file and local clean-up ----------------------------------------------

TEST(UploadFinish, InstantRecordingUploadsTheCursorThenDeletesLocalFiles) {
    FlowRig rig;
    zolmi::test::append_file(rig.media, zolmi::test::pattern_bytes(300 * 1024));
    // Both companions share the recording's file stem. The cursor file is sent to the service
    // before it is deleted; the zoom file is expected merely to be gone afterwards.
    zolmi::test::append_file(rig.dir / "r1.cursor.json", R"({"events":[{"kind":"move","x":1,"y":2}]})");
    zolmi::test::append_file(rig.dir / "r1.zoom.json", "{}");
    auto control = rig.start(true);
    ASSERT_TRUE(control);
    auto link = control->finish_upload().join();
    ASSERT_TRUE(link && *link);
    auto cursor = rig.service.requests("POST", zolmi::test::kCursorPath);
    ASSERT_EQ(cursor.size(), 1u);
    // The file's content is embedded as a JSON object and not as a quoted string. The videoId
    // comes from the answer to complete, so this request cannot be made any earlier.
    EXPECT_EQ(cursor[0].body,
              R"({"cursor":{"events":[{"kind":"move","x":1,"y":2}]},"recordingId":"r1","videoId":"video-1"})");
    EXPECT_FALSE(std::filesystem::exists(rig.media));
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "r1.cursor.json"));
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "r1.zoom.json"));
    EXPECT_EQ(rig.events.payloads("share-link-ready").size(), 1u);
}

// The video exists on the service once complete succeeded: a failed side
// step is a warning, the link is still announced.
TEST(UploadFinish, CleanUpFailureAfterCompleteStillAnnouncesTheLink) {
    struct Case {
        const char* name;
        // Makes the upload of the cursor file fail. One 500 is enough, as this step reports the
        // first refusal instead of retrying.
        bool cursor_refused;
        // Puts a directory where a companion file would be, which makes the deletion step fail
        // after the cursor upload went well.
        bool studio_dir;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"cursor upload refused", true, false,
         "completed remote upload but local recording could not be safely cleaned up: upload recording sidecars "
         "before local cleanup: sidecar upload returned 500 Internal Server Error: down"},
        {"companion is a directory", false, true,
         "completed remote upload but local recording could not be safely cleaned up: delete completed local "
         "recording: recording artifact is a directory: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowRig rig;
        zolmi::test::append_file(rig.media, zolmi::test::pattern_bytes(300 * 1024));
        zolmi::test::append_file(rig.dir / "r1.cursor.json", R"({"events":[]})");
        if (c.cursor_refused) rig.service.enqueue("POST", zolmi::test::kCursorPath, FakeAnswer::text(500, "down"));
        if (c.studio_dir) std::filesystem::create_directory(rig.dir / "r1.studio.json");
        auto control = rig.start(true);
        ASSERT_TRUE(control);
        auto link = control->finish_upload().join();
        ASSERT_TRUE(link && *link) << (link ? link->error().chain() : "");
        EXPECT_EQ(rig.events.payloads("share-link-ready").size(), 1u);
        EXPECT_EQ(control->progress().status, UploadStatus::Completed);
        auto warnings = rig.logs.starting("completed remote upload but local recording could not be safely cleaned up");
        // Exactly one warning, and its text tells which of the two steps failed. It is compared by
        // prefix because the directory case ends with a path that changes from run to run.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, core::log::Level::warn);
        EXPECT_TRUE(warnings[0].message.starts_with(c.warning)) << warnings[0].message;
        // In the directory case this also fixes the order of the clean-up: the obstacle must be
        // found before the recording itself is deleted.
        EXPECT_TRUE(std::filesystem::exists(rig.media));  // nothing lost
    }
}

// Runs the upload with the application's own environment in place of the test one, so what is
// checked is what the app handle emits.
TEST(UploadFinish, ApplicationEnvironmentSendsEventsToTheWindows) {
    platform::framework::Context context;
    context.identifier = "com.zolmi.desktopapp";
    auto app = platform::framework::Builder().build(std::move(context));
    ASSERT_TRUE(app);
    zolmi::test::FakeService service;
    zolmi::test::FakeUpload fake(service);
    zolmi::test::TempDir dir;
    zolmi::test::append_file(dir / "r1.mp4", zolmi::test::pattern_bytes(300 * 1024));
    auto control = start_streaming_upload(app_upload_env(app->handle()), service.origin(), "bearer-1", "r1",
                                          dir / "r1.mp4", std::nullopt, false);
    ASSERT_TRUE(control) << control.error().chain();
    auto link = control->finish_upload().join();
    ASSERT_TRUE(link && *link);
    std::vector<std::string> statuses;
    std::optional<nlohmann::json> announced;
    std::vector<std::string> progress_keys;
    std::vector<std::string> link_keys;
    for (const auto& event : app->handle().emitted_events()) {
        if (event.name == "upload-progress") statuses.push_back(event.payload["status"]);
        if (event.name == "share-link-ready") announced = event.payload;
        // The payloads reach the windows with their keys in written order.
        auto& keys = event.name == "share-link-ready" ? link_keys : progress_keys;
        // Keys are taken from the first payload of each kind; later ones find the list filled and
        // are skipped.
        if (keys.empty()) {
            for (const auto& [key, value] : event.payload.items()) keys.push_back(key);
        }
    }
    EXPECT_EQ(progress_keys,
              (std::vector<std::string>{"recording_id", "parts_uploaded", "bytes_uploaded", "status", "error"}));
    EXPECT_EQ(link_keys, (std::vector<std::string>{"video_id", "public_id", "url"}));
    // The one part may be accepted before or after the finish began.
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_EQ(statuses.front(), "uploading");
    EXPECT_EQ(statuses[2], "completing");
    EXPECT_EQ(statuses.back(), "completed");
    ASSERT_TRUE(announced);
    EXPECT_EQ((*announced)["url"], service.origin() + "/video/public-1");
    EXPECT_EQ((*announced)["video_id"], "video-1");
}

// ---- control ---------------------------------------------------------------------

TEST(UploadControl, CancelThenAbortStopsAndTellsTheService) {
    FlowRig rig;
    zolmi::test::append_file(rig.media, zolmi::test::pattern_bytes(300 * 1024));
    rig.fake.script_part(1, {FakeAnswer::json(200, {{"ok", true}}).after(60s)});
    auto control = rig.start();
    ASSERT_TRUE(control);
    // Without this wait the cancel could arrive before the part was sent, and the test would not
    // cover a request in flight.
    ASSERT_TRUE(rig.service.wait_for_requests("POST", zolmi::test::kChunkPath, 1));
    control->cancel_upload();
    auto aborted = control->abort_upload().join();
    ASSERT_TRUE(aborted && *aborted);
    auto aborts = rig.service.requests("POST", zolmi::test::kAbortPath);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].body, R"({"recordingId":"r1","uploadToken":"upload-token-1"})");
    // A deliberate abort goes straight from "uploading" to "aborted". A "failed" in between, an
    // error in the log or a telemetry record would present the user's own choice as a fault.
    EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"uploading", "aborted"}));
    EXPECT_EQ(rig.logs.count(core::log::Level::error), 0u);
    EXPECT_TRUE(rig.telemetry.events().empty());

    // The finish after the abort finds the pump gone.
    auto late = control->finish_upload().join();
    // The late finish still gives a task that can be joined. It reports the problem as an ordinary
    // error instead of blocking on a pump that has ended.
    ASSERT_TRUE(late);
    ASSERT_FALSE(*late);
    EXPECT_EQ(late->error().chain(), "uploader task no longer accepting signals");
    // A further cancel must be harmless and must leave the status at Aborted.
    control->cancel_upload();
    EXPECT_EQ(control->progress().status, UploadStatus::Aborted);
    rig.service.stop();
}

TEST(UploadControl, ACancelThatEndsAnUnfinishedUploadAbortsItOnTheService) {
    struct Case {
        const char* name;
        // The answers are set through a function because they belong to a rig that is built afresh
        // for each case.
        std::function<void(FlowRig&)> script;
        std::string_view pending;  // the request the cancel arrives during; empty: after the finish
        bool cancelled;            // the finish ends as cancelled
        std::size_t aborts;
    };
    // In the first three cases nobody calls abort_upload(), so the single abort request must come
    // from the cancelled finish itself. After a refused part the explicit abort sends it. After a
    // completed upload the explicit abort must send nothing, or it would tell the service to drop
    // a finished video.
    const std::vector<Case> cases = {
        {"slow complete",
         [](FlowRig& rig) { rig.service.enqueue("POST", zolmi::test::kCompletePath, FakeAnswer::json(200, {}).after(60s)); },
         zolmi::test::kCompletePath, true, 1},
        {"slow finalize",
         [](FlowRig& rig) { rig.service.enqueue("POST", zolmi::test::kFinalizePath, FakeAnswer::json(200, {}).after(60s)); },
         zolmi::test::kFinalizePath, true, 1},
        {"a part still going",
         [](FlowRig& rig) { rig.fake.script_part(1, {FakeAnswer::json(200, {{"ok", true}}).after(60s)}); },
         zolmi::test::kChunkPath, true, 1},
        {"a part refused for good", [](FlowRig& rig) { rig.fake.script_part(1, {FakeAnswer::text(413, "")}); }, "",
         false, 1},
        {"completed", [](FlowRig&) {}, "", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowRig rig;
        zolmi::test::append_file(rig.media, zolmi::test::pattern_bytes(300 * 1024));
        c.script(rig);
        auto control = rig.start();
        ASSERT_TRUE(control);
        // The task is kept instead of joined at once, so that the cancel can land while the finish
        // is waiting for its answer.
        auto finishing = control->finish_upload();
        if (!c.pending.empty()) {
            ASSERT_TRUE(rig.service.wait_for_requests("POST", c.pending, 1));
            control->cancel_upload();
        }
        auto link = finishing.join();
        ASSERT_TRUE(link);
        // The error is read only when the inner result failed, as the completed case holds a link
        // and has no error to search.
        EXPECT_EQ(!*link && link->error().find<UploadCancelled>() != nullptr, c.cancelled);
        if (c.pending.empty()) {
            // The cancel comes after the finish ended, as the recorder's does.
            control->cancel_upload();
            auto aborted = control->abort_upload().join();
            // Just the join is checked, since this covers both the refused and the completed
            // upload; the number of abort requests below tells them apart.
            EXPECT_TRUE(aborted);
        }
        auto aborts = rig.service.requests("POST", zolmi::test::kAbortPath);
        ASSERT_EQ(aborts.size(), c.aborts);
        if (c.aborts > 0) {
            EXPECT_EQ(aborts[0].body, R"({"recordingId":"r1","uploadToken":"upload-token-1"})");
        }
        rig.service.stop();
    }
}

TEST(UploadControl, FinishAfterCancelIsUploadCancelled) {
    FlowRig rig;
    zolmi::test::append_file(rig.media, zolmi::test::pattern_bytes(300 * 1024));
    auto control = rig.start();
    ASSERT_TRUE(control);
    // Every part is accepted before the cancel, so the finish reaches finalize
    // (a part still in flight would end it earlier, as incomplete).
    ASSERT_TRUE(zolmi::test::eventually([&] { return control->progress().parts_uploaded == 1; }));
    control->cancel_upload();
    auto link = control->finish_upload().join();
    ASSERT_TRUE(link);
    ASSERT_FALSE(*link);
    // Callers tell a cancellation from a failure by this type, so it must be present in the chain,
    // with no telemetry sent for it.
    EXPECT_NE(link->error().find<UploadCancelled>(), nullptr);
    EXPECT_EQ(link->error().to_string(), "upload cancelled");
    EXPECT_EQ(rig.logs.starting("finalize cancelled").size(), 1u);
    EXPECT_TRUE(rig.telemetry.events().empty());
}

TEST(UploadControl, CancelKeepsACompletedUpload) {
    FlowRig rig;
    zolmi::test::append_file(rig.media, zolmi::test::pattern_bytes(300 * 1024));
    auto control = rig.start();
    ASSERT_TRUE(control);
    auto link = control->finish_upload().join();
    ASSERT_TRUE(link && *link);
    // A cancel that comes too late must not turn a finished upload into an aborted or failed one,
    // neither in the progress nor in the backlog.
    control->cancel_upload();
    EXPECT_EQ(control->progress().status, UploadStatus::Completed);
    EXPECT_FALSE(control->upload_backlog().failed);
}

TEST(UploadControl, DroppingTheControlCancelsOnTheServiceQuietly) {
    // The inner scope destroys the control without a finish, cancel or abort, while the rig with
    // its service and sinks lives on to observe the result.
    FlowRig rig;
    {
        auto control = rig.start();
        ASSERT_TRUE(control);
    }
    // Waits for the abort request instead of assuming that it was sent by the time the scope
    // ended. Unlike an explicit abort, this one adds no "aborted" event.
    ASSERT_TRUE(rig.service.wait_for_requests("POST", zolmi::test::kAbortPath, 1));
    EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"uploading"}));
}

}  // namespace
}  // namespace zolmi::service
