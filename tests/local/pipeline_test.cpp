// A whole local processing job on a real MP4 and a scripted cursor track,
// against the fake service, and the ways a job ends early.

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "local/arec.hpp"
#include "local/frames_stage.hpp"
#include "local/handover.hpp"
#include "local/listing.hpp"
#include "local/local_commands.hpp"
#include "local/local_store.hpp"
#include "local/pipeline.hpp"
#include "local/local_fixture.hpp"
#include "support/address_space.hpp"
#include "support/locked_folder.hpp"
#include "support/outside_playlist.hpp"
#include "support/temp_dir.hpp"
#include "local/viewer.hpp"

namespace zolmi::local::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zolmi::test::FakeAnswer;

using ::zolmi::test::read_text;

// Throws when the text does not parse, which fails the calling test at that point.
json read_json(const fs::path& path) { return json::parse(read_text(path)); }

// Every JSON document of the folder reads whole and no temporary file is left.
void expect_no_half_written_files(const fs::path& folder) {
    // The iterator does not descend, so files inside "frames" and "audio" are not looked at.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const fs::path& path = entry.path();
        EXPECT_NE(path.extension(), ".tmp") << path;
        if (path.extension() == ".json") {
            json parsed;
            EXPECT_NO_THROW(parsed = json::parse(read_text(path))) << path;
        }
    }
}

// Supplies a prepared recording folder and views of the emitted progress. A typical test prepares
// the folder, starts the clock and the job, hands over the capture, waits until the job is idle
// and then reads the files left in the folder.
class PipelineTest : public LocalAppTest {
protected:
    // Writes the video and, unless told otherwise, the cursor sidecar. The output stream is a
    // temporary that closes at the end of its statement, so the sidecar is complete on disk before
    // a job can start.
    fs::path prepare(const MediaSpec& spec = {}, bool sidecar = true) {
        fs::path folder = make_folder();
        make_recording(folder / "recording.mp4", spec);
        if (sidecar) {
            std::ofstream(folder / "recording.cursor.json") << scripted_sidecar().dump(2);
        }
        return folder;
    }
    // Reads the size of the video from disk, so the recording must exist before this is called.
    RecordingMetadata metadata(const fs::path& folder, std::uint64_t duration_ms = 6000) {
        return {kId, (folder / "recording.mp4").string(), fs::file_size(folder / "recording.mp4"), duration_ms};
    }
    // A job handed its capture and held in the transcription's polling.
    fs::path job_polling_its_transcription() {
        const fs::path folder = prepare();
        // The default answer stays "active", so polling goes on until something else ends the job.
        // Waiting for two status requests shows that the job is inside the polling loop and not
        // just entering it. The function returns a value, so ASSERT macros cannot be used here;
        // callers check HasFailure() instead.
        fake_.job_status_default(FakeAnswer::json(200, {{"state", "active"}}));
        start_auto_clock();
        EXPECT_TRUE(start_local_processing(app(), folder));
        EXPECT_TRUE(finish_local_capture(folder, metadata(folder)));
        EXPECT_TRUE(service_.wait_for_requests("GET", zolmi::test::kJobStatusRoute, 2));
        return folder;
    }
    // The last "local-recording-progress" payload, keys in their wire order.
    core::json::OrderedValue last_progress() const {
        // Stays null when no progress event was emitted. The cast is there because app() is not
        // const.
        core::json::OrderedValue last;
        for (const auto& event : const_cast<PipelineTest*>(this)->app().emitted_events()) {
            if (event.name == "local-recording-progress") last = event.payload;
        }
        return last;
    }
    // Reduces the progress to stage and message, so a test can compare the order of a whole job at
    // once.
    std::vector<std::pair<std::string, std::string>> stages() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const json& p : progress()) out.emplace_back(p["stage"], p["message"]);
        return out;
    }
};

