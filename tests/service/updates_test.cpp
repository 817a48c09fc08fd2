// The release policy, the background updater's staging, and the install with
// its report, against a loopback fake service with a test signing key.

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "service/updates.hpp"
#include "support/checked.hpp"
#include "support/manual_clock.hpp"
#include "updates_fixture.hpp"

namespace zolmi::service::test {
namespace {

using namespace std::chrono_literals;
using zolmi::test::FakeAnswer;

// Versions are compared part by part as numbers, and a missing part counts as 0. That makes "1.2"
// and "1.2.0" equal, so neither is older, and the table asks in both directions to show it.
TEST(VersionIsOlder, ComparesNumericPartsWithoutOverflow) {
    struct Case {
        const char* a;
        const char* b;
        bool older;
    };
    // Comparing as text would put "1.10.0" before "1.9.9"; as numbers 10 is above 9, so it is not
    // older. An empty part also counts as 0: "1..2" reads as 1.0.2, which is not older than 1.0.1.
    // Outer spaces are ignored and a leading sign is accepted.
    const Case cases[] = {
        {"1.1.82", "1.2.0", true},
        {"1.2", "1.2.0", false},
        {"1.2.0", "1.2", false},
        {"1.10.0", "1.9.9", false},
        {"1.2.0-beta", "1.2.0", false},  // "0-beta" is not a number: 0
        {"1.1.82", "1.1.83", true},
        {" 1.1.82 ", "1.1.82", false},
        {"1.99999999999999999999999", "1.5", true},  // out of range counts as 0
        {"-1.0", "0.0", true},
        {"+2.0", "1.9", false},
        {"", "0.0.1", true},
        {"1..2", "1.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(version_is_older(c.a, c.b), c.older) << c.a << " vs " << c.b;
}

// An unknown key is tolerated and a null minimum reads as absent, but a repeated key, a version
// that is not a string, a top level that is not an object, or text after the closing brace makes
// the whole answer unusable.
TEST(LatestRelease, IsReadStrictly) {
    auto ok = parse_latest_release(R"({"version":"2.0.0","minSupportedVersion":null,"extra":1})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->version, "2.0.0");
    EXPECT_FALSE(ok->min_supported_version);
    EXPECT_FALSE(parse_latest_release(R"({"version":"1","version":"2"})"));
    EXPECT_FALSE(parse_latest_release(R"({"version":2})"));
    EXPECT_FALSE(parse_latest_release(R"([])"));
    EXPECT_FALSE(parse_latest_release(R"({"version":"1"} x)"));
}

class ReleasePolicyTest : public UpdatesFixture {};

TEST_F(ReleasePolicyTest, RequirementFollowsTheServiceMinimum) {
    // One patch level above the running version: recording is refused.
    releases_.set_policy({{"version", "1.2.0"}, {"minSupportedVersion", "1.1.83"}});
    // The origin ends in a slash here and has none in the later calls; the request must reach the
    // same path either way. 1.1.82 is older than 1.1.83, so the requirement is recorded.
    check_release_policy(app(), service_.origin() + "/");
    ASSERT_TRUE(policy_->required());
    EXPECT_EQ(out_of_date_message(*policy_),
              "This version of Zolmi (1.1.82) is out of date and can no longer record. Update to continue.");
    auto required = events("update-required");
    ASSERT_EQ(required.size(), 1u);
    EXPECT_EQ(core::json::to_text(required[0].payload),
              R"({"currentVersion":"1.1.82","minSupportedVersion":"1.1.83","latestVersion":"1.2.0","message":null})");
    // The host double counts its calls, so this proves that the main window was brought up exactly
    // once for the new requirement.
    EXPECT_EQ(host_->shown_main.load(), 1);
    auto request = service_.requests("GET", zolmi::test::kReleasesPath).back();
    EXPECT_EQ(request.query, "channel=stable&platform=windows-x86_64");
    EXPECT_EQ(request.header("User-Agent"), "Zolmi-Desktop/1.1.82 (windows)");
    // The policy request must go out without credentials, while still naming the channel, the
    // platform and the running version.
    EXPECT_FALSE(request.header("Authorization"));

    // The service's own sentence is the refusal.
    releases_.set_policy({{"minSupportedVersion", "2.0.0"}, {"updateMessage", "Please update now."}});
    // This answer has no "version" at all. The minimum alone is enough to keep the requirement,
    // and the new message replaces the built sentence.
    check_release_policy(app(), service_.origin());
    EXPECT_EQ(out_of_date_message(*policy_), "Please update now.");

    // Failures keep the requirement: a status, a repeated key, a huge body.
    service_.clear_requests();
    // The second and third bodies would clear the requirement if they were accepted: 1.1.82 is not
    // older than 0.1, and the third names no minimum. A requirement that survives therefore shows
    // that both were rejected as failures. The third is well-formed JSON, so only its size of over
    // 70 KiB can count against it.
    releases_.fail_policy(FakeAnswer::json(503, {{"error", "busy"}}));
    releases_.fail_policy(FakeAnswer::text(200, R"({"minSupportedVersion":"0.1","minSupportedVersion":"0.1"})",
                                           "application/json"));
    releases_.fail_policy(FakeAnswer::text(200, "{\"version\":\"" + std::string(70 * 1024, '1') + "\"}"));
    for (int i = 0; i < 3; ++i) {
        check_release_policy(app(), service_.origin());
        EXPECT_TRUE(policy_->required()) << i;
    }

    // Equal to the running version, blank, or only a version: cleared.
    for (nlohmann::json body : {nlohmann::json{{"minSupportedVersion", "1.1.82"}},
                                nlohmann::json{{"minSupportedVersion", "  "}}, nlohmann::json{{"version", "3.0.0"}}}) {
        // The requirement is put back before each body. Otherwise the first clearing would make
        // the later rounds pass without testing anything.
        policy_->set({"1.1.82", "9", std::nullopt, std::nullopt});
        releases_.set_policy(body);
        check_release_policy(app(), service_.origin());
        EXPECT_FALSE(policy_->required()) << body.dump();
        EXPECT_FALSE(out_of_date_message(*policy_));
    }
}

TEST_F(ReleasePolicyTest, ABusyRecorderPostponesTheCheckInStepsOfTenMinutes) {
    zolmi::test::ManualClock clock;
    core::CancelToken stop;
    std::atomic<bool> idle{false};
    // The poll loop blocks on its clock, so it runs on a thread of its own. It reads the idle flag
    // while this thread writes it, which is why the flag is atomic.
    std::thread loop([&] { poll_release_policy(app(), service_.origin(), [&] { return idle.load(); }, stop, clock); });
    // The loop must have registered its timer before the clock moves. An advance made earlier
    // would not count towards that wait, and the seconds below would no longer add up.
    ASSERT_TRUE(clock.wait_for_timers(1));
    // The first wait is 600 seconds, so at 599 nothing may have been asked yet. The flag is set
    // before the last second so that the loop finds the recorder idle when it wakes.
    clock.advance(599s);
    EXPECT_EQ(releases_.policy_requests(), 0u);
    idle = true;
    clock.advance(1s);  // the first idle moment after the wait
    ASSERT_TRUE(service_.wait_for_requests("GET", zolmi::test::kReleasesPath, 1));
    ASSERT_TRUE(clock.wait_for_timers(1));  // then four hours
    // Four hours are 14400 seconds: one second short of that the count is still 1, and the next
    // second brings the second request.
    clock.advance(14399s);
    EXPECT_EQ(releases_.policy_requests(), 1u);
    clock.advance(1s);
    ASSERT_TRUE(service_.wait_for_requests("GET", zolmi::test::kReleasesPath, 2));
    // Cancelling ends the loop's wait so that the join can return. The thread holds references to
    // the clock, the flag and the token, so it has to finish before they go out of scope.
    stop.cancel();
    loop.join();
}

class StagingTest : public UpdatesFixture {};

TEST_F(StagingTest, CommandsCheckWithoutStagingAndNeverWhileRecording) {
    offer("1.2.0", "package");
    // With false the call stops before it even asks for the manifest, so not only the download is
    // held back.
    stage_update_in_background(app(), false);
    EXPECT_EQ(releases_.manifest_requests(), 0u);
    // A check by command reads the manifest and reports the offer, but the download count stays at
    // 0.
    auto checked = check_for_updates(app());
    ASSERT_TRUE(checked);
    EXPECT_EQ(core::json::to_text(to_json(*checked)),
              R"({"available":true,"currentVersion":"1.1.82","latestVersion":"1.2.0","notes":"Fixes"})");
    EXPECT_EQ(releases_.downloads(), 0u);
    // The staged version is read directly after this call, so the staging has to be complete when
    // it returns.
    stage_update_in_background(app(), true);
    EXPECT_EQ(staged_update_version(*ready_), "1.2.0");
    // After the offer is withdrawn the check reports nothing available, although 1.2.0 was staged
    // a moment ago: the answer follows the service, not the staged package.
    releases_.withdraw();
    EXPECT_EQ(core::json::to_text(to_json(CHECKED_VALUE(check_for_updates(app())))),
              R"({"available":false,"currentVersion":"1.1.82","latestVersion":null,"notes":null})");
}

TEST_F(StagingTest, TheSameVersionIsDownloadedOnceAndANewerOneReplacesIt) {
    offer("1.2.0", "package one");
    // Both calls return true, meaning that an update is staged. The second finds 1.2.0 already
    // there, so there is one download and one "update-ready" event for the two calls.
    ASSERT_EQ(check_and_stage_update(app()), true);
    ASSERT_EQ(check_and_stage_update(app()), true);
    EXPECT_EQ(releases_.downloads(), 1u);
    EXPECT_EQ(events("update-ready").size(), 1u);
    EXPECT_EQ(staged_update_version(*ready_), "1.2.0");

    offer("1.3.0", "package two");
    ASSERT_EQ(check_and_stage_update(app()), true);
    auto files = staged_files();
    // A single remaining file means that the package of 1.2.0 was removed when 1.3.0 took its
    // place; otherwise each release would leave its package in the cache.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "zolmi-1.3.0.update");
    EXPECT_EQ(CHECKED_VALUE(core::read_file(files[0])), "package two");
    auto ready = events("update-ready");
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_EQ(core::json::to_text(ready[1].payload), R"({"version":"1.3.0"})");
    // Three calls staged two versions, so two events are expected. The helper waits for a later
    // marker as well, which would expose an extra event from the repeated call.
    EXPECT_EQ(telemetry("desktop_update_staged", 2).size(), 2u);

    releases_.withdraw();
    // False is the ordinary result when nothing is offered. It differs from a failed check, which
    // returns an error.
    EXPECT_EQ(check_and_stage_update(app()), false);
}

TEST_F(StagingTest, CheckFailuresAreReportedOnceAndDownloadFailuresEachTime) {
    // Two failures are queued, one for each of the two checks below. Both calls return the error,
    // but the repeated failure must not be sent as telemetry again.
    releases_.fail_manifest(FakeAnswer::json(500, {}));
    releases_.fail_manifest(FakeAnswer::json(500, {}));
    for (int i = 0; i < 2; ++i) {
        auto result = check_and_stage_update(app());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "update check failed: update endpoint answered 500 Internal Server Error");
    }
    offer("1.2.0", "package");
    releases_.fail_download(FakeAnswer::text(404, "gone"));
    releases_.fail_download(FakeAnswer::text(404, "gone"));
    for (int i = 0; i < 2; ++i) {
        auto result = check_and_stage_update(app());
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().to_string().starts_with("update download failed: ")) << result.error().to_string();
    }
    // One check failure and two download failures make 3. They are counted by reason because the
    // sends run on several workers and may arrive in a different order.
    auto failures = telemetry("desktop_update_failed", 3);
    ASSERT_EQ(failures.size(), 3u);
    std::map<std::string, int> by_reason;
    for (auto& failure : failures) {
        const auto& props = failure["properties"];
        ++by_reason[props.value("reason_code", "")];
        EXPECT_EQ(props.value("update_platform", ""), "windows-x86_64");
        EXPECT_EQ(props.value("update_channel", ""), "stable");
        if (props.value("reason_code", "") == "update_check_failed") {
            EXPECT_EQ(props.value("error_name", ""), "HttpStatus");
        }
    }
    EXPECT_EQ(by_reason["update_check_failed"], 1);
    EXPECT_EQ(by_reason["update_download_failed"], 2);
    EXPECT_FALSE(staged_update_version(*ready_));
}

TEST_F(StagingTest, AFailedStageKeepsTheEarlierPackageUsable) {
    offer("1.2.0", "package one");
    ASSERT_EQ(check_and_stage_update(app()), true);
    // The new package cannot be written: a folder sits where its file goes.
    std::filesystem::create_directories(staged_files()[0].parent_path() / "zolmi-1.3.0.update" / "x");
    // The failure comes at the last step, after a successful download, where the earlier package
    // could most easily be lost. The record and the file of 1.2.0 must both survive it.
    offer("1.3.0", "package two");
    auto result = check_and_stage_update(app());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().to_string().starts_with("write staged update: ")) << result.error().to_string();
    std::optional<StagedUpdate> staged;
    {
        // The staged record is shared and guarded by this mutex. Copying it under the lock lets
        // the checks below, including the file read, run without holding it.
        std::lock_guard lock(ready_->staged_mutex);
        staged = ready_->staged;
    }
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->update.version, "1.2.0");
    EXPECT_EQ(CHECKED_VALUE(core::read_file(staged->path)), "package one");
}

// The version becomes part of the staged file's name, as in "zolmi-1.3.0.update". Path separators,
// spaces and line breaks are refused so that the name cannot point outside the staging folder;
// dots, hyphens and plus signs pass.
TEST(StagedVersionText, OnlyPlainVersionsNameAFile) {
    EXPECT_TRUE(is_safe_version_text("1.2.0-beta.1+build.7"));
    for (const char* bad : {"", "../1.2.0", "1.2.0/x", "1.2 0", "1.2.0\n", "1.2.0\\x"}) {
        EXPECT_FALSE(is_safe_version_text(bad)) << bad;
    }
}

class InstallTest : public UpdatesFixture {
protected:
    // A recorder double: the phase, the upload slot and the start gate.
    struct Recorder {
        // There is a single permit, and a recording start and an install compete for it, so they
        // cannot both be past the gate.
        core::Semaphore gate{1};
        std::atomic<bool> idle{true};
        std::atomic<bool> uploading{false};
        // The view holds a pointer to the gate and lambdas that capture this object, so the
        // recorder must outlive any view made from it.
        RecorderGate view() {
            return {&gate, [this] { return idle.load(); }, [this] { return uploading.load(); }};
        }
    };
    Recorder recorder_;
};

TEST_F(InstallTest, RefusalsKeepTheStagedUpdate) {
    // With nothing staged the install is refused even though the recorder is idle and no upload is
    // running.
    EXPECT_EQ(install_staged_update(app(), recorder_.view()).error().to_string(), "No update is staged.");
    offer("1.2.0", "package");
    ASSERT_EQ(check_and_stage_update(app()), true);
    // Each refusal is provoked alone: idle is restored before the upload flag is raised. None of
    // them may use up the staged update, so the user can try again later.
    recorder_.idle = false;
    EXPECT_EQ(install_staged_update(app(), recorder_.view()).error().to_string(),
              "A recording is in progress — stop it before restarting.");
    recorder_.idle = true;
    recorder_.uploading = true;
    EXPECT_EQ(install_staged_update(app(), recorder_.view()).error().to_string(),
              "An upload is still finishing — try again in a moment.");
    EXPECT_EQ(staged_update_version(*ready_), "1.2.0");
    EXPECT_FALSE(app().restart_requested());
}

TEST_F(InstallTest, ARecordingStartedWhileTheInstallWaitsIsNeverEndedByTheRestart) {
    offer("1.2.0", "package");
    ASSERT_EQ(check_and_stage_update(app()), true);
    // A download holds the update lock; the restart is asked for meanwhile.
    auto lock = ready_->update_check_lock.acquire();
    // The install blocks on the update lock held above, so it needs a thread of its own; called
    // directly it would never return, because the release comes further down.
    auto install = std::async(std::launch::async, [&] { return install_staged_update(app(), recorder_.view()); });
    // A recording starts while the install waits for the lock: it passes
    // the start gate (the install does not hold it yet) and records.
    {
        // Taking the gate succeeds only while the install is not holding it. An install that took
        // the gate before waiting for the update lock would block recordings for as long as a
        // download lasts.
        auto start = recorder_.gate.acquire();
        recorder_.idle = false;
    }
    // From here the install can go on. It has to look at the recorder after it has both the lock
    // and the gate; an idle state read before the wait would be stale and the restart would cut
    // off the recording.
    lock.release();
    auto result = install.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "A recording is in progress — stop it before restarting.");
    EXPECT_FALSE(app().restart_requested());
    EXPECT_EQ(staged_update_version(*ready_), "1.2.0");
}

