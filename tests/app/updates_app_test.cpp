// The release policy, the install report and the recovery of an unfinished
// recording, through the program and its bridge against the loopback fake
// service.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app_context/deployment.hpp"
#include "core/encoding.hpp"
#include "support/app_child.hpp"
#include "support/mp4_files.hpp"
#include "support/bridge_transcript.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_releases.hpp"
#include "support/fake_service.hpp"
#include "support/program_test.hpp"
#include "support/sign_in.hpp"
#include "support/fake_upload.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;
using test::AppChild;

// Drives the real executable over its bridge and checks three views of the outcome together: the
// answers and events it sends back, the requests the fake service recorded, and the files left in
// the profile. A test first arranges what the program will meet, as a policy, a settings file or
// saved videos, because the launch itself already acts on these. It then sends commands, waits for
// events or telemetry that arrive in their own time, and ends by closing the program and checking
// its exit code. The fake service is shared by the fixture's helpers, so its recorded requests add
// up over a whole test.
constexpr std::string_view kAnalyticsPath = "/api/analytics/posthog-event";

class UpdatesThroughTheProgram : public test::ProgramTest {
protected:
    // Telemetry posts get an empty 200 answer unless a test says otherwise, so reporting succeeds
    // in the background while the recorded requests stay readable through telemetry().
    void SetUp() override { service_.set_default("POST", kAnalyticsPath, test::FakeAnswer::json(200, {})); }

    std::unique_ptr<AppChild> launch(const std::string& name) { return launch_onboarded(name); }

    // The telemetry events of that name, waiting (up to 30 s) for `count`.
    std::vector<nlohmann::json> telemetry(std::string_view name, std::size_t count) {
        // Each pass rebuilds the list from all requests recorded so far; without the clear, an
        // event seen in two passes would be counted twice. The result may hold fewer than `count`
        // after the timeout, or more if extra events came in, so callers check the exact size
        // themselves.
        std::vector<nlohmann::json> out;
        for (int i = 0; i < 600; ++i) {
            out.clear();
            for (const auto& request : service_.requests("POST", kAnalyticsPath)) {
                auto body = request.json();
                if (body.value("event", "") == name) out.push_back(body);
            }
            if (out.size() >= count) break;
            std::this_thread::sleep_for(50ms);
        }
        return out;
    }

    // Lies under the test's own home, so files can be put here before launch and read back after
    // the program has gone.
    std::filesystem::path data_dir() const { return home_ / "data" / "com.zolmi.desktopapp"; }

    // End of input is the signal to quit. Waiting for the exit also means that files the program
    // writes are final once this returns; the caller's pointer is null afterwards.
    void close(std::unique_ptr<AppChild>& app) {
        app->close_stdin();
        EXPECT_EQ(app->wait_exit().code, 0);
        app.reset();
    }

    // Both helpers hook into the base class's service_, which is constructed before these members
    // and destroyed after them.
    test::FakeUpload upload_{service_};
    test::FakeReleases releases_{service_};
};

TEST_F(UpdatesThroughTheProgram, ARequiredVersionShowsThePanelAndRefusesRecording) {
    // Set before the launch: the program asks for the policy unprompted, and the event awaited
    // below follows no command from the test.
    releases_.set_policy({{"version", "99.0.0"},
                          {"minSupportedVersion", "99.0.0"},
                          {"updateMessage", "Zolmi 99 is required to record."}});
    auto app = launch("policy");
    auto required = bridge_.wait_event(*app, "update-required");
    ASSERT_FALSE(required.is_null());
    EXPECT_EQ(required["payload"]["minSupportedVersion"], "99.0.0");
    EXPECT_EQ(required["payload"]["latestVersion"], "99.0.0");
    EXPECT_EQ(required["payload"]["message"], "Zolmi 99 is required to record.");
    auto windows = call(*app, {{"sim", "windows"}})["ok"]["app"];
    // Starts as false, so a missing main window fails the check just as a hidden one does.
    bool main_visible = false;
    for (const auto& window : windows) {
        if (window.value("label", "") == "main") main_visible = window.value("visible", false);
    }
    EXPECT_TRUE(main_visible) << windows.dump();
    // Signed in first, so that the refusal below comes from the version policy and not from a
    // missing session.
    sign_in(*app);
    auto refused = call(*app, {{"cmd", "start_recording"}, {"args", {{"mode", "instant"}}}});
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_EQ(refused["err"]["message"], "Zolmi 99 is required to record.");
    // The refusal must also be reported, once, with its own reason code; the idle phase after it
    // shows that no recording was begun.
    auto blocked = telemetry("recording_blocked", 1);
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0]["properties"]["reason_code"], "update_required");
    EXPECT_EQ(call(*app, {{"cmd", "get_recording_state"}})["ok"]["phase"], "idle");
    close(app);
}

