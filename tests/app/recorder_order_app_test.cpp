// The recorder's commands through the program, in the order they were
// written: a stop or a pause written with a start meets that start's
// recording, also while the start waits for a slow upload initiation; a
// cancel overtakes what waits for a start; a start behind a cancel or stop
// starts once that recording has ended; a cancel aborts a re-upload still
// being opened; and a local start on a full disk answers the disk sentence.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/encoding.hpp"

#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/fake_upload.hpp"
#include "support/mp4_files.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;
using test::AppChild;

class RecorderOrderThroughTheProgram : public testing::Test {
protected:
    std::unique_ptr<AppChild> launch(const std::string& name, std::uint64_t free_bytes = 10ULL << 30) {
        const auto scenario = home_ / (name + ".json");
        nlohmann::json doc = {
            {"monitors",
             {{{"device_name", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0}, {"width", 320}, {"height", 240}, {"primary", true}}}},
            {"free_disk_space", {{(home_ / "data").string(), free_bytes}}},
            {"capture", {{"refresh_hz", 30}}}};
        std::ofstream(scenario) << doc.dump();
        bridge_.clear();
        return test::launch_in_profile(home_, "--desktop=" + scenario.string(), service_.origin(), home_ / (name + ".log"));
    }

    void sign_in(AppChild& app) { ASSERT_TRUE(test::sign_in_through_bridge(app, bridge_, auth_, service_)); }
    nlohmann::json call(AppChild& app, nlohmann::json message) { return bridge_.call(app, std::move(message)); }
    std::string phase(AppChild& app) { return call(app, {{"cmd", "get_recording_state"}})["ok"].value("phase", ""); }

    // Both calls in one write, so the program reads them together; answers
    // their ids.
    std::pair<int, int> write_together(AppChild& app, nlohmann::json first, nlohmann::json second) {
        first["id"] = ++bridge_.last_id;
        second["id"] = ++bridge_.last_id;
        app.send_text(first.dump() + "\n" + second.dump());
        return {first["id"].get<int>(), second["id"].get<int>()};
    }

    static nlohmann::json start(std::string_view mode) {
        return {{"cmd", "start_recording"}, {"args", {{"mode", mode}, {"countdownSeconds", 0}}}};
    }

    test::TempDir home_;
    test::FakeService service_;
    test::FakeAuth auth_{service_};
    test::FakeUpload upload_{service_};
    test::BridgeTranscript bridge_;
};

// A stop written with the start stops that recording: never "no recording in
// progress" with the recording then running on.
TEST_F(RecorderOrderThroughTheProgram, AStopWrittenWithAStartStopsThatRecording) {
    auto app = launch("start-stop");
    sign_in(*app);
    for (const char* mode : {"instant", "local"}) {
        SCOPED_TRACE(mode);
        auto [start_id, stop_id] = write_together(*app, start(mode), {{"cmd", "stop_recording"}});
        const auto started = bridge_.answer(*app, start_id);
        ASSERT_TRUE(started.contains("ok")) << started.dump();
        const auto stopped = bridge_.answer(*app, stop_id);
        ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
        EXPECT_EQ(stopped["ok"]["recording_id"], started["ok"]);
        EXPECT_EQ(phase(*app), "idle");
    }
}

TEST_F(RecorderOrderThroughTheProgram, APauseWrittenWithAStartPausesThatRecording) {
    auto app = launch("start-pause");
    sign_in(*app);
    auto [start_id, pause_id] = write_together(*app, start("instant"), {{"cmd", "pause_recording"}});
    const auto started = bridge_.answer(*app, start_id);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const auto paused = bridge_.answer(*app, pause_id);
    EXPECT_TRUE(paused.contains("ok")) << paused.dump();
    EXPECT_EQ(phase(*app), "paused");
    const auto stopped = call(*app, {{"cmd", "stop_recording"}});
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    EXPECT_EQ(stopped["ok"]["recording_id"], started["ok"]);
    EXPECT_EQ(phase(*app), "idle");
}

// The start waits two seconds for the service to accept its upload; a stop
// sent meanwhile stops the recording that start makes.
TEST_F(RecorderOrderThroughTheProgram, AStopDuringASlowUploadInitiationStopsThatRecording) {
    auto app = launch("slow-initiate");
    sign_in(*app);
    service_.delay_path(test::kInitiatePath, 2s);
    const int start_id = bridge_.send(*app, start("instant"));
    ASSERT_TRUE(service_.wait_for_requests("POST", std::string(test::kInitiatePath), 1));
    const int stop_id = bridge_.send(*app, {{"cmd", "stop_recording"}});
    const auto started = bridge_.answer(*app, start_id);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const auto stopped = bridge_.answer(*app, stop_id);
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    EXPECT_EQ(stopped["ok"]["recording_id"], started["ok"]);
    EXPECT_EQ(phase(*app), "idle");
    EXPECT_EQ(upload_.completes(), 1u);
}