TEST_F(InstallTest, ASuccessfulInstallHoldsTheStartGateUntilTheRestart) {
    offer("1.2.0", "package");
    ASSERT_EQ(check_and_stage_update(app()), true);
    ASSERT_TRUE(install_staged_update(app(), recorder_.view()));
    EXPECT_TRUE(app().restart_requested());
    // The permit is kept on purpose after success, unlike after a failed install, where it is
    // given back.
    EXPECT_FALSE(recorder_.gate.try_acquire());  // no recording may start before the process ends
    auto installs = app().state<fw::UpdaterState>().installs();
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].version, "1.2.0");
    EXPECT_TRUE(staged_files().empty());

    // The next start sends the report with what was stored.
    auto stored = CHECKED_VALUE(fw::open_store(app(), kSettingsStoreName))->get(kUpdateInstallReportKey);
    ASSERT_TRUE(stored);
    // The application is rebuilt on the same folders, so the report can only come from disk. It
    // now runs as 1.2.0, the version that was installed.
    start("1.2.0");
    report_update_install(app());
    EXPECT_FALSE(CHECKED_VALUE(fw::open_store(app(), kSettingsStoreName))->get(kUpdateInstallReportKey));
    auto sent = telemetry("desktop_update_install_started", 1);
    ASSERT_EQ(sent.size(), 1u);
    // The identifier and time are those saved at the install, not new ones made when sending. For
    // the same reason "from_version" is still 1.1.82 although the running version is 1.2.0.
    EXPECT_EQ(sent[0]["eventId"], (*stored)["event_id"]);
    EXPECT_EQ(sent[0]["timestamp"], (*stored)["timestamp"]);
    EXPECT_EQ(sent[0]["properties"]["to_version"], "1.2.0");
    EXPECT_EQ(sent[0]["properties"]["from_version"], "1.1.82");
}