TEST_F(PipelineTest, WholeJobMakesTranscriptMomentsFramesAndReport) {
    const fs::path folder = prepare();
    // Four unfinished states come before the result, so the job has to poll five times. Times
    // arrive in seconds and are saved in milliseconds (0.2 becomes 200), and the spaces around the
    // second text must be trimmed.
    fake_.script_job({"queued", "active", "waiting", "delayed"},
                     zolmi::test::FakeLocal::result({{0.2, 1.1, "open the settings"}, {1.5, 2.6, "  and save it  "}}));
    // The plan names one click. The other two moments expected below come from the gestures in the
    // sidecar.
    fake_.plan({{"schemaVersion", 2},
                {"moments", json::array({{{"timestamp_ms", 1800}, {"reason", "Clicks [Save]"}, {"source", "click"},
                                          {"x", 0.625}, {"y", 0.5}}})}});
    start_auto_clock();
    // The job starts before the capture is handed over, as in a live recording, and waits for
    // finish_local_capture before it touches the audio.
    ASSERT_TRUE(start_local_processing(app(), folder));
    ASSERT_TRUE(finish_local_capture(folder, metadata(folder)));
    ASSERT_TRUE(wait_idle());

    using Stage = std::pair<std::string, std::string>;
    // The full list is compared, so an added, missing or reordered stage fails the test as much as
    // a changed text does.
    EXPECT_EQ(stages(), (std::vector<Stage>{
                            {"recording", "Starting local recording"},
                            {"transcribing", "Waiting for the recording to finish, then transcribing through Zolmi"},
                            {"transcribing", "Preparing audio for transcription"},
                            {"transcribing", "Transcribing through Zolmi; the audio copy is deleted afterwards"},
                            {"selecting", "Selecting moments from text and interactions only"},
                            {"extracting", "Extracting frames locally"},
                            {"ready", "Local AREC is ready; its path is on the clipboard"},
                        }));
    // The path must agree in three places: the status file, the clipboard and the report's real
    // location.
    const json status = read_json(folder / "status.json");
    EXPECT_EQ(status["arec_copied"], true);
    EXPECT_EQ(status["arec_path"], (folder / "recording.arec").string());
    EXPECT_EQ(desktop().clipboard().read_text().value_or(""), (folder / "recording.arec").string());

    // The job left background mode on its own thread once the capture was in.
    auto journal = desktop().thread_modes().journal();
    // At least two entries must exist before they are indexed. The first must come from the job's
    // own thread, since thread priority applies to the calling thread.
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(journal[0].thread_name, "zolmi-local");
    EXPECT_EQ(journal[0].request, platform::desktop::ThreadPriorityRequest::background_begin);
    EXPECT_EQ(journal[1].request, platform::desktop::ThreadPriorityRequest::background_end);

    // The service saw the audio copy and the bounded request, byte for byte.
    auto tickets = service_.requests("POST", zolmi::test::kTicketRoute);
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0].header("Authorization"), "Bearer token-local-1");
    auto puts = service_.requests("PUT", zolmi::test::kStorageRoute);
    ASSERT_EQ(puts.size(), 1u);
    // The bearer token goes to the service with the ticket request and must not be sent along to
    // the storage upload.
    EXPECT_FALSE(puts[0].header("Authorization"));
    EXPECT_EQ(puts[0].header("Content-Type"), "audio/mp4");
    const json ticket = tickets[0].json();
    EXPECT_TRUE(tickets[0].body.starts_with("{\"contentType\":\"audio/mp4\",\"durationSeconds\":")) << tickets[0].body;
    // The size promised in the ticket request must equal the number of bytes uploaded afterwards.
    EXPECT_EQ(ticket["sizeBytes"], puts[0].body.size());
    EXPECT_NEAR(ticket["durationSeconds"].get<double>(), 6.0, 0.1);
    {
        // Saves the uploaded bytes as a file and probes them, which shows that the body is a
        // complete, readable audio file: AAC, one channel, 16000 Hz.
        const fs::path copy = dir_ / "uploaded.m4a";
        std::ofstream(copy, std::ios::binary) << puts[0].body;
        json probed = probe(copy);
        ASSERT_FALSE(probed.is_null());
        EXPECT_EQ(probed["streams"][0]["codec_name"], "aac");
        EXPECT_EQ(probed["streams"][0]["sample_rate"], "16000");
        EXPECT_EQ(probed["streams"][0]["channels"], 1);
    }
    // One request for each of the four unfinished states and one for the finished answer.
    EXPECT_EQ(service_.requests("GET", zolmi::test::kJobStatusRoute).size(), 5u);
    // The duration is taken from the ticket's own JSON, so both requests must carry the same
    // number in the same text form.
    EXPECT_EQ(service_.requests("POST", zolmi::test::kJobRoute)[0].body,
              "{\"b2Key\":\"audio-1\",\"durationSeconds\":" + ticket["durationSeconds"].dump() + "}");
    const json transcript = read_json(folder / "transcript.json");
    // The exact duration depends on the encoded video, so the value is checked against 6000 ms
    // with a tolerance of 100 and then reused in the exact comparisons below.
    const std::uint64_t through = transcript["through_ms"];
    EXPECT_NEAR(static_cast<double>(through), 6000.0, 100.0) << "the video's own duration";
    const std::string request = service_.requests("POST", zolmi::test::kMomentsRoute).at(0).body;
    EXPECT_EQ(request.substr(0, 12), "{\"capture\":{");
    // Segment keys are sorted in the request, with endMs before startMs, while the transcript
    // around them keeps its own order of through_ms, segments and gaps.
    EXPECT_NE(request.find("\"transcript\":{\"through_ms\":" + std::to_string(through) + ",\"segments\":[{\"endMs\":1100,\"startMs\":200,\"text\":"
                           "\"open the settings\"},{\"endMs\":2600,\"startMs\":1500,\"text\":\"and save it\"}],\"gaps\":[]}"),
              std::string::npos)
        << request;
    // The audio copy exists for the upload alone and must be gone once the job is done.
    EXPECT_FALSE(fs::exists(folder / "audio" / "recording.m4a"));

    // Transcript, moments (plan + Dezer hold + pen drawing), frames.
    EXPECT_EQ(read_text(folder / "transcript.json"),
              "{\n  \"through_ms\": " + std::to_string(through) + ",\n  \"segments\": [\n    {\n      \"endMs\": 1100,\n      \"startMs\": 200,\n"
              "      \"text\": \"open the settings\"\n    },\n    {\n      \"endMs\": 2600,\n      \"startMs\": 1500,\n"
              "      \"text\": \"and save it\"\n    }\n  ],\n  \"gaps\": []\n}");
    const json moments = read_json(folder / "moments.json");
    ASSERT_EQ(moments.size(), 3u);
    // The first and last moments come from gestures, the middle one from the plan, and the file is
    // sorted by time. For the drawing the frame time of 4800 is the end of the gesture, so the
    // finished drawing is in the picture.
    EXPECT_EQ(moments[0]["timestamp_ms"], 620);
    EXPECT_EQ(moments[0]["frame_at_ms"], 1480);
    EXPECT_EQ(moments[0]["source"], "flare");
    EXPECT_EQ(moments[1]["timestamp_ms"], 1800);
    EXPECT_EQ(moments[2]["timestamp_ms"], 4500);
    EXPECT_EQ(moments[2]["frame_at_ms"], 4800);
    EXPECT_EQ(moments[2]["source"], "draw");

    const json frames = read_json(folder / "frames.json");
    ASSERT_EQ(frames.size(), 3u);
    // Probes the JPEG behind each index entry, so an entry that points to a missing or unreadable
    // file fails here.
    for (const json& frame : frames) {
        const fs::path jpeg = folder / frame["frame"].get<std::string>();
        json probed = probe(jpeg);
        ASSERT_FALSE(probed.is_null()) << jpeg;
        EXPECT_EQ(probed["streams"][0]["codec_name"], "mjpeg");
        EXPECT_EQ(probed["streams"][0]["width"], 320);
        // The frame lies at the requested time, within one frame (10 fps).
        EXPECT_GE(frame["frameTimeMs"].get<double>() + 1, frame["frameAtMs"].get<double>());
        // With the check before it, a frame requested at 1480 may lie from 1479 to 1580: 1 ms
        // early for rounding, or one frame of 100 ms late.
        EXPECT_LE(frame["frameTimeMs"].get<double>(), frame["frameAtMs"].get<double>() + 100);
    }
    // The file is named after the moment's timestamp, padded to twelve digits. The pointer
    // position from the plan must reach the frame index unchanged.
    EXPECT_EQ(frames[1]["frame"], "frames/000000001800.jpg");
    EXPECT_EQ(frames[1]["x"], 0.625);
    // Every moment got its frame, so no file of frame gaps may be left.
    EXPECT_FALSE(fs::exists(folder / "frame-gaps.json"));

    // The report, compared whole with the expected text.
    std::string expected = read_text(test_data("whole_job.arec"));
    // An empty expected text would make the comparison below meaningless, so it is ruled out
    // first.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(read_text(folder / "recording.arec"), expected);
    expect_no_half_written_files(folder);
}