TEST_F(UpdatesThroughTheProgram, UpdaterCommandsAskTheConfiguredService) {
    auto app = launch("updater");
    EXPECT_EQ(call(*app, {{"cmd", "get_ready_update"}})["ok"], nullptr);
    // Without an update offered (and nothing staged) there is nothing to install.
    EXPECT_EQ(call(*app, {{"cmd", "restart_to_apply_update"}})["err"], "No update is staged.");
    EXPECT_EQ(call(*app, {{"cmd", "stage_update_in_background"}})["ok"], nullptr);
    // The outcome depends on how the build was configured, so both branches also count manifest
    // requests: none when the key is missing, at least one when the check really ran.
    auto check = call(*app, {{"cmd", "check_for_updates"}});
    if (app_context::updater_public_key_setting().empty()) {
        // A build without the signing key cannot verify any update: the
        // updater is refused before it asks anyone.
        ASSERT_TRUE(check["err"].is_string()) << check.dump();
        EXPECT_TRUE(check["err"].get<std::string>().starts_with("the updater's public key")) << check.dump();
        EXPECT_EQ(releases_.manifest_requests(), 0u);
    } else {
        EXPECT_EQ(check["ok"]["available"], false) << check.dump();
        EXPECT_GE(releases_.manifest_requests(), 1u);
    }
    close(app);
}

TEST_F(UpdatesThroughTheProgram, TheInstallReportIsSentAtTheNextStartAndRemoved) {
    std::filesystem::create_directories(data_dir());
    // A fresh id per run, so the match below proves that the event carries the stored report's id
    // and not one made up when sending.
    const std::string event_id = core::new_uuid_v4_text();
    std::ofstream(data_dir() / "settings.json")
        << nlohmann::json{{"update_install_report",
                           {{"event_id", event_id},
                            {"timestamp", "2025-03-01T09:05:07Z"},
                            {"from_version", "1.1.80"},
                            {"to_version", "1.1.82"}}}}
               .dump();
    auto app = launch("report");
    auto sent = telemetry("desktop_update_install_started", 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["eventId"], event_id);
    // The stored time of the install is sent, not the time of this launch.
    EXPECT_EQ(sent[0]["timestamp"], "2025-03-01T09:05:07Z");
    EXPECT_EQ(sent[0]["properties"]["to_version"], "1.1.82");
    EXPECT_EQ(sent[0]["properties"]["from_version"], "1.1.80");
    close(app);
    // Read after the program has exited, so no later write can put the report back or change the
    // file during the parse.
    std::ifstream settings(data_dir() / "settings.json");
    auto stored = nlohmann::json::parse(settings);
    EXPECT_FALSE(stored.contains("update_install_report")) << stored.dump();
}

