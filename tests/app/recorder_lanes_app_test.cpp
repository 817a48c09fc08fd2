// The recorder's stop, cancel, pause and resume under a crowd of stalled
// commands, by every road (command, tray, hotkey, recorder action), and the
// recorder's commands taking effect in the order they were written.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/eventually.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/fake_upload.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"
#include "support/threads.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;
using test::AppChild;
using Clock = std::chrono::steady_clock;

// Far below the minute a stalled window pick waits, and generous for a
// loaded two-core machine.
constexpr auto kRoadLimit = 20s;
constexpr int kStalledPicks = 64;

class RecorderLanesThroughTheProgram : public testing::Test {
protected:
    std::unique_ptr<AppChild> launch(const std::string& name) {
        const auto scenario = home_ / (name + ".json");
        nlohmann::json doc = {
            {"monitors",
             {{{"device_name", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0}, {"width", 320}, {"height", 240}, {"primary", true}}}},
            {"free_disk_space", {{(home_ / "data").string(), 10ULL << 30}}},
            {"capture", {{"refresh_hz", 30}}}};
        std::ofstream(scenario) << doc.dump();
        test::finish_onboarding_in_profile(home_ / "data");
        bridge_.clear();
        return test::launch_in_profile(home_, "--desktop=" + scenario.string(), service_.origin(), home_ / (name + ".log"));
    }

    nlohmann::json call(AppChild& app, nlohmann::json message) { return bridge_.call(app, std::move(message)); }

    // The next state event of that phase, within `limit`.
    bool wait_phase(AppChild& app, std::string_view phase, std::chrono::seconds limit = 60s) {
        const auto give_up = Clock::now() + limit;
        while (Clock::now() < give_up) {
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(give_up - Clock::now()) + 1s;
            auto event = bridge_.wait_event(app, "recording-state-changed", left);
            if (event.is_null()) return false;
            if (event["payload"]["phase"] == phase) return true;
        }
        return false;
    }

    std::string phase(AppChild& app) { return call(app, {{"cmd", "get_recording_state"}})["ok"]["phase"]; }

    // A recording without a countdown, running. A stopped local recording
    // goes on to its processing, which refuses the next local start for a
    // while: the stops end instant recordings.
    void start(AppChild& app, const char* mode) {
        auto started = call(app, {{"cmd", "start_recording"}, {"args", {{"mode", mode}, {"countdownSeconds", 0}}}});
        ASSERT_TRUE(started.contains("ok")) << started.dump();
        ASSERT_TRUE(wait_phase(app, "recording"));
    }

    void sign_in(AppChild& app) { ASSERT_TRUE(test::sign_in_through_bridge(app, bridge_, auth_, service_)); }

    test::TempDir home_;
    test::FakeService service_;
    test::FakeAuth auth_{service_};
    test::FakeUpload upload_{service_};
    test::BridgeTranscript bridge_;
};