TEST_F(PipelineTest, RecordingWithoutSoundSkipsTheServiceAndNotesTheGap) {
    // With neither sound nor a sidecar, transcription and gesture detection have nothing to work
    // on, yet the job must still end as "ready".
    const fs::path folder = prepare({.audio = false}, /*sidecar=*/false);
    start_auto_clock();
    ASSERT_TRUE(start_local_processing(app(), folder));
    ASSERT_TRUE(finish_local_capture(folder, metadata(folder)));
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(service_.requests("POST", zolmi::test::kTicketRoute).empty());
    const json transcript = read_json(folder / "transcript.json");
    EXPECT_EQ(transcript["gaps"], json::array({"0 ms: No audio track captured."}));
    // The transcript covers the video's duration even though nothing was transcribed, so the
    // missing sound is recorded as a gap and not as an unprocessed stretch.
    EXPECT_NEAR(transcript["through_ms"].get<double>(), 6000.0, 100.0);
    // An empty plan and no gestures: the overview samples take the frames.
    const json moments = read_json(folder / "moments.json");
    // The samples for 6000 ms are 0, 3000 and 5750, the last one 250 ms before the end.
    ASSERT_EQ(moments.size(), 3u);
    EXPECT_EQ(moments[2]["timestamp_ms"], 5750);
    EXPECT_EQ(read_json(folder / "status.json")["stage"], "ready");
    const std::string report = read_text(folder / "recording.arec");
    EXPECT_NE(report.find("- 0 ms: No audio track captured.\n"), std::string::npos);
    EXPECT_NE(report.find("Interaction evidence was not captured.\n"), std::string::npos);
}

TEST_F(PipelineTest, SignedOutWithoutSoundEndsWithTheSelectionText) {
    // Without sound the job needs no transcription and so no sign-in for it. That lets it pass the
    // audio stage and reach moment selection, where being signed out makes it fail.
    const fs::path folder = prepare({.audio = false});
    sign_out();
    start_auto_clock();
    ASSERT_TRUE(start_local_processing(app(), folder));
    ASSERT_TRUE(finish_local_capture(folder, metadata(folder)));
    ASSERT_TRUE(wait_idle());
    // Signed out: neither service call happened.
    EXPECT_TRUE(service_.requests().empty());
    const json status = read_json(folder / "status.json");
    EXPECT_EQ(status["stage"], "failed");
    // The message joins the cause with what was kept. It promises saved frames, so the frames
    // stage must have run although the selection failed.
    EXPECT_EQ(status["message"],
              "Sign in to Zolmi and retry. Your recording remains on this PC. The transcript and highlight frames are "
              "saved; Retry adds spoken references and clicks.");
    // The diagnostic tells a failed selection, after which transcript and frames exist, from
    // "processing_failed", which the other failures in these tests use.
    EXPECT_EQ(read_json(folder / "processing-diagnostic.json")["failure"], "moment_selection_failed");
}

