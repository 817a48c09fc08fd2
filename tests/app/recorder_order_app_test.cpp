// The recorder's commands through the program, in the order they were
// written: a stop or a pause written with a start meets that start's
// recording, also while the start waits for a slow upload initiation; and a
// local start on a full disk answers the disk sentence.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/fake_upload.hpp"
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

}  // namespace
}  // namespace zolmi
