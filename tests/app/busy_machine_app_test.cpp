// A busy machine through the program: the bridge's sim lines stall the
// screen capture or the encoder pump for a while, and the recording that
// comes out still shows every frame from its own time until the next one's.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/mp4_fragments.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;

// The video frames' presentation times as ffprobe reads them, in µs.
std::vector<std::int64_t> video_times_us(const std::filesystem::path& file) {
    core::ProcessCommand command;
    command.program = "ffprobe";
    command.args = {"-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time", "-of", "json",
                    file.string()};
    auto out = core::run_process(command);
    EXPECT_TRUE(out && out->status.success());
    std::vector<std::int64_t> times;
    if (!out || !out->status.success()) return times;
    const auto parsed = nlohmann::json::parse(out->standard_output);
    for (const auto& p : parsed["packets"]) times.push_back(std::llround(std::stod(p["pts_time"].get<std::string>()) * 1e6));
    return times;
}

// Every video sample's duration as the file's fragments state it (in µs,
// the video track's time scale).
std::vector<std::int64_t> video_durations_us(const std::filesystem::path& file) {
    std::vector<std::int64_t> durations;
    for (const auto& fragment : test::read_fragments(file)) {
        if (const auto* video = fragment.track(1)) durations.insert(durations.end(), video->durations.begin(), video->durations.end());
    }
    return durations;
}

class BusyMachineThroughTheProgram : public testing::Test {
protected:
    nlohmann::json call(test::AppChild& app, nlohmann::json message) { return bridge_.call(app, std::move(message)); }

    // Until the recording's own clock reaches `ms`.
    bool record_until(test::AppChild& app, std::uint64_t ms) { return bridge_.wait_recorded(app, ms).has_value(); }

    test::TempDir home_;
    test::FakeService service_;
    test::FakeAuth auth_{service_};
    test::BridgeTranscript bridge_;
};

TEST_F(BusyMachineThroughTheProgram, HeldCaptureAndPumpLeaveEveryFrameAtItsTime) {
    const auto scenario = home_ / "busy.json";
    std::ofstream(scenario) << nlohmann::json{
        {"monitors",
         {{{"device_name", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0}, {"width", 320}, {"height", 240}, {"primary", true}}}},
        {"capture", {{"refresh_hz", 30}}}}.dump();
    auto app = test::launch_in_profile(home_, "--desktop=" + scenario.string(), service_.origin(), home_ / "busy.log");
    ASSERT_TRUE(test::sign_in_through_bridge(*app, bridge_, auth_, service_));

    // Refused before any recording: a hold needs a length within bounds.
    EXPECT_TRUE(call(*app, {{"sim", "hold_pump"}, {"args", {{"ms", 0}}}}).contains("err"));
    EXPECT_TRUE(call(*app, {{"sim", "hold_capture"}, {"args", nlohmann::json::object()}}).contains("err"));

    auto started = call(*app, {{"cmd", "start_recording"}, {"args", {{"mode", "local"}, {"countdownSeconds", 0}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_TRUE(record_until(*app, 700));

    constexpr std::int64_t kCaptureHoldMs = 1200;
    auto capture = call(*app, {{"sim", "hold_capture"}, {"args", {{"ms", kCaptureHoldMs}}}});
    ASSERT_TRUE(capture.contains("ok")) << capture.dump();
    EXPECT_GE(capture["ok"]["held_threads"].get<int>(), 1);
    ASSERT_TRUE(record_until(*app, 2600));
    auto pump = call(*app, {{"sim", "hold_pump"}, {"args", {{"ms", 400}}}});
    ASSERT_TRUE(pump.contains("ok")) << pump.dump();
    EXPECT_EQ(pump["ok"]["held_threads"], 1);
    ASSERT_TRUE(record_until(*app, 3600));

    auto stopped = call(*app, {{"cmd", "stop_recording"}});
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    const std::filesystem::path file = stopped["ok"]["file_path"].get<std::string>();
    const auto times = video_times_us(file);
    const auto durations = video_durations_us(file);
    ASSERT_GE(times.size(), 4u);
    ASSERT_EQ(durations.size(), times.size());

    // Judged by where the frames land, not by how many a loaded machine
    // managed: the capture's hold shows as one long gap; elsewhere frames
    // follow each other evenly, never further apart than the pump's window
    // (a pump that falls behind passes over frames, it never thins out
    // further and further); each frame lasts until the next one.
    constexpr std::int64_t kWindowUs = 1'000'000;
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 0; i + 1 < times.size(); ++i) {
        const std::int64_t gap = times[i + 1] - times[i];
        ASSERT_GT(gap, 0) << "frame " << i;
        EXPECT_NEAR(durations[i], gap, 1) << "frame " << i;
        gaps.push_back(gap);
    }
    EXPECT_GT(durations.back(), 0);
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GE(gaps.back(), (kCaptureHoldMs - 100) * 1000);
    EXPECT_LE(gaps[gaps.size() - 2], 2 * kWindowUs) << "frames thin out";
    EXPECT_LE(times.front(), 100'000);
    // The picture reaches the stop.
    EXPECT_GE(times.back() + durations.back(), 3'500'000);

    app->close_stdin();
    EXPECT_EQ(app->wait_exit().code, 0);
}

}  // namespace
}  // namespace zolmi