TEST_F(InstallTest, AFailedInstallReportsAndLeavesNothingStaged) {
    offer("1.2.0", "package");
    ASSERT_EQ(check_and_stage_update(app()), true);
    // The updater double now answers installs with this error, so the failure comes after the
    // report has been saved.
    app().state<fw::UpdaterState>().fail_installs(core::Error("disk full"));
    auto result = install_staged_update(app(), recorder_.view());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "install failed: disk full");
    // The saved report must be gone, or the next start would send it for an install that did not
    // happen.
    EXPECT_FALSE(CHECKED_VALUE(fw::open_store(app(), kSettingsStoreName))->get(kUpdateInstallReportKey));
    auto failed = telemetry("desktop_update_failed", 1);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["properties"]["reason_code"], "update_install_failed");
    EXPECT_EQ(failed[0]["properties"]["error_name"], "install");
    // The start of the attempt is still reported once, next to the failure. The staged update is
    // used up, so a retry has to download it again.
    EXPECT_EQ(telemetry("desktop_update_install_started", 1).size(), 1u);
    EXPECT_EQ(install_staged_update(app(), recorder_.view()).error().to_string(), "No update is staged.");
    EXPECT_TRUE(recorder_.gate.try_acquire());
}

TEST_F(InstallTest, AStagedFileChangedOnDiskIsNotInstalled) {
    offer("1.2.0", "package");
    ASSERT_EQ(check_and_stage_update(app()), true);
    // The bytes are replaced after staging has verified them. The install must compare the file
    // again before handing it over, so the installer sees no package at all.
    ASSERT_TRUE(core::write_file_atomic(staged_files()[0], "something else"));
    auto result = install_staged_update(app(), recorder_.view());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "read staged update: the file is not the package that was verified");
    EXPECT_TRUE(app().state<fw::UpdaterState>().installs().empty());
    auto failed = telemetry("desktop_update_failed", 1);
    ASSERT_EQ(failed.size(), 1u);
    // The name "read" tells this failure apart from one inside the installer, which is reported as
    // "install".
    EXPECT_EQ(failed[0]["properties"]["error_name"], "read");
}