TEST_F(PipelineTest, SelectionFailureKeepsFramesAndReportsPartial) {
    const fs::path folder = prepare();
    // Transcription works normally here; the moment request alone is answered with HTTP 500.
    fake_.enqueue_moments(FakeAnswer::json(500, {{"error", "boom"}}));
    start_auto_clock();
    ASSERT_TRUE(start_local_processing(app(), folder));
    ASSERT_TRUE(finish_local_capture(folder, metadata(folder)));
    ASSERT_TRUE(wait_idle());
    const json status = read_json(folder / "status.json");
    EXPECT_EQ(status["stage"], "failed");
    // Stage "failed" does not mean that nothing was produced: the message carries the HTTP status
    // and says what is already saved.
    EXPECT_EQ(status["message"],
              "Zolmi moment selection returned HTTP 500. Your files remain local. The transcript and highlight frames "
              "are saved; Retry adds spoken references and clicks.");
    EXPECT_EQ(read_json(folder / "processing-diagnostic.json")["failure"], "moment_selection_failed");
    // Gestures (620, 4500) plus overview samples (0, 3000, 5750).
    std::vector<std::uint64_t> times;
    // Without a plan the job falls back to the two gestures and adds the overview samples, all
    // merged in time order. When a plan arrives, as in the whole job above, no samples are added
    // to it.
    for (const json& m : read_json(folder / "moments.json")) times.push_back(m["timestamp_ms"]);
    EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 620, 3000, 4500, 5750}));
    EXPECT_EQ(read_json(folder / "frames.json").size(), 5u);
    const std::string report = read_text(folder / "recording.arec");
    EXPECT_NE(report.find("- Status: Partial: Zolmi moment selection unavailable."), std::string::npos);
    EXPECT_NE(report.find("- Zolmi moment selection was unavailable, so spoken references"), std::string::npos);
}

TEST_F(PipelineTest, TranscriptionRejectedTokenClearsTheSession) {
    const fs::path folder = prepare();
    // The first service call of the job is refused, so it fails before any audio is uploaded.
    service_.enqueue("POST", zolmi::test::kTicketRoute, FakeAnswer::json(401, {{"error", "unauthorized"}}));
    start_auto_clock();
    ASSERT_TRUE(start_local_processing(app(), folder));
    ASSERT_TRUE(finish_local_capture(folder, metadata(folder)));
    ASSERT_TRUE(wait_idle());
    {
        // The session is shared with other threads and is read under its mutex. A 401 must clear
        // it, so the app asks for a new sign-in instead of using the refused token again.
        std::lock_guard lock(auth_->session_mutex);
        EXPECT_FALSE(auth_->session.has_value());
    }
    const json status = read_json(folder / "status.json");
    EXPECT_EQ(status["stage"], "failed");
    EXPECT_EQ(status["message"], "Sign in to Zolmi again and retry. Your recording remains on this PC. Open the "
                                 "recording folder for processing-diagnostic.json.");
    // The audio stage failed, so the failure is the general one, and a partial report is still
    // written. The prepared audio copy must be removed on this path too.
    EXPECT_EQ(read_json(folder / "processing-diagnostic.json")["failure"], "processing_failed");
    EXPECT_NE(read_text(folder / "recording.arec").find("- Status: Partial: processing failed."), std::string::npos);
    EXPECT_FALSE(fs::exists(folder / "audio" / "recording.m4a"));
}

TEST_F(PipelineTest, CancelWhileWaitingForTheCapture) {
    const fs::path folder = prepare();
    ASSERT_TRUE(start_local_processing(app(), folder));
    // The second progress event is the one sent on waiting for the capture. Cancelling earlier
    // could catch the job in its first stage, and the diagnostic's last stage would then not be
    // "transcribing".
    ASSERT_TRUE(fw::test::eventually([&] { return progress().size() >= 2; }));
    cancel_local_processing(app());
    ASSERT_TRUE(wait_idle());
    const json status = read_json(folder / "status.json");
    EXPECT_EQ(status["stage"], "failed");
    // Cancelled before the capture is in, the message adds that saved files remain; the two
    // cancellations after it leave that sentence out.
    EXPECT_EQ(status["message"], "Local processing cancelled. Saved files remain on this PC. Open the recording "
                                 "folder for processing-diagnostic.json.");
    // No report is written, because the capture was never handed over. Cancelling after that point
    // does leave a partial report, as the next test shows.
    EXPECT_FALSE(fs::exists(folder / "recording.arec"));
    // The marker records the cancellation on disk, where the frames stage also looks for it, so it
    // takes effect without the flag in memory.
    EXPECT_EQ(read_text(folder / "cancelled"), "cancelled");
    const json diagnostic = read_json(folder / "processing-diagnostic.json");
    EXPECT_EQ(diagnostic["lastStage"], "transcribing");
    EXPECT_EQ(diagnostic["artifacts"]["cancelled"]["present"], true);
    expect_no_half_written_files(folder);
}

