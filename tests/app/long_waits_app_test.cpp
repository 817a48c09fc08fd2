// Calls that wait long, through the program: a window pick still waiting
// when the program quits ends with the program (nothing it used is read after
// it was freed: a sanitizer build would abort), and a crowd of recovery
// retries waiting behind a slow upload costs the program a bounded number of
// threads, and so does a crowd of pauses waiting for a slow start.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "support/app_child.hpp"
#include "support/mp4_files.hpp"
#include "support/fake_upload.hpp"
#include "support/program_test.hpp"
#include "support/threads.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;
using test::AppChild;

constexpr std::string_view kAnalyticsPath = "/api/analytics/posthog-event";

// The highest thread count of a process from now until `end`, sampled
// while a crowd of calls waits and until they are answered.
class ThreadPeak {
public:
    explicit ThreadPeak(pid_t pid)
        : most_(std::async(std::launch::async, [this, pid] {
              int most = 0;
              while (!done_.load()) {
                  most = std::max(most, test::threads_named("", pid));
                  std::this_thread::sleep_for(10ms);  // a sampling pace, not a wait for something
              }
              return most;
          })) {}
    ~ThreadPeak() { done_.store(true); }

    int end() {
        done_.store(true);
        return most_.get();
    }

private:
    std::atomic<bool> done_{false};
    std::future<int> most_;
};

class LongWaitsThroughTheProgram : public test::ProgramTest {
protected:
    void SetUp() override { service_.set_default("POST", kAnalyticsPath, test::FakeAnswer::json(200, {})); }

    std::unique_ptr<AppChild> launch(const std::string& name) { return launch_onboarded(name); }

    std::filesystem::path recordings() const { return home_ / "data" / "com.zolmi.desktopapp" / "recordings"; }

    test::FakeUpload upload_{service_};
};

// The quit comes at different points of the pick: while it opens its
// picker windows, and once it waits for the reply.
TEST_F(LongWaitsThroughTheProgram, QuittingWhileAWindowPickWaitsEndsCleanly) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        auto app = launch("pick-quit-" + std::to_string(round));
        const int pick = bridge_.send(*app, {{"cmd", "pick_window_interactively"}, {"window", "main"}});
        if (round % 2 == 1) {
            // Waiting for the reply: its picker windows are up.
            bool open = false;
            const auto give_up = std::chrono::steady_clock::now() + 30s;
            while (!open && std::chrono::steady_clock::now() < give_up) {
                const auto windows = call(*app, {{"sim", "windows"}})["ok"]["app"];
                for (const auto& w : windows) open = open || w.value("label", "").starts_with("window-select-");
            }
            ASSERT_TRUE(open);
        }
        app->send({{"id", ++bridge_.last_id}, {"sim", "quit"}});
        const auto ended = app->wait_exit();
        EXPECT_EQ(ended.code, 0);
        (void)pick;
    }
}

TEST_F(LongWaitsThroughTheProgram, ManyRecoveryRetriesWaitingBehindAnUploadKeepTheThreadsBounded) {
    upload_.set_complete_ids("video-r", "pub-r");
    const std::string saved = core::new_uuid_v4_text();
    std::filesystem::create_directories(recordings());
    std::ofstream(recordings() / (saved + ".mp4")) << test::mp4_with_media(64 * 1024);

    auto app = launch("retries");
    sign_in(*app);
    // The first retry holds the recorder through its upload's slow end.
    service_.delay_path(test::kCompletePath, 20s);
    const nlohmann::json retry = {{"cmd", "retry_recoverable_recording"}, {"args", {{"recordingId", saved}}}};
    const int first = bridge_.send(*app, retry);
    ASSERT_TRUE(service_.wait_for_requests("POST", test::kCompletePath, 1, 60s));
    const int before = test::threads_named("", app->pid());

    ThreadPeak highest(app->pid());
    std::vector<int> waiting;
    // Each retry is followed by a ping, so the calls come one after another
    // as a person's would: a burst of calls may grow the command pool for
    // a while whatever they do, a waiting retry must not keep a thread.
    const nlohmann::json ping = {{"cmd", "ping"}, {"args", nlohmann::json::object()}};
    for (int i = 0; i < 300; ++i) {
        waiting.push_back(bridge_.send(*app, retry));
        ASSERT_EQ(bridge_.call(*app, ping)["ok"], "pong");
    }

    EXPECT_EQ(bridge_.answer(*app, first)["ok"], nullptr);
    for (int id : waiting) {
        const auto answer = bridge_.answer(*app, id);
        ASSERT_FALSE(answer.is_null()) << id;
        // The recording went with the first upload: the others are told so.
        EXPECT_TRUE(answer.contains("err")) << answer.dump();
    }
    const int most = highest.end();
    EXPECT_LE(most, before + 40) << "before " << before << ", most " << most;
    app->close_stdin();
    EXPECT_EQ(app->wait_exit().code, 0);
}

// Pauses and resumes written while a start waits for a slow upload
// initiation wait in the recorder's order without a thread each.
TEST_F(LongWaitsThroughTheProgram, ManyPausesWaitingForASlowStartKeepTheThreadsBounded) {
    auto app = launch("pauses");
    sign_in(*app);
    service_.delay_path(test::kInitiatePath, 9s);
    const int start = bridge_.send(
        *app, {{"cmd", "start_recording"}, {"args", {{"mode", "instant"}, {"countdownSeconds", 0}}}});
    ASSERT_TRUE(service_.wait_for_requests("POST", test::kInitiatePath, 1, 60s));
    const int before = test::threads_named("", app->pid());
    ThreadPeak highest(app->pid());
    std::vector<int> waiting;
    const nlohmann::json ping = {{"cmd", "ping"}, {"args", nlohmann::json::object()}};
    for (int i = 0; i < 300; ++i) {
        waiting.push_back(bridge_.send(*app, {{"cmd", i % 2 == 0 ? "pause_recording" : "resume_recording"}}));
        ASSERT_EQ(bridge_.call(*app, ping)["ok"], "pong");
    }
    ASSERT_TRUE(bridge_.answer(*app, start).contains("ok"));
    // In the order written: every pause finds a recording, every resume a pause.
    for (int id : waiting) {
        const auto answer = bridge_.answer(*app, id);
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    }
    const int most = highest.end();
    EXPECT_LE(most, before + 40) << "before " << before << ", most " << most;
    EXPECT_EQ(call(*app, {{"cmd", "get_recording_state"}})["ok"]["phase"], "recording");
    ASSERT_TRUE(call(*app, {{"cmd", "cancel_recording"}}).contains("ok"));
    app->close_stdin();
    EXPECT_EQ(app->wait_exit().code, 0);
}

}  // namespace
}  // namespace zolmi