TEST_F(UpdatesThroughTheProgram, ARecordingLeftByACrashIsOfferedAndUploadedAgain) {
    upload_.set_complete_ids("video-9", "pub-9");
    const std::string saved = core::new_uuid_v4_text();
    const std::string kept = core::new_uuid_v4_text();
    const auto folder = data_dir() / "recordings";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (saved + ".mp4")) << test::mp4_with_media(300 * 1024);
    // A companion of the saved video. It doesn't count as a recording of its own: three files here
    // give "2 unfinished recordings" below, and it must go together with its video after the
    // upload.
    std::ofstream(folder / (saved + ".cursor.json")) << "{}";
    std::ofstream(folder / (kept + ".mp4")) << test::mp4_with_media(4);

    auto app = launch("recovery");
    // The launch scan tells the user after a few seconds.
    nlohmann::json notifications;
    // Notifications are polled, up to 300 times with 100 ms between, since the scan runs some time
    // after launch.
    for (int i = 0; i < 300; ++i) {
        notifications = call(*app, {{"sim", "notifications"}})["ok"];
        if (!notifications.empty()) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0]["title"], "Zolmi");
    EXPECT_EQ(notifications[0]["body"],
              "2 unfinished recordings are still saved on this computer. Open Zolmi to upload or discard them.");

    auto listed = call(*app, {{"cmd", "list_recoverable_recordings"}})["ok"];
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[0].size(), 4u);

    // Still signed out here, so the retry is refused before any upload; no failure event is
    // expected for it, as the count of two further down shows.
    EXPECT_EQ(call(*app, {{"cmd", "retry_recoverable_recording"}, {"args", {{"recordingId", saved}}}})["err"],
              "Sign in before recovering this recording.");
    sign_in(*app);
    // A refusal whose text holds "401" is not a refused session; a 401 is.
    service_.enqueue("POST", test::kInitiatePath, test::FakeAnswer::json(403, {{"error", "Video 401: Unauthorized"}}));
    auto refused = call(*app, {{"cmd", "retry_recoverable_recording"}, {"args", {{"recordingId", saved}}}});
    EXPECT_EQ(refused["err"], "start recovery upload: initiate raw streaming upload: Video 401: Unauthorized")
        << refused.dump();
    EXPECT_EQ(call(*app, {{"cmd", "get_auth_state"}})["ok"]["signed_in"], true);
    // The same call with a real 401 ends the session, while the 403 above left it alone: the
    // status decides, not the text.
    service_.enqueue("POST", test::kInitiatePath, test::FakeAnswer::json(401, {{"error", "Session expired"}}));
    refused = call(*app, {{"cmd", "retry_recoverable_recording"}, {"args", {{"recordingId", saved}}}});
    EXPECT_TRUE(refused["err"].get<std::string>().ends_with("Session expired")) << refused.dump();
    EXPECT_EQ(call(*app, {{"cmd", "get_auth_state"}})["ok"]["signed_in"], false);
    // Neither failed attempt may cost the user the local copy.
    EXPECT_TRUE(std::filesystem::exists(folder / (saved + ".mp4")));
    // One event for the 403 and one for the 401.
    EXPECT_EQ(telemetry("recording_recovery_failed", 2).size(), 2u);
    // The 401 signed the user out, so a new session is needed before the retry that succeeds.
    sign_in(*app);
    auto retried = call(*app, {{"cmd", "retry_recoverable_recording"}, {"args", {{"recordingId", saved}}}});
    // The whole answer is compared because looking up a missing "ok" also gives null; this way an
    // "err" member would fail the test.
    EXPECT_EQ(retried, nlohmann::json({{"id", bridge_.last_id}, {"ok", nullptr}}));
    auto link = bridge_.wait_event(*app, "share-link-ready");
    ASSERT_FALSE(link.is_null());
    EXPECT_EQ(link["payload"]["public_id"], "pub-9");
    // Once uploaded, the video and its companion are both removed.
    EXPECT_FALSE(std::filesystem::exists(folder / (saved + ".mp4")));
    EXPECT_FALSE(std::filesystem::exists(folder / (saved + ".cursor.json")));
    auto recovered = telemetry("recording_recovered", 1);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0]["properties"]["recovered_from"], saved);
    // The upload runs under a new recording id, and `recovered_from` keeps the tie to the old one.
    EXPECT_NE(recovered[0]["properties"]["recordingId"], saved);
    EXPECT_EQ(call(*app, {{"cmd", "get_recording_state"}})["ok"]["phase"], "idle");

    // Discard, kept by the user: nothing changes.
    call(*app, {{"sim", "answer_dialog"}, {"args", {{"confirmed", false}}}});
    EXPECT_EQ(call(*app, {{"cmd", "discard_recoverable_recording"}, {"args", {{"recordingId", kept}}}})["ok"], false);
    EXPECT_TRUE(std::filesystem::exists(folder / (kept + ".mp4")));
    // Checked between the two discards, so exactly one dialog has been shown so far.
    auto dialogs = call(*app, {{"sim", "dialogs"}})["ok"];
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0]["message_kind"], "warning");
    EXPECT_EQ(dialogs[0]["ok_label"], "Delete");
    EXPECT_EQ(dialogs[0]["cancel_label"], "Keep local copy");
    // The answer is set before the command, because the call below returns only once the dialog
    // has been decided.
    call(*app, {{"sim", "answer_dialog"}, {"args", {{"confirmed", true}}}});
    EXPECT_EQ(call(*app, {{"cmd", "discard_recoverable_recording"}, {"args", {{"recordingId", kept}}}})["ok"], true);
    EXPECT_FALSE(std::filesystem::exists(folder / (kept + ".mp4")));
    // Nothing is left to offer: one recording was uploaded, the other deleted.
    EXPECT_EQ(call(*app, {{"cmd", "list_recoverable_recordings"}})["ok"], nlohmann::json::array());
    close(app);
}