TEST_F(PipelineTest, CancelDuringTranscriptionPolling) {
    const fs::path folder = job_polling_its_transcription();
    // The helper reports its problems with EXPECT, which does not stop the caller, so the test
    // stops here if the job never reached polling.
    ASSERT_FALSE(HasFailure());
    cancel_local_processing(app());
    ASSERT_TRUE(wait_idle());
    const json status = read_json(folder / "status.json");
    EXPECT_EQ(status["message"], "Local processing cancelled. Open the recording folder for processing-diagnostic.json.");
    // The transcription had not finished, so no transcript may appear, and the audio copy has to
    // be deleted on this early exit as well.
    EXPECT_FALSE(fs::exists(folder / "transcript.json"));
    EXPECT_FALSE(fs::exists(folder / "audio" / "recording.m4a"));
    EXPECT_NE(read_text(folder / "recording.arec").find("- Status: Partial: processing failed."), std::string::npos);
    expect_no_half_written_files(folder);
}

// A job stopped because its recording failed ends with that failure, not as
// cancelled, whichever stage it was in.
TEST_F(PipelineTest, AJobEndedByItsRecordingsFailureSaysThatFailure) {
    const fs::path folder = job_polling_its_transcription();
    ASSERT_FALSE(HasFailure());
    // Stops the job in the same place as a cancel but passes an error along. That error's text
    // must replace the cancellation text in the status.
    end_local_processing(app(), core::Error("Your disk is full, so Zolmi stopped the recording."));
    ASSERT_TRUE(wait_idle());
    const json status = read_json(folder / "status.json");
    EXPECT_EQ(status["stage"], "failed");
    EXPECT_EQ(status["message"],
              "Your disk is full, so Zolmi stopped the recording. Open the recording folder for processing-diagnostic.json.");
    EXPECT_EQ(read_json(folder / "processing-diagnostic.json")["failure"], "processing_failed");
    expect_no_half_written_files(folder);
}

TEST_F(PipelineTest, CancelDuringMomentSelection) {
    const fs::path folder = prepare();
    // The answer is held back for 30 seconds, so the job is inside the request when the cancel
    // comes.
    fake_.enqueue_moments(FakeAnswer::json(200, {{"moments", json::array()}}).after(std::chrono::seconds(30)));
    start_auto_clock();
    ASSERT_TRUE(start_local_processing(app(), folder));
    ASSERT_TRUE(finish_local_capture(folder, metadata(folder)));
    // Waits until the service has the request; a cancel before that would test an earlier stage.
    ASSERT_TRUE(service_.wait_for_requests("POST", zolmi::test::kMomentsRoute, 1));
    const auto asked = std::chrono::steady_clock::now();
    cancel_local_processing(app());
    ASSERT_TRUE(wait_idle());
    // Measured on the real clock: ending in under 20 seconds is possible only if the job did not
    // wait for the answer that takes 30.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20)) << "the request was abandoned";
    EXPECT_EQ(read_json(folder / "status.json")["message"],
              "Local processing cancelled. Open the recording folder for processing-diagnostic.json.");
    // The transcript was saved before the selection began and stays, while no moments are written
    // for an abandoned request.
    EXPECT_TRUE(fs::exists(folder / "transcript.json"));
    EXPECT_FALSE(fs::exists(folder / "moments.json"));
    expect_no_half_written_files(folder);
}

TEST_F(PipelineTest, FramesStageStopsForTheFlagOrTheMarker) {
    const fs::path folder = prepare({.seconds = 2.0});
    // The stage is called directly here, without a job around it, so the test creates the output
    // folder itself.
    fs::create_directories(folder / "frames");
    const std::vector<Moment> moments = {{500, "r", {}, {}, {}, {}}, {1500, "s", {}, {}, {}, {}}};
    // The flag is tested first, with no marker on disk, and then the marker with the flag cleared.
    // Either one alone must stop the stage with the same error.
    std::atomic<bool> flag{true};
    auto flagged = extract_moment_frames(app(), folder, json::object(), {}, nullptr, moments, flag, true);
    ASSERT_FALSE(flagged);
    EXPECT_EQ(flagged.error().to_string(), "Local processing cancelled");
    flag = false;
    std::ofstream(folder / "cancelled") << "cancelled";
    auto marked = extract_moment_frames(app(), folder, json::object(), {}, nullptr, moments, flag, true);
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error().to_string(), "Local processing cancelled");
    // A stopped stage leaves no index, no report and no single frame, so nothing on disk suggests
    // a finished run.
    EXPECT_FALSE(fs::exists(folder / "frames.json"));
    EXPECT_FALSE(fs::exists(folder / "recording.arec"));
    EXPECT_TRUE(fs::is_empty(folder / "frames"));
    // Without the marker: both frames, the index, and a complete report.
    fs::remove(folder / "cancelled");
    // A gap list left by an earlier run must disappear once all frames were extracted; otherwise
    // it would describe gaps that no longer exist.
    std::ofstream(folder / "frame-gaps.json") << "[\"old\"]";
    ASSERT_TRUE(extract_moment_frames(app(), folder, json::object(), {}, nullptr, moments, flag, true));
    EXPECT_EQ(read_json(folder / "frames.json").size(), 2u);
    EXPECT_FALSE(fs::exists(folder / "frame-gaps.json"));
    EXPECT_NE(read_text(folder / "recording.arec").find("- Status: Complete\n"), std::string::npos);
}