// The disk fills up while a local start counts down: the answer is the
// sentence an instant start gives, and the store keeps nothing of it.
TEST_F(RecorderOrderThroughTheProgram, ALocalStartOnAFullDiskAnswersTheDiskSentence) {
    auto app = launch("local-full");
    sign_in(*app);
    const int start_id = bridge_.send(
        *app, {{"cmd", "start_recording"}, {"args", {{"mode", "local"}, {"countdownSeconds", 2}}}});
    ASSERT_FALSE(bridge_.wait_event(*app, "countdown-tick").is_null());
    call(*app, {{"sim", "set_free_disk_space"}, {"args", {{"path", (home_ / "data").string()}, {"bytes", 0}}}});
    const auto refused = bridge_.answer(*app, start_id);
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    const std::string message = refused["err"]["message"];
    EXPECT_TRUE(message.starts_with("Not enough free disk space to start recording.")) << message;
    EXPECT_EQ(message.find("os error"), std::string::npos) << message;
    EXPECT_EQ(phase(*app), "idle");
}

// Stop or pause, then cancel, while the start still waits for a slow upload
// initiation: the cancel discards at once (it reaches the start through its
// token), the start lets go of the initiation and answers the cancel, the
// stop or pause finds nothing, and nothing is uploaded or shared.
TEST_F(RecorderOrderThroughTheProgram, ACancelBehindAStopOrPauseWaitingForASlowStartDiscardsAtOnce) {
    auto app = launch("cancel-overtakes");
    sign_in(*app);
    service_.delay_path(test::kInitiatePath, 25s);
    const std::vector<std::pair<std::string, std::string>> steers = {{"stop_recording", "no recording in progress"},
                                                                    {"pause_recording", "not recording"}};
    std::size_t initiations = 0;
    for (const auto& [steer, finds] : steers) {
        SCOPED_TRACE(steer);
        const int start_id = bridge_.send(*app, start("instant"));
        ASSERT_TRUE(service_.wait_for_requests("POST", std::string(test::kInitiatePath), ++initiations));
        const int steer_id = bridge_.send(*app, {{"cmd", steer}});
        const int cancel_id = bridge_.send(*app, {{"cmd", "cancel_recording"}});
        // Well inside the 20 s a stop or pause waits for a start.
        const auto cancelled = bridge_.answer(*app, cancel_id, 10s);
        ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
        EXPECT_EQ(cancelled["ok"], nullptr);
        const auto started = bridge_.answer(*app, start_id, 10s);
        ASSERT_TRUE(started.contains("err")) << started.dump();
        EXPECT_EQ(started["err"]["message"], "Recording countdown cancelled");
        const auto steered = bridge_.answer(*app, steer_id, 10s);
        ASSERT_TRUE(steered.contains("err")) << steered.dump();
        EXPECT_EQ(steered["err"], finds);
        const auto state = call(*app, {{"cmd", "get_recording_state"}})["ok"];
        EXPECT_EQ(state["phase"], "idle");
        EXPECT_EQ(state["mic_active"], false);
    }
    EXPECT_EQ(upload_.completes(), 0u);
    EXPECT_EQ(call(*app, {{"cmd", "get_last_share_link"}})["ok"], nullptr);
}

// A start written right behind a cancel or a stop of a running recording
// starts once that recording has ended, never "already in progress".
TEST_F(RecorderOrderThroughTheProgram, AStartRightBehindACancelOrAStopStartsOnceThatRecordingEnded) {
    auto app = launch("start-behind");
    sign_in(*app);
    for (const char* ending : {"cancel_recording", "stop_recording", "cancel_recording", "stop_recording"}) {
        SCOPED_TRACE(ending);
        const auto running = call(*app, start("instant"));
        ASSERT_TRUE(running.contains("ok")) << running.dump();
        ASSERT_TRUE(bridge_.wait_recorded(*app, 300));
        auto [end_id, start_id] = write_together(*app, {{"cmd", ending}}, start("instant"));
        const auto ended = bridge_.answer(*app, end_id);
        EXPECT_TRUE(ended.contains("ok")) << ended.dump();
        const auto started = bridge_.answer(*app, start_id);
        ASSERT_TRUE(started.contains("ok")) << started.dump();
        EXPECT_NE(started["ok"], running["ok"]);
        EXPECT_EQ(phase(*app), "recording");
        ASSERT_TRUE(call(*app, {{"cmd", "cancel_recording"}}).contains("ok"));
    }
}

