// The local recording store: ids, the status and transcript documents, the
// atomic writer, and the start and cancellation of the one job.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "local/handover.hpp"
#include "local/local_fixture.hpp"
#include "local/local_store.hpp"
#include "support/checked.hpp"

namespace zolmi::local::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Compares the exact text rather than a parsed object, because parsing would hide the key order.
// Fields left unset still appear, as null, 0 or false.
TEST(StatusDocument, WrittenInDeclarationOrderWithEveryKey) {
    Status s;
    s.updated_at_ms = 5;
    s.id = "x";
    s.stage = "ready";
    s.message = "m";
    s.directory = "/d";
    EXPECT_EQ(core::json::to_text(to_json(s)),
              "{\"updated_at_ms\":5,\"id\":\"x\",\"stage\":\"ready\",\"message\":\"m\",\"directory\":\"/d\","
              "\"arec_path\":null,\"bytes\":0,\"kept\":false,\"expires_at_ms\":null,\"arec_copied\":false}");
}

TEST(StatusDocument, ReadingRules) {
    // Four keys are enough: id, stage, message and directory. The absent updated_at_ms reads as 0,
    // and the unknown key "extra" is passed over, so a document with added keys still loads.
    auto minimal = parse_status(R"({"id":"a","stage":"ready","message":"m","directory":"/d","extra":1})");
    ASSERT_TRUE(minimal) << minimal.error().chain();
    EXPECT_EQ(minimal->updated_at_ms, 0u);
    EXPECT_FALSE(minimal->kept);
    EXPECT_FALSE(minimal->arec_path);
    // Each text differs from an acceptable document in one respect, so a pass shows that this one
    // rule refused it. The string "yes" is not converted to a boolean.
    for (const char* bad : {
             R"({"id":"a","stage":"ready","message":"m"})",                                   // no directory
             R"({"id":"a","id":"b","stage":"ready","message":"m","directory":"/d"})",         // a repeated key
             R"({"id":"a","stage":"ready","message":"m","directory":"/d","kept":"yes"})",     // wrong type
         }) {
        EXPECT_FALSE(parse_status(bad)) << bad;
    }
}

TEST(TranscriptDocument, SegmentsComeOutWithSortedKeys) {
    Transcript t;
    t.through_ms = 10;
    // Built as startMs, endMs, text, then dumped and parsed into a plain Value, which sorts the
    // keys. The order therefore changes inside a segment, while the outer document keeps
    // through_ms, segments, gaps.
    core::json::OrderedValue built = core::json::OrderedValue::object();
    built["startMs"] = 1;
    built["endMs"] = 2;
    built["text"] = "hi";
    t.segments.push_back(core::json::Value::parse(built.dump()));
    t.gaps.push_back("0 ms: gap");
    EXPECT_EQ(core::json::to_text(to_json(t)),
              R"({"through_ms":10,"segments":[{"endMs":2,"startMs":1,"text":"hi"}],"gaps":["0 ms: gap"]})");
    EXPECT_FALSE(parse_transcript(R"({"through_ms":1,"segments":[]})")) << "gaps are required";
    EXPECT_TRUE(parse_transcript(R"({"through_ms":1,"segments":[],"gaps":[],"more":true})"));
}