TEST_F(PipelineTest, RetryOfATranscribedRecordingSkipsTheAudio) {
    const fs::path folder = prepare();
    start_auto_clock();
    ASSERT_TRUE(start_local_processing(app(), folder));
    ASSERT_TRUE(finish_local_capture(folder, metadata(folder)));
    ASSERT_TRUE(wait_idle());
    // Forgets the requests of the first run, so the final check sees those of the retry alone.
    service_.clear_requests();
    // Progress events pile up across both runs. The count taken here marks where the second run's
    // events begin.
    const std::size_t before = progress().size();
    // No capture is handed over this time: the first run already recorded it, so the job goes on
    // without waiting.
    ASSERT_TRUE(start_local_processing(app(), folder));
    ASSERT_TRUE(wait_idle());
    auto all = progress();
    std::vector<std::string> messages;
    for (std::size_t i = before; i < all.size(); ++i) messages.push_back(all[i]["message"]);
    ASSERT_GE(messages.size(), 3u);
    // After the waiting message the next one is the selection, with both audio messages skipped,
    // because the transcript of the first run is reused.
    EXPECT_EQ(messages[1], "Waiting for the recording to finish, then transcribing through Zolmi");
    EXPECT_EQ(messages[2], "Selecting moments from text and interactions only");
    EXPECT_TRUE(service_.requests("POST", zolmi::test::kTicketRoute).empty());
}

// A processed recording whose results were removed and whose video was
// replaced by a playlist naming a file outside the store: the retry reads
// nothing outside, uploads nothing and writes no frame.
TEST_F(PipelineTest, ARetryOfAPlaylistSavedAsTheVideoReadsAndUploadsNothingOutside) {
    const fs::path folder = prepare();
    start_auto_clock();
    ASSERT_TRUE(start_local_processing(app(), folder));
    ASSERT_TRUE(finish_local_capture(folder, metadata(folder)));
    ASSERT_TRUE(wait_idle());
    // With these results gone the retry cannot reuse anything and has to open the video again,
    // both for its audio and for its frames.
    for (const char* result : {"transcript.json", "moments.json", "frames.json", "frames", "audio"}) {
        fs::remove_all(folder / result);
    }
    fs::remove(folder / "recording.mp4");
    // Puts the playlist at the video's path and has it name a file in a folder beside the store.
    // The object can then tell whether that file was opened.
    zolmi::test::OutsidePlaylist playlist(folder / "recording.mp4", dir_ / "elsewhere");
    ASSERT_TRUE(playlist.ok()) << playlist.failure();
    service_.clear_requests();

    ASSERT_TRUE(retry_local_recording(app(), true, kId));
    ASSERT_TRUE(wait_idle());
    EXPECT_FALSE(playlist.outside_opened());
    EXPECT_TRUE(service_.requests("POST", zolmi::test::kTicketRoute).empty());
    EXPECT_TRUE(service_.requests("PUT", zolmi::test::kStorageRoute).empty());
    // The job may stop before or after it creates the frames folder, so a missing folder and an
    // empty one are both accepted.
    EXPECT_TRUE(!fs::exists(folder / "frames") || fs::is_empty(folder / "frames"));
    EXPECT_FALSE(fs::exists(folder / "audio" / "recording.m4a"));
    EXPECT_EQ(read_json(folder / "status.json")["stage"], "failed") << read_text(folder / "status.json");
}

// Error records written while it lives (the job logs from its own thread).
class ErrorLog {
public:
    // The hook captures this object's address, so the log must stay where it was built and must
    // outlive the logging it collects. Records below error level are skipped.
    ErrorLog() {
        core::log::set_hook([this](const core::log::Record& record) {
            if (record.level != core::log::Level::error) return;
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        });
    }
    // Removes the hook before the members are destroyed, so later log records do not reach a dead
    // object.
    ~ErrorLog() { core::log::set_hook({}); }
    // Returns a copy made under the lock, so a test can read it while the job's thread goes on
    // logging.
    std::vector<core::log::Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<core::log::Record> records_;
};

// Returns the first field with this name, or an empty text when there is none. Callers that
// require a field check that the result is not empty.
std::string field(const core::log::Record& record, std::string_view name) {
    for (const auto& f : record.fields) {
        if (f.name == name) return f.value;
    }
    return {};
}

// The failed status as the front end receives it, and its log line, when it
// could not be saved; `message` is what "status.json" would have held.
void expect_failed_from_memory(const core::json::OrderedValue& event, const std::vector<core::log::Record>& errors,
                               const fs::path& folder, const std::string& message) {
    // Collects the keys in the order in which they were sent. The order matters because the
    // payload built in memory must look the same to the front end as a saved status.
    std::vector<std::string> keys;
    for (const auto& item : event.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"updated_at_ms", "id", "stage", "message", "directory", "arec_path",
                                              "bytes", "kept", "expires_at_ms", "arec_copied"}));
    EXPECT_EQ(event["id"], kId);
    EXPECT_EQ(event["stage"], "failed");
    EXPECT_EQ(event["message"], message);
    EXPECT_EQ(event["directory"], folder.string());
    EXPECT_EQ(event["arec_copied"], false);
    EXPECT_GT(event["updated_at_ms"].get<std::uint64_t>(), 0u);
    // Exactly one error record is expected. A second would mean the same failure was logged twice,
    // and with none the reads below would be out of range.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, "zolmi_desktop_lib::local");
    EXPECT_EQ(errors[0].message, "local processing failed and its status could not be saved");
    EXPECT_EQ(field(errors[0], "id"), kId);
    EXPECT_EQ(field(errors[0], "failure"), message);
    EXPECT_FALSE(field(errors[0], "write_error").empty());
}