// A stop that waited its limit for a start ends it: the start answers the
// cancel at once and lets go of its initiation, the stop says what it did,
// and the idle state shows no microphone.
TEST_F(RecorderOrderThroughTheProgram, AStartAStopGaveUpOnEndsAtOnce) {
    auto app = launch("stop-gives-up");
    sign_in(*app);
    service_.delay_path(test::kInitiatePath, 60s);
    const int start_id = bridge_.send(
        *app, {{"cmd", "start_recording"},
               {"args", {{"mode", "instant"}, {"countdownSeconds", 0}, {"audio", {{"includeMic", true}}}}}});
    ASSERT_TRUE(service_.wait_for_requests("POST", std::string(test::kInitiatePath), 1));
    const int stop_id = bridge_.send(*app, {{"cmd", "stop_recording"}});
    const auto stopped = bridge_.answer(*app, stop_id, 50s);
    ASSERT_TRUE(stopped.contains("err")) << stopped.dump();
    EXPECT_EQ(stopped["err"], "Recording countdown cancelled");
    // At once, not once the initiation has run out of attempts.
    const auto started = bridge_.answer(*app, start_id, 5s);
    ASSERT_TRUE(started.contains("err")) << started.dump();
    EXPECT_EQ(started["err"]["message"], "Recording countdown cancelled");
    const auto state = call(*app, {{"cmd", "get_recording_state"}})["ok"];
    EXPECT_EQ(state["phase"], "idle");
    EXPECT_EQ(state["mic_active"], false);
    // Its attempts ended with it: a third (its last, some 23 s in) never came.
    EXPECT_LE(service_.requests("POST", std::string(test::kInitiatePath)).size(), 2u);
}

// A cancel while a recovery re-upload is still being opened aborts it: the
// retry answers the cancel, nothing is completed or shared, the recording
// stays recoverable, and a start written with the cancel runs.
TEST_F(RecorderOrderThroughTheProgram, ACancelDuringARecoveryInitiationAbortsTheReupload) {
    const std::string saved = core::new_uuid_v4_text();
    const auto recordings = home_ / "data" / "com.zolmi.desktopapp" / "recordings";
    std::filesystem::create_directories(recordings);
    std::ofstream(recordings / (saved + ".mp4")) << test::mp4_with_media(64 * 1024);
    auto app = launch("recovery-cancel");
    sign_in(*app);
    service_.delay_path(test::kInitiatePath, 30s);
    const int retry_id =
        bridge_.send(*app, {{"cmd", "retry_recoverable_recording"}, {"args", {{"recordingId", saved}}}});
    ASSERT_TRUE(service_.wait_for_requests("POST", std::string(test::kInitiatePath), 1));
    ASSERT_EQ(phase(*app), "uploading");
    service_.delay_path(test::kInitiatePath, 0ms);
    auto [cancel_id, start_id] = write_together(*app, {{"cmd", "cancel_recording"}}, start("instant"));
    const auto cancelled = bridge_.answer(*app, cancel_id, 10s);
    ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
    const auto retried = bridge_.answer(*app, retry_id, 10s);
    ASSERT_TRUE(retried.contains("err")) << retried.dump();
    EXPECT_NE(retried["err"].get<std::string>().find("upload cancelled"), std::string::npos) << retried.dump();
    const auto started = bridge_.answer(*app, start_id, 20s);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_EQ(phase(*app), "recording");
    ASSERT_TRUE(call(*app, {{"cmd", "cancel_recording"}}).contains("ok"));
    EXPECT_EQ(upload_.completes(), 0u);
    EXPECT_EQ(call(*app, {{"cmd", "get_last_share_link"}})["ok"], nullptr);
    const auto listed = call(*app, {{"cmd", "list_recoverable_recordings"}})["ok"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["recording_id"], saved);
}

// The same by the other roads: the pause hotkey, then the tray's Cancel,
// while the start waits for its initiation. The recorder is idle at once and
// nothing is paused, uploaded or shared afterwards.
TEST_F(RecorderOrderThroughTheProgram, TheTraysCancelBehindThePauseHotkeyDuringASlowStartDiscardsAtOnce) {
    auto app = launch("tray-cancel-overtakes");
    sign_in(*app);
    service_.delay_path(test::kInitiatePath, 25s);
    const int start_id = bridge_.send(*app, start("instant"));
    ASSERT_TRUE(service_.wait_for_requests("POST", std::string(test::kInitiatePath), 1));
    ASSERT_EQ(call(*app, {{"sim", "press_shortcut"}, {"args", {{"shortcut", "Control+Alt+KeyP"}}}})["ok"], true);
    ASSERT_EQ(call(*app, {{"sim", "click_tray_item"}, {"args", {{"id", "cancel_record"}}}})["ok"], nullptr);
    const auto started = bridge_.answer(*app, start_id, 10s);
    ASSERT_TRUE(started.contains("err")) << started.dump();
    EXPECT_EQ(started["err"]["message"], "Recording countdown cancelled");
    EXPECT_EQ(phase(*app), "idle");
    // A recording started now is not paused by the earlier press.
    service_.delay_path(test::kInitiatePath, 0ms);
    const auto again = call(*app, start("instant"));
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(phase(*app), "recording");
    ASSERT_TRUE(call(*app, {{"cmd", "cancel_recording"}}).contains("ok"));
    EXPECT_EQ(upload_.completes(), 0u);
    EXPECT_EQ(call(*app, {{"cmd", "get_last_share_link"}})["ok"], nullptr);
}

}  // namespace
}  // namespace zolmi