TEST_F(InstallTest, AMalformedStoredReportIsRemovedAndNotSent) {
    auto store = CHECKED_VALUE(fw::open_store(app(), kSettingsStoreName));
    // The stored value lacks "from_version", which a complete report carries. It must be removed
    // as well as ignored, or it would be read again at each start.
    store->set(std::string(kUpdateInstallReportKey),
               nlohmann::json{{"event_id", "e"}, {"timestamp", "t"}, {"to_version", "1.2.0"}});
    report_update_install(app());
    EXPECT_FALSE(store->get(kUpdateInstallReportKey));
    // With 0 expected, the first wait in the helper ends at once. The proof that nothing was sent
    // rests on the marker, which is sent afterwards and waited for.
    EXPECT_TRUE(telemetry("desktop_update_install_started", 0).empty());
}

TEST_F(InstallTest, InstallUpdateAndRelaunchNeedsAnOffer) {
    EXPECT_EQ(install_update_and_relaunch(app(), recorder_.view()).error().to_string(), "no update available");
    offer("1.2.0", "package");
    // Nothing was staged beforehand: this one call has to find the offer, stage it and install it.
    EXPECT_TRUE(install_update_and_relaunch(app(), recorder_.view()));
    EXPECT_TRUE(app().restart_requested());
}