TEST_F(PipelineTest, FailedStatusThatCannotBeSavedIsReportedFromMemory) {
    const fs::path folder = make_folder();
    ErrorLog log;
    ASSERT_TRUE(start_local_processing(app(), folder));
    // Waits for the second stage, so "transcribing" is already saved when the folder is locked.
    // The check further down relies on finding that stage still on disk.
    ASSERT_TRUE(fw::test::eventually([&] { return progress().size() >= 2; }));
    // The folder can no longer change (as on a full disk); the job is then
    // cancelled while it waits for the capture.
    zolmi::test::LockedFolder locked(folder);
    // Where the lock has no effect the test cannot say anything. The job is ended before skipping,
    // so it does not run on into the teardown.
    if (!locked.locked()) {
        cancel_local_processing(app());
        wait_idle();
        GTEST_SKIP() << "this file system cannot lock a folder against the superuser";
    }
    // A front end that lists its recordings the moment it hears the job
    // failed sees it failed, though the job has not let go of its slot yet.
    std::mutex heard_mutex;
    std::vector<std::string> listed_on_failure;
    // The listener lists the recordings from inside the failure event, while the job still counts
    // as running. The listing is done before the mutex is taken, so the lock covers just the
    // shared vector.
    const auto listener = app().listen("local-recording-progress", [&](const fw::Event& event) {
        if (event.payload.find(R"("stage":"failed")") == std::string::npos) return;
        auto listed = list_local_recordings(app());
        std::lock_guard lock(heard_mutex);
        // A failed listing is treated as an empty one; the comparison below then fails because the
        // expected entry is missing.
        for (const Status& s : listed ? *listed : std::vector<Status>{}) {
            if (s.id == kId) listed_on_failure.push_back(s.stage + ": " + s.message);
        }
    });
    cancel_local_processing(app());
    ASSERT_TRUE(wait_idle());
    // The listener refers to local variables, so it is removed before they go out of scope.
    app().unlisten(listener);
    {
        std::lock_guard lock(heard_mutex);
        // The file on disk still says "transcribing", so the listing replaces that stage with
        // "failed" and the interrupted text. The exact comparison also shows that the failure was
        // announced once.
        EXPECT_EQ(listed_on_failure, std::vector<std::string>{"failed: " + std::string(kInterruptedMessage)});
    }
    // The message does not point to processing-diagnostic.json, because the locked folder could
    // not take that file either.
    const std::string message = "Local processing cancelled. Saved files remain on this PC.";
    expect_failed_from_memory(last_progress(), log.records(), folder, message);
    EXPECT_EQ(read_json(folder / "status.json")["stage"], "transcribing") << "nothing could be saved";

    // Read later, the recording is not shown as in processing: neither once
    // no job runs, nor while another recording's job runs.
    auto interrupted = [&](const char* when) {
        // Asks through both the list and the single view, which must agree. An ASSERT in this
        // lambda leaves the lambda alone, so the label tells which of the two calls failed.
        auto listed = list_local_recordings(app());
        ASSERT_TRUE(listed) << when;
        auto it = std::find_if(listed->begin(), listed->end(), [](const Status& s) { return s.id == kId; });
        ASSERT_NE(it, listed->end()) << when;
        EXPECT_EQ(it->stage, "failed") << when;
        EXPECT_EQ(it->message, kInterruptedMessage) << when;
        auto view = load_local_recording(app(), kId);
        ASSERT_TRUE(view) << when;
        EXPECT_EQ(view->stage, "failed") << when;
        EXPECT_EQ(view->message, kInterruptedMessage) << when;
    };
    interrupted("no job");
    const std::string other = "11111111-2222-3333-4444-555555555555";
    // With another job running, a check that merely asks whether some job is active would take the
    // stale "transcribing" for live. The stage has to be tied to the recording that the job works
    // on.
    ASSERT_TRUE(start_local_processing(app(), make_folder(other)));
    interrupted("another job");
    auto listed = list_local_recordings(app());
    ASSERT_TRUE(listed);
    auto running = std::find_if(listed->begin(), listed->end(), [&](const Status& s) { return s.id == other; });
    ASSERT_NE(running, listed->end());
    EXPECT_NE(running->stage, "failed") << "the running job's own stage stays live";
    auto view = load_local_recording(app(), other);
    ASSERT_TRUE(view);
    EXPECT_NE(view->stage, "failed");
    // Ends the second job, which is still waiting for a capture, before the fixture goes away.
    cancel_local_processing(app());
    ASSERT_TRUE(wait_idle());
}