TEST(AtomicWriter, GoesThroughTheTmpNameAndLeavesNoTemporaryFile) {
    zolmi::test::TempDir dir;
    // The keys go in as b, a and come out as a, b, indented by two spaces and with no newline at
    // the end. The array is spread over lines too.
    ASSERT_TRUE(write_json_atomically(dir / "status.json", core::json::Value{{"b", 1}, {"a", {1, 2}}}));
    EXPECT_EQ(CHECKED_VALUE(core::read_file(dir / "status.json")), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
    EXPECT_FALSE(fs::exists(dir / "status.tmp"));
    // A failed rename (a folder in the way) reports the failure.
    fs::create_directories(dir / "frames.json" / "inside");
    EXPECT_FALSE(write_json_atomically(dir / "frames.json", core::json::Value::array()));
}

class StoreTest : public LocalAppTest {};

TEST_F(StoreTest, IdsMustBeUuidsAndNameTheFolderAsGiven) {
    // One UUID in four spellings: bare digits, upper case, braces and the URN form. The folder
    // takes the spelling unchanged, so two spellings of the same UUID name two different folders.
    for (std::string id : {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        auto folder = local_recording_dir(app(), id);
        ASSERT_TRUE(folder) << id;
        EXPECT_EQ(*folder, root() / id);
    }
    // The id becomes a path component, so it has to be refused before it is joined to the root.
    // The third one ends in a valid UUID, which means the whole string must match, not just a part
    // of it.
    for (std::string id : {"", "..", "../67e55044-10b1-426f-9247-bb680e5fe0c8", "not-a-uuid"}) {
        auto folder = local_recording_dir(app(), id);
        ASSERT_FALSE(folder) << id;
        EXPECT_EQ(folder.error().to_string(), "Invalid local recording id");
    }
}

TEST_F(StoreTest, StatusWriteReportsFilesAndEmitsTheRecord) {
    fs::path folder = make_folder();
    // The call passes neither an id nor a value for arec_path or kept, so the writer has to work
    // these out itself. With no report or keep file in the folder yet, they come out as null and
    // false.
    ASSERT_TRUE(write_local_status(app(), folder, "extracting", "Extracting frames locally", false));
    json saved = json::parse(CHECKED_VALUE(core::read_file(folder / "status.json")));
    EXPECT_EQ(saved["id"], kId);
    EXPECT_TRUE(saved["arec_path"].is_null());
    EXPECT_EQ(saved["kept"], false);
    // These two files appear between the writes, and the second status picks them up: arec_path
    // and kept follow what is in the folder at the time of each write. Both streams are
    // temporaries, closed at the end of their statements, so the content is on disk before the
    // status is written.
    std::ofstream(folder / "recording.arec") << "x";
    std::ofstream(folder / "keep") << "keep";
    ASSERT_TRUE(write_local_status(app(), folder, "ready", "done", true));
    auto events = progress();
    // One event per successful write, so index 1 is the second status. Its arec_copied is the last
    // argument of that call, unlike the values read from the folder.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["arec_path"], (folder / "recording.arec").string());
    EXPECT_EQ(events[1]["kept"], true);
    EXPECT_EQ(events[1]["arec_copied"], true);
    EXPECT_EQ(events[1]["directory"], folder.string());
    EXPECT_FALSE(fs::exists(folder / "status.tmp"));
}

TEST_F(StoreTest, OneJobAtATimeAndAStaleMarkerIsRemoved) {
    fs::path first = make_folder();
    std::ofstream(first / "cancelled") << "cancelled";
    // The marker is already gone and the slot already taken when this returns. Neither is left for
    // the job to do later, so a second start straight afterwards meets a busy store.
    ASSERT_TRUE(start_local_processing(app(), first));
    EXPECT_FALSE(fs::exists(first / "cancelled"));
    EXPECT_TRUE(state().busy.load());

    fs::path second = make_folder("11111111-2222-3333-4444-555555555555");
    auto refused = start_local_processing(app(), second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Wait for the current local recording to finish processing");
    // An accepted start writes a first status. Its absence here shows that the refusal comes
    // before the second folder is touched.
    EXPECT_FALSE(fs::exists(second / "status.json"));

    // Cancelling does not by itself mean that the job has ended, so the job slot is examined only
    // after wait_idle() succeeds.
    cancel_local_processing(app());
    ASSERT_TRUE(wait_idle());
    EXPECT_FALSE(state().job.has_value());
    // No job: cancelling writes no marker anywhere.
    fs::remove(first / "cancelled");
    // Any marker from the first cancellation was removed just above, so one found now could only
    // come from this call.
    cancel_local_processing(app());
    EXPECT_FALSE(fs::exists(first / "cancelled"));
    EXPECT_FALSE(fs::exists(second / "cancelled"));
}

// A recording start refused after its job was accepted: the job ends and
// nothing of the recording stays, unless its folder holds something the store
// did not write there.
TEST_F(StoreTest, ARefusedStartsFolderGoesOnceItsJobHasEnded) {
    fs::path folder = make_folder();
    ASSERT_TRUE(start_local_processing(app(), folder));
    // True means the folder is gone by the time the call returns, before the test waits for the
    // store to become idle.
    EXPECT_TRUE(discard_unrecorded_local_recording(app(), folder, std::chrono::seconds(60)));
    EXPECT_FALSE(fs::exists(folder));
    ASSERT_TRUE(wait_idle());

    fs::path kept = make_folder("11111111-2222-3333-4444-555555555555");
    ASSERT_TRUE(start_local_processing(app(), kept));
    // A single foreign file keeps the whole folder: the discard returns false and leaves even
    // status.json, which the store wrote itself. There is no partial clean-up.
    std::ofstream(kept / "recording.mp4") << "media";
    EXPECT_FALSE(discard_unrecorded_local_recording(app(), kept, std::chrono::seconds(60)));
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(fs::exists(kept / "recording.mp4"));
    EXPECT_TRUE(fs::exists(kept / "status.json"));
}

TEST_F(StoreTest, AStartWhoseFirstStatusCannotBeWrittenFreesTheSlot) {
    // The folder is never created, so writing status.json into it fails. Both busy and job must be
    // given back on this path, or later starts would be refused as if a job were still running.
    auto refused = start_local_processing(app(), root() / "missing-folder");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(state().busy.load());
    EXPECT_FALSE(state().job.has_value());
}

TEST_F(StoreTest, HandOverWritesCaptureReportThenMetadata) {
    fs::path folder = make_folder();
    make_recording(folder / "recording.mp4", {.seconds = 1.0});
    const auto recorded_bytes = fs::file_size(folder / "recording.mp4");
    // The third value is the byte count, and 0 is refused although a real recording lies on disk.
    // The decision rests on the count handed in, not on the size of the file.
    auto none = finish_local_capture(folder, {kId, (folder / "recording.mp4").string(), 0, 1000});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "Local capture produced no usable video. Saved files remain on this PC.");
    // As the text says: the file is left as it was.
    ASSERT_TRUE(fs::is_regular_file(folder / "recording.mp4"));
    EXPECT_EQ(fs::file_size(folder / "recording.mp4"), recorded_bytes);
    EXPECT_FALSE(fs::exists(folder / "capture.json"));

    ASSERT_TRUE(finish_local_capture(folder, {kId, (folder / "recording.mp4").string(), 1234, 1000}));
    json capture = json::parse(CHECKED_VALUE(core::read_file(folder / "capture.json")));
    EXPECT_EQ(capture["mode"], "local");
    EXPECT_EQ(capture["mediaType"], "video/mp4");
    EXPECT_EQ(capture["bytes"], 1234);
    // The metadata is the same text as the capture report, byte for byte, not merely an equal JSON
    // value.
    EXPECT_EQ(CHECKED_VALUE(core::read_file(folder / "metadata.json")), CHECKED_VALUE(core::read_file(folder / "capture.json")));
    const std::string report = CHECKED_VALUE(core::read_file(folder / "recording.arec"));
    EXPECT_NE(report.find("- Status: Preparing: video saved;"), std::string::npos);
}

TEST_F(StoreTest, RetryInputsAreCheckedAndMetadataRestored) {
    fs::path folder = make_folder();
    // The folder starts empty and gains one thing at a time, so each expected message shows which
    // check comes next: the video's presence, then its size, then the capture checkpoint.
    auto missing = check_retry_inputs(folder);
    ASSERT_FALSE(missing);
    // chain() includes the system cause after the context, while to_string() in the later checks
    // gives just the outer message.
    EXPECT_EQ(missing.error().chain(),
              "Saved recording.mp4 is missing; open the recording folder: No such file or directory (os error 2)");
    std::ofstream(folder / "recording.mp4").close();
    EXPECT_EQ(check_retry_inputs(folder).error().to_string(), "Saved recording.mp4 is empty or not a regular file");
    // The video now has content, but neither capture.json nor metadata.json exists, which is taken
    // as a capture that never completed.
    std::ofstream(folder / "recording.mp4") << "video";
    EXPECT_EQ(check_retry_inputs(folder).error().to_string(),
              "Recording did not finish cleanly. Open its folder to recover the raw video.");
    struct Case {
        const char* capture;
        const char* failure;  // null: accepted
    };
    // Broken JSON is "unreadable", while valid JSON with an unusable byte count is "incomplete".
    // 1024.0 is refused for being a floating-point number despite its whole value, and 0 for being
    // empty. A duration of 0 is no obstacle, as the accepted case shows.
    for (const Case& c : std::vector<Case>{
             {"{", "Capture checkpoint is unreadable; open the recording folder"},
             {R"({"bytes":1024.0,"duration_ms":0,"recording_id":"r"})", "Capture checkpoint is incomplete; open the recording folder"},
             {R"({"bytes":0,"duration_ms":0,"recording_id":"r"})", "Capture checkpoint is incomplete; open the recording folder"},
             {R"({"bytes":5,"duration_ms":0,"recording_id":"r"})", nullptr},
         }) {
        // Metadata left over from an accepted case would keep the next capture.json from being
        // read, so each case starts without it.
        fs::remove(folder / "metadata.json");
        std::ofstream(folder / "capture.json") << c.capture;
        auto checked = check_retry_inputs(folder);
        if (c.failure) {
            ASSERT_FALSE(checked) << c.capture;
            EXPECT_EQ(checked.error().to_string(), c.failure);
        } else {
            ASSERT_TRUE(checked) << checked.error().chain();
            EXPECT_EQ(json::parse(CHECKED_VALUE(core::read_file(folder / "metadata.json")))["bytes"], 5);
        }
    }
    // With "metadata.json" present, "capture.json" is not read at all.
    std::ofstream(folder / "capture.json") << "{";
    EXPECT_TRUE(check_retry_inputs(folder));
}

TEST_F(StoreTest, DiagnosticInventoriesTheFolderWithoutTheMessage) {
    fs::path folder = make_folder();
    fs::create_directories(folder / "frames");
    for (int i = 0; i < 3; ++i) std::ofstream(folder / "frames" / (std::to_string(i) + ".jpg")) << "j";
    // This document has just a stage and would fail parse_status(), which also requires id,
    // message and directory. The diagnostic still has to find the last stage in it.
    std::ofstream(folder / "status.json") << R"({"stage":"extracting"})";
    core::Error failure = core::io_error(ENOENT);
    failure.context("read thing").context("secret message");
    ASSERT_TRUE(write_processing_diagnostic(folder, "processing_failed", failure));
    const std::string text = CHECKED_VALUE(core::read_file(folder / "processing-diagnostic.json"));
    // Searches the raw text, so the context message may not turn up under any key.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    json d = json::parse(text);
    EXPECT_EQ(d["ioErrorKind"], "NotFound");
    EXPECT_EQ(d["lastStage"], "extracting");
    EXPECT_EQ(d["artifacts"]["frames"], (json{{"bytes", nullptr}, {"entries", 3}, {"present", true}}));
    // An artifact that is absent is still listed, with present false and null counts. A folder
    // such as "frames" has an entry count but null bytes.
    EXPECT_EQ(d["artifacts"]["cancelled"], (json{{"bytes", nullptr}, {"entries", nullptr}, {"present", false}}));
    EXPECT_EQ(d["schemaVersion"], 1);
    EXPECT_EQ(d["platform"], "windows");
    // An error that did not come from the system has no I/O kind, so the field is null rather than
    // left out. This second write also replaces the first diagnostic.
    ASSERT_TRUE(write_processing_diagnostic(folder, "processing_failed", core::Error("parse error")));
    EXPECT_TRUE(json::parse(CHECKED_VALUE(core::read_file(folder / "processing-diagnostic.json")))["ioErrorKind"].is_null());
}

}  // namespace
}  // namespace zolmi::local::test