using InstallDeathTest = InstallTest;

TEST_F(InstallDeathTest, AnInstallerThatEndsTheProcessLeavesTheReportForTheNextStart) {
    offer("1.2.0", "package");
    ASSERT_EQ(check_and_stage_update(app()), true);
    std::optional<StagedUpdate> staged;
    {
        std::lock_guard lock(ready_->staged_mutex);
        staged = ready_->staged;
    }
    ASSERT_TRUE(staged);
    // The updater double will now end the process during the install, so no code after the install
    // can send or save anything.
    app().state<fw::UpdaterState>().set_install_ends_process(true);
    // The install's own steps: the report first, then the package on this
    // thread (the forked child has no pool threads to hand work to).
    save_update_install_report(app(), staged->update.version);
    // The statement runs in a child process, so its changes in memory do not reach this one, but
    // its files do. The child must exit with code 0; returning from the install would fail the
    // test.
    EXPECT_EXIT((void)install_staged_package(app(), *staged), testing::ExitedWithCode(0), "");
    // The report waits in the settings file for the next start.
    start("1.2.0");
    auto stored = CHECKED_VALUE(fw::open_store(app(), kSettingsStoreName))->get(kUpdateInstallReportKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["to_version"], "1.2.0");
    // The first process never got to send its report, so exactly one event must come from this
    // start.
    report_update_install(app());
    EXPECT_EQ(telemetry("desktop_update_install_started", 1).size(), 1u);
}

}  // namespace
}  // namespace zolmi::service::test