TEST_F(PipelineTest, ReadyStatusThatCannotBeSavedEndsTheJobAsFailed) {
    const fs::path folder = prepare({.seconds = 2.0}, /*sidecar=*/false);
    ErrorLog log;
    // Once frames are being extracted, "status.json" can no longer be
    // replaced: the "ready" status and the "failed" one after it both fail.
    app().listen("local-recording-progress", [&](const fw::Event& event) {
        if (json::parse(event.payload)["stage"] != "extracting") return;
        // A directory takes the file's name, so a finished temporary file cannot be moved over it,
        // while other files in the folder can still be written. The change is made at
        // "extracting", after the earlier statuses were saved normally.
        fs::remove(folder / "status.json");
        fs::create_directory(folder / "status.json");
    });
    start_auto_clock();
    ASSERT_TRUE(start_local_processing(app(), folder));
    ASSERT_TRUE(finish_local_capture(folder, metadata(folder, 2000)));
    ASSERT_TRUE(wait_idle());
    // The ready event must not be sent before its status is saved; otherwise the front end would
    // hear "ready" and then "failed" for the same job.
    for (const auto& [stage, message] : stages()) EXPECT_NE(stage, "ready") << message;
    const core::json::OrderedValue event = last_progress();
    const std::string message = event["message"];
    // The failure is the ready status's write failure, pointing at the
    // diagnostic (the folder itself still takes files).
    EXPECT_TRUE(message.ends_with(". Open the recording folder for processing-diagnostic.json.")) << message;
    ASSERT_FALSE(log.records().empty());
    // The failed status meets the same obstacle as the ready one, so the error logged for it has
    // the same text as the failure the job reports.
    EXPECT_TRUE(message.starts_with(field(log.records()[0], "write_error"))) << message;
    expect_failed_from_memory(event, log.records(), folder, message);
    // Unlike in the locked folder, the diagnostic and the partial report can be written here,
    // which is why the message may point to the diagnostic.
    EXPECT_EQ(read_json(folder / "processing-diagnostic.json")["failure"], "processing_failed");
    EXPECT_NE(read_text(folder / "recording.arec").find("- Status: Partial: processing failed."), std::string::npos);
}


// A reader that could not hold a document fails with that, never writes what
// it makes as if the document were absent; with room enough the same folder
// reads as before (the document, a list, is left out as not what it expects).
TEST(ReadersShortOfMemory, FailWithTheErrorInsteadOfLeavingTheDocumentOut) {
    // Each child starts from a fresh program: a forked one would inherit the
    // heap that earlier tests of the same run freed, and the document would
    // fit in it under the limit.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An object of 300,000 short strings: 8 MB of text under the file cap, a tree
    // several times that, but fewer values than a parse refuses outright.
    std::string large = R"({"list":[)";
    // The first item has no leading comma, so the finished text is valid JSON and reading it can
    // fail for lack of memory but not for its syntax.
    for (int k = 0; k < 300'000; ++k) large += k == 0 ? R"("abcdefghijklmnopqrstu")" : R"(,"abcdefghijklmnopqrstu")";
    large += "]}";
    struct Case {
        // The file that is too large to read, the file the reader would produce from it, and the
        // call that does both.
        const char* large_file;
        const char* written;
        std::function<core::Status(const fs::path&)> read;
    };
    // One of the readers below captures this error by reference, so it is declared before the list
    // and outlives it.
    const core::Error failure("a failure");
    const std::vector<Case> cases = {
        {"frame-gaps.json", "recording.arec",
         [](const fs::path& f) { return write_arec(f, core::json::Value::object(), {}, nullptr, {}, kArecComplete); }},
        {"status.json", "processing-diagnostic.json",
         [&](const fs::path& f) { return write_processing_diagnostic(f, kProcessingFailed, failure); }},
        {"transcript.json", "recording.arec", [](const fs::path& f) { return write_failed_job_report(f); }},
        {"recording.cursor.json", "recording.arec", [](const fs::path& f) { return write_failed_job_report(f); }},
        {"frames.json", "recording.arec", [](const fs::path& f) { return write_failed_job_report(f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.large_file);
        zolmi::test::TempDir dir;
        const fs::path folder = dir / "67e55044-10b1-426f-9247-000000000001";
        fs::create_directories(folder);
        // This file is small and valid, so the large one is the document the reader has to stumble
        // over.
        zolmi::test::write_text(folder / "metadata.json", R"({"recording_id":"r","duration_ms":5000})");
        zolmi::test::write_text(folder / c.large_file, large);
        // The limit is set in the child process, 16 MB above what it uses already, and does not
        // affect the parent. The child exits with 0 only if the call failed, the error names the
        // file and says "out of memory", and no output was written; otherwise it exits with 3.
        EXPECT_EXIT(
            {
                zolmi::test::limit_own_address_space_to_current_plus(std::uint64_t{16} << 20);
                const core::Status read = c.read(folder);
                const bool said = !read && read.error().chain().find(fmt::format("read {}", c.large_file)) != std::string::npos &&
                                  read.error().chain().find("out of memory") != std::string::npos;
                std::_Exit(said && !fs::exists(folder / c.written) ? 0 : 3);
            },
            ::testing::ExitedWithCode(0), "");
        // The parent has no such limit, so the same call on the same folder must now succeed and
        // write its file. This shows that the earlier failure came from memory and not from the
        // content.
        EXPECT_TRUE(c.read(folder)) << c.read(folder).error().chain();
        EXPECT_TRUE(fs::exists(folder / c.written));
    }
}

}  // namespace
}  // namespace zolmi::local::test