// While a recovered recording uploads, a start and a relaunch into setup are
// refused at once with the answers of an ordinary upload: the person who
// clicked is never kept waiting for the whole upload, nor surprised by a
// recording or a restart long after the click.
TEST_F(UpdatesThroughTheProgram, ARecoveryUploadRefusesAStartAndARelaunchAtOnce) {
    upload_.set_complete_ids("video-8", "pub-8");
    const std::string saved = core::new_uuid_v4_text();
    const auto folder = data_dir() / "recordings";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (saved + ".mp4")) << test::mp4_with_media(64 * 1024);

    auto app = launch("recovery-busy");
    sign_in(*app);
    // Long enough that a start left waiting would come after the click by far.
    service_.delay_path(test::kCompletePath, 20s);
    // Sent without waiting for the answer, since call() would block until the upload is over and
    // leave no moment to test the refusals. The id is kept to collect the answer later.
    const int retry = bridge_.send(*app, {{"cmd", "retry_recoverable_recording"}, {"args", {{"recordingId", saved}}}});
    // Once the completing request has arrived, its answer is held for 20 s, so the commands below
    // surely meet an upload in progress.
    ASSERT_TRUE(service_.wait_for_requests("POST", test::kCompletePath, 1, 60s));
    EXPECT_EQ(call(*app, {{"cmd", "get_recording_state"}})["ok"]["phase"], "uploading");

    // Signed in and without a countdown, so the running upload is what stands in the way of this
    // start.
    auto started = call(*app, {{"cmd", "start_recording"}, {"args", {{"mode", "instant"}, {"countdownSeconds", 0}}}});
    EXPECT_EQ(started["err"]["message"], "a recording is already in progress") << started.dump();
    auto relaunched = call(*app, {{"cmd", "relaunch_into_setup"}});
    EXPECT_EQ(relaunched["err"], "A recording is in progress. Stop it before restarting.") << relaunched.dump();

    // The upload ends as it would have, and nothing started behind it.
    EXPECT_EQ(bridge_.answer(*app, retry)["ok"], nullptr);
    // Idle right after the upload's answer: the refused start was dropped, not queued to run once
    // the upload made room.
    EXPECT_EQ(call(*app, {{"cmd", "get_recording_state"}})["ok"]["phase"], "idle");
    EXPECT_FALSE(std::filesystem::exists(folder / (saved + ".mp4")));  // uploaded, so it went
    close(app);
}

}  // namespace
}  // namespace zolmi