TEST_F(RecorderLanesThroughTheProgram, EveryRoadStopsCancelsAndPausesBesideStalledWindowPicks) {
    auto app = launch("picks");
    sign_in(*app);
    start(*app, "instant");

    // 64 picks wait for a click that never comes (up to a minute each).
    std::vector<int> picks;
    for (int i = 0; i < kStalledPicks; ++i) {
        picks.push_back(bridge_.send(*app, {{"cmd", "pick_window_at_click"}, {"window", "main"}}));
    }
    // Each pick holds a command thread while it waits. A pick's wait begins
    // a moment later (the panel fades out first); picks used to wait on the
    // blocking pool, all of it: give them up to a few seconds to be seen
    // there (none is, now that they wait on their own threads).
    ASSERT_TRUE(test::eventually([&] { return test::threads_named("zolmi-rt-c", app->pid()) >= kStalledPicks; }));
    for (const auto settle = Clock::now() + 3s;
         Clock::now() < settle && test::threads_named("zolmi-rt-b", app->pid()) < kStalledPicks;) {
        std::this_thread::sleep_for(10ms);
    }

    // Each road, timed from the step that asks until the recorder shows it.
    auto within_limit = [&](const char* road, auto&& ask, std::string_view until) {
        SCOPED_TRACE(road);
        const auto asked = Clock::now();
        ask();
        EXPECT_TRUE(wait_phase(*app, until, kRoadLimit + 5s));
        EXPECT_LT(Clock::now() - asked, kRoadLimit);
    };
    auto tray = [&](const char* id) {
        return [&app, this, id] {
            ASSERT_EQ(call(*app, {{"sim", "click_tray_item"}, {"args", {{"id", id}}}})["ok"], nullptr);
        };
    };
    auto press = [&](const char* shortcut) {
        return [&app, this, shortcut] {
            ASSERT_EQ(call(*app, {{"sim", "press_shortcut"}, {"args", {{"shortcut", shortcut}}}})["ok"], true);
        };
    };
    auto command = [&](const char* name) {
        return [&app, this, name] {
            auto answer = call(*app, {{"cmd", name}});
            EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
        };
    };

    within_limit("pause command", command("pause_recording"), "paused");
    within_limit("tray resume", tray("resume_record"), "recording");
    within_limit("pause action", press("Control+Alt+KeyP"), "paused");
    within_limit("resume action", press("Control+Alt+KeyP"), "recording");
    within_limit("tray pause", tray("pause_record"), "paused");
    within_limit("resume command", command("resume_recording"), "recording");
    within_limit("hotkey stop", press("Control+Alt+KeyR"), "stopping");
    ASSERT_TRUE(wait_phase(*app, "idle"));

    start(*app, "instant");
    within_limit("tray stop", tray("stop_record"), "stopping");
    ASSERT_TRUE(wait_phase(*app, "idle"));

    start(*app, "local");
    within_limit("tray cancel", tray("cancel_record"), "idle");

    start(*app, "local");
    within_limit("cancel command of a local recording", command("cancel_recording"), "idle");

    start(*app, "instant");
    within_limit("stop command", command("stop_recording"), "idle");

    // The picks end with Escape, each answering none.
    ASSERT_EQ(call(*app, {{"sim", "input"}, {"args", {{"keys", {{"escape", true}}}}}})["ok"], nullptr);
    for (int id : picks) EXPECT_EQ(bridge_.answer(*app, id).value("ok", nlohmann::json("none")), nullptr);
    app->close_stdin();
    EXPECT_EQ(app->wait_exit().code, 0);
}

// Two recorder commands in one write act in the order they were written,
// round after round (the window of a race grows with the machine's load).
TEST_F(RecorderLanesThroughTheProgram, CommandsWrittenTogetherTakeEffectInTheirOrder) {
    auto app = launch("order");
    sign_in(*app);
    const nlohmann::json start = {{"cmd", "start_recording"}, {"args", {{"mode", "local"}, {"countdownSeconds", 0}}}};
    const nlohmann::json cancel = {{"cmd", "cancel_recording"}};
    auto both = [&](const nlohmann::json& first, const nlohmann::json& second) {
        nlohmann::json a = first;
        nlohmann::json b = second;
        a["id"] = ++bridge_.last_id;
        b["id"] = ++bridge_.last_id;
        app->send_text(a.dump() + "\n" + b.dump());
        return std::pair{a["id"].get<int>(), b["id"].get<int>()};
    };

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // A cancel written before a start leaves the start alone.
        auto [cancel_id, start_id] = both(cancel, start);
        EXPECT_EQ(bridge_.answer(*app, cancel_id).value("ok", nlohmann::json("none")), nullptr);
        auto started = bridge_.answer(*app, start_id);
        ASSERT_TRUE(started.contains("ok")) << started.dump();
        EXPECT_EQ(phase(*app), "recording");
        ASSERT_TRUE(call(*app, cancel).contains("ok"));

        // A cancel written after a start reaches it: nothing keeps recording.
        auto [start_again, cancel_again] = both(start, cancel);
        auto refused = bridge_.answer(*app, start_again);
        EXPECT_EQ(bridge_.answer(*app, cancel_again).value("ok", nlohmann::json("none")), nullptr);
        if (!refused.contains("ok")) {
            EXPECT_EQ(refused["err"]["message"], "Recording countdown cancelled") << refused.dump();
        }
        EXPECT_TRUE(test::eventually([&] { return phase(*app) == "idle"; }));
        EXPECT_EQ(phase(*app), "idle");
    }
    app->close_stdin();
    EXPECT_EQ(app->wait_exit().code, 0);
}

}  // namespace
}  // namespace zolmi
