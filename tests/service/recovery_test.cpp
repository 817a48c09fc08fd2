// Recovery of unfinished recordings over a recorder double: the launch scan,
// the list, the re-upload and the discard.

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "service/api_refusal.hpp"
#include "service/recovery.hpp"
#include "support/checked.hpp"
#include "support/manual_clock.hpp"
#include "updates_fixture.hpp"

namespace zolmi::service::test {
namespace {

using namespace std::chrono_literals;

// Each test saves files into folder_, sets the state fields to the situation it needs, and passes
// recorder() to the code under test. What that code did is then read from the recording fields,
// such as upload_ids_, links_ and telemetry_.
class RecoveryTest : public UpdatesFixture {
protected:
    void SetUp() override {
        UpdatesFixture::SetUp();
        // This has to be the folder where the code under test looks for recordings; the spelling
        // test compares recoverable_recording_path with it.
        folder_ = dir_ / "data" / "com.zolmi.desktopapp" / "recordings";
        std::filesystem::create_directories(folder_);
    }

    // Writes the two files that make up a recording and returns the id. The media text is 9 bytes
    // long, which is the size the listing and the upload are later expected to report. Passing an
    // id lets a test create a file under a name the recorder would not use.
    std::string save_recording(std::string id = core::new_uuid_v4_text()) {
        EXPECT_TRUE(core::write_file_atomic(folder_ / (id + ".mp4"), "mp4 bytes"));
        EXPECT_TRUE(core::write_file_atomic(folder_ / (id + ".cursor.json"), "{}"));
        return id;
    }

    // The double: the recorder's state, a purge that lists every UUID-named
    // MP4, an upload whose outcome the test scripts, events kept.
    RecoveryRecorder recorder() {
        RecoveryRecorder out;
        out.clock = &clock_;
        out.start_gate = &gate_;
        out.phase_idle = [this] { return phase_ == "idle"; };
        out.holds_active_recording = [this] { return active_id_.has_value(); };
        // The slot is atomic because tests also run the code under test on a second thread.
        out.has_active_upload = [this] { return slot_.load(); };
        out.active_recording_id = [this] { return active_id_; };
        out.purge = [](const std::filesystem::path& folder, core::SystemTime) -> core::Result<std::vector<RecoverableRecording>> {
            std::vector<RecoverableRecording> rows;
            for (auto& entry : std::filesystem::directory_iterator(folder)) {
                const auto name = entry.path().filename().string();
                // Cuts the name at its first dot and accepts whatever core::parse_uuid accepts, so
                // braced, upper-case and undashed names are listed too. Leaving those out is thus
                // up to the code under test, not to this double.
                if (!name.ends_with(".mp4") || !core::parse_uuid(name.substr(0, name.find('.')))) continue;
                // The file gets a fixed update time of 1 ms and an expiry 604,800,000 ms later,
                // which is seven days, so the JSON text can be compared exactly.
                rows.push_back({name.substr(0, name.find('.')), entry.file_size(), 1, 604800001});
            }
            return rows;
        };
        out.begin_upload = [this](const std::string& id, std::uint64_t bytes) {
            phase_ = "uploading";
            upload_ids_.push_back(id);
            bytes_ = bytes;
        };
        out.end_upload = [this] { phase_ = "idle"; };
        out.start_upload = [this](const std::string& origin, const std::string& token, const std::string& id,
                                  const std::filesystem::path& path) -> core::Result<RecoveryUpload> {
            started_.push_back(origin + " " + token + " " + id + " " + path.filename().string());
            // A scripted failure returns before the slot is taken, so a refused start leaves no
            // active upload behind. The error is copied and stays scripted for later retries until
            // a test replaces it.
            if (initiate_error_) return core::fail(core::Error(*initiate_error_).context("initiate raw streaming upload"));
            slot_ = true;
            // Starting and finishing are separate steps: the slot is already taken when this
            // returns, and the returned function does the rest of the upload when it is called.
            return RecoveryUpload{[this, path]() -> core::Result<ShareLink> {
                // Lists the recordings in the middle of the upload, while the file still exists,
                // to show that the one being uploaded is hidden for a reason other than its file
                // being gone.
                listed_during_upload_ = CHECKED_VALUE(list_recoverable_recordings(app(), recorder())).size();
                std::filesystem::remove(path);  // as the finished upload does
                return ShareLink{"v1", "p1", "https://zolmi.test/s/p1"};
            }};
        };
        out.clear_upload_slot = [this] { slot_ = false; };
        out.share_link_ready = [this](const ShareLink& link) { links_.push_back(link.url); };
        out.reason_code = [](const core::Error&, std::string_view fallback) { return std::string(fallback); };
        out.service_origin = "https://origin.test";
        out.current_access_token = [this] { return token_; };
        out.clear_desktop_session = [this]() -> core::Status {
            ++sign_outs_;
            return {};
        };
        out.track_event = [this](TelemetryEvent event) { telemetry_.push_back(std::move(event)); };
        out.delete_artifacts = [](const std::filesystem::path& media) -> core::Status {
            // Errors are dropped through `ec`, so a missing media or cursor file does not make the
            // deletion fail.
            std::error_code ec;
            std::filesystem::remove(media, ec);
            std::filesystem::remove(media.parent_path() / (media.stem().string() + ".cursor.json"), ec);
            return {};
        };
        return out;
    }

    std::vector<std::string> notification_bodies() {
        std::vector<std::string> out;
        for (auto& n : app().state<fw::Notifications>().shown()) out.push_back(n.body);
        return out;
    }

    std::filesystem::path folder_;
    zolmi::test::ManualClock clock_;
    // A single permit: while a test holds it, an operation that needs the gate finds the recorder
    // busy.
    core::Semaphore gate_{1};
    std::string phase_ = "idle";
    std::optional<std::string> active_id_;
    std::atomic<bool> slot_{false};
    std::vector<std::string> upload_ids_;
    std::uint64_t bytes_ = 0;
    std::vector<std::string> started_;
    std::optional<core::Error> initiate_error_;
    std::vector<std::string> links_;
    std::optional<std::string> token_ = "token-1";
    int sign_outs_ = 0;
    std::vector<TelemetryEvent> telemetry_;
    // Starts at a count that no test here produces, so an upload that never ran cannot pass for
    // one that listed the expected number.
    std::size_t listed_during_upload_ = 99;
};

TEST_F(RecoveryTest, TheLaunchScanWaitsThenNotifiesOnceWithTheCount) {
    struct Case {
        int files;
        // With two files and the first in progress, one is left to count, so the body is the
        // singular text rather than "2 unfinished recordings".
        bool first_in_progress;  // the recording being made is not unfinished
        std::optional<std::string> body;
    };
    const Case cases[] = {
        {0, false, std::nullopt},
        {1, false, "An unfinished recording is still saved on this computer. Open Zolmi to upload or discard it."},
        {3, false, "3 unfinished recordings are still saved on this computer. Open Zolmi to upload or discard them."},
        {1, true, std::nullopt},
        {2, true, "An unfinished recording is still saved on this computer. Open Zolmi to upload or discard it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        // Empties the folder so that files of the previous case are not counted again.
        // Notifications are not cleared, which is why each case compares with the number shown
        // before it.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        active_id_.reset();
        for (int i = 0; i < c.files; ++i) {
            const auto id = save_recording();
            if (i == 0 && c.first_in_progress) active_id_ = id;
        }
        const auto before = notification_bodies().size();
        // The scan blocks on the manual clock, so it needs a thread of its own while this one
        // advances the time.
        auto scan = std::async(std::launch::async, [&] { scan_unfinished_recordings(app(), recorder()); });
        // Waits until the scan has set its timer; advancing earlier could leave it waiting for a
        // moment that never comes.
        ASSERT_TRUE(clock_.wait_for_timers(1));
        EXPECT_EQ(notification_bodies().size(), before);  // nothing before the 4 s
        clock_.advance(4s);
        scan.get();
        auto bodies = notification_bodies();
        if (!c.body) {
            EXPECT_EQ(bodies.size(), before);
        } else {
            ASSERT_EQ(bodies.size(), before + 1);
            EXPECT_EQ(bodies.back(), *c.body);
        }
    }
}

TEST_F(RecoveryTest, TheListLeavesOutTheRecordingInProgressAndTheOneBeingUploaded) {
    const auto recording = save_recording();
    const auto other = save_recording();
    active_id_ = recording;
    auto listed = CHECKED_VALUE(list_recoverable_recordings(app(), recorder()));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].recording_id, other);
    EXPECT_EQ(core::json::to_text(to_json(listed[0])),
              R"({"recording_id":")" + other + R"(","bytes":9,"updated_at_ms":1,"expires_at_ms":604800001})");
    // With no recording in progress both files could be offered again, so a count of 1 during the
    // upload can come only from hiding `other`.
    active_id_.reset();
    // While `other` is uploaded again, only `recording` is offered.
    ASSERT_TRUE(retry_recoverable_recording(app(), recorder(), other));
    EXPECT_EQ(listed_during_upload_, 1u);
}

TEST_F(RecoveryTest, OnlyTheRecordersOwnSpellingOfAnIdNamesAFile) {
    const auto saved = save_recording();
    std::string upper = saved;
    // The cast to unsigned char is needed because std::toupper is undefined for negative char
    // values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string digits = saved;
    std::erase(digits, '-');
    // Files the recorder never writes: each other standard spelling of an id.
    const std::string others[] = {"{" + core::new_uuid_v4_text() + "}", "urn:uuid:" + core::new_uuid_v4_text(),
                                  [] {
                                      auto id = core::new_uuid_v4_text();
                                      for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                                      return id;
                                  }(),
                                  [] {
                                      auto id = core::new_uuid_v4_text();
                                      std::erase(id, '-');
                                      return id;
                                  }()};
    // These names all parse as UUIDs, so the purge double returns five rows in total and the list
    // has to drop four of them.
    for (const auto& id : others) save_recording(id);

    auto listed = CHECKED_VALUE(list_recoverable_recordings(app(), recorder()));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].recording_id, saved);
    for (const auto& id : others) {
        SCOPED_TRACE(id);
        auto result = retry_recoverable_recording(app(), recorder(), id);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "This recording is no longer available for recovery.");
    }
    // The refusals came before any upload was started, although a file with each of those names
    // exists.
    EXPECT_TRUE(started_.empty());

    // Every spelling of the saved id places the same file.
    for (const auto& id : {saved, upper, digits, "{" + saved + "}", "urn:uuid:" + upper}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(CHECKED_VALUE(recoverable_recording_path(app(), id)), folder_ / (saved + ".mp4"));
    }
    // The launch scan counts only the saved recording.
    const auto before = notification_bodies().size();
    auto scan = std::async(std::launch::async, [&] { scan_unfinished_recordings(app(), recorder()); });
    ASSERT_TRUE(clock_.wait_for_timers(1));
    clock_.advance(4s);
    scan.get();
    ASSERT_EQ(notification_bodies().size(), before + 1);
    EXPECT_EQ(notification_bodies().back(),
              "An unfinished recording is still saved on this computer. Open Zolmi to upload or discard it.");
}

TEST_F(RecoveryTest, ASuccessfulRetryUploadsUnderANewIdAndAnnouncesTheLink) {
    const auto saved = save_recording();
    ASSERT_TRUE(retry_recoverable_recording(app(), recorder(), saved));
    ASSERT_EQ(upload_ids_.size(), 1u);
    // The upload gets a fresh id, while the local file keeps its old name; the started_ entry
    // below therefore holds both, the new id and then the saved file name.
    EXPECT_NE(upload_ids_[0], saved);
    EXPECT_EQ(bytes_, 9u);
    EXPECT_EQ(started_[0], "https://origin.test token-1 " + upload_ids_[0] + " " + saved + ".mp4");
    EXPECT_EQ(links_, std::vector<std::string>{"https://zolmi.test/s/p1"});
    EXPECT_EQ(phase_, "idle");
    EXPECT_FALSE(slot_.load());
    ASSERT_EQ(telemetry_.size(), 1u);
    EXPECT_EQ(telemetry_[0].name, "recording_recovered");
    EXPECT_EQ(telemetry_[0].stage, "recovery");
    EXPECT_EQ(telemetry_[0].recording_id, upload_ids_[0]);
    // Telemetry is filed under the new id, so this property is the only link back to the original
    // recording.
    EXPECT_EQ(telemetry_[0].properties["recovered_from"], saved);
    // The permit can be taken again, so the retry gave the gate back when it finished.
    EXPECT_TRUE(gate_.try_acquire());
}

TEST_F(RecoveryTest, RefusalsBeforeTheUploadLeaveEverythingAlone) {
    const auto saved = save_recording();
    struct Case {
        std::string id;
        std::function<void()> arrange;
        std::string text;
    };
    std::string upper = saved;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Case cases[] = {
        {"not-a-uuid", [] {}, "invalid recording_id"},
        {upper, [] {}, "This recording is no longer available for recovery."},
        {core::new_uuid_v4_text(), [] {}, "This recording is no longer available for recovery."},
        {saved, [this] { token_.reset(); }, "Sign in before recovering this recording."},
        {saved, [this] { phase_ = "countdown"; }, "finish the current recording before recovering another one"},
        {saved, [this] { slot_ = true; }, "another upload is already in progress"},
    };
    for (const auto& c : cases) {
        // Restores a state in which a retry could go ahead, so that each case is refused for its
        // own reason and not for one left by the case before.
        token_ = "token-1";
        phase_ = "idle";
        slot_ = false;
        c.arrange();
        auto result = retry_recoverable_recording(app(), recorder(), c.id);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error().to_string(), c.text);
    }
    EXPECT_TRUE(upload_ids_.empty());
    // A refusal before the upload sends no event; one during the start does, as the test of status
    // 401 shows.
    EXPECT_TRUE(telemetry_.empty());
    EXPECT_EQ(sign_outs_, 0);
    EXPECT_TRUE(std::filesystem::exists(folder_ / (saved + ".mp4")));
}

TEST_F(RecoveryTest, OnlyARefusalWithStatus401SignsOut) {
    const auto saved = save_recording();
    // The status travels inside the error and must survive the two layers of context added to it
    // on the way up, since the sign-out depends on it.
    initiate_error_ = api_refusal_error({401, "Your session expired.", std::nullopt, std::nullopt});
    auto result = retry_recoverable_recording(app(), recorder(), saved);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "start recovery upload: initiate raw streaming upload: Your session expired.");
    EXPECT_EQ(sign_outs_, 1);
    ASSERT_EQ(telemetry_.size(), 1u);
    EXPECT_EQ(telemetry_[0].name, "recording_recovery_failed");
    EXPECT_EQ(telemetry_[0].reason_code, "recovery_upload_failed");
    // The phase is idle again after the failure, so a later retry is not turned away as if a
    // recording were still under way.
    EXPECT_EQ(phase_, "idle");
    EXPECT_TRUE(std::filesystem::exists(folder_ / (saved + ".mp4")));

    // A 403 whose text holds "401" (and "Unauthorized") keeps the session.
    initiate_error_ = api_refusal_error({403, "Video 401abc: Unauthorized domain", std::nullopt, std::nullopt});
    // Fails like the first attempt, but the sign-out count stays at 1: the decision rests on the
    // status number, not on the words of the message.
    ASSERT_FALSE(retry_recoverable_recording(app(), recorder(), saved));
    EXPECT_EQ(sign_outs_, 1);
}

TEST_F(RecoveryTest, DiscardAsksAndKeepsOrDeletes) {
    const auto saved = save_recording();
    // Dialog answers come through the main thread's loop.
    std::thread loop([this] { app_->run(); });
    // Ends the main loop and joins its thread on every way out of the test, including a failed
    // ASSERT. It is declared after the thread, so it is destroyed first; a std::thread destroyed
    // while still joinable would terminate the process.
    struct Stop {
        fw::AppHandle app;
        std::thread& loop;
        ~Stop() {
            app.exit(0);
            loop.join();
        }
    } stop{app(), loop};
    auto discard = [&](std::optional<bool> answer) {
        // The answer has to be in place before the discard starts, because the dialog may be
        // handled on the loop's thread at once.
        if (answer) app().state<fw::Dialogs>().script_message_answer(*answer);
        std::promise<core::Result<bool>> done;
        discard_recoverable_recording(app(), recorder(), saved,
                                      [&](core::Result<bool> result) { done.set_value(std::move(result)); });
        // The result arrives through a callback, so the wait turns it into a plain return value
        // and keeps `done` alive until it has been set.
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
        return future.get();
    };
    // Keeping the recording is an ordinary result of false, not an error.
    EXPECT_EQ(discard(false), false);
    EXPECT_TRUE(std::filesystem::exists(folder_ / (saved + ".mp4")));
    auto shown = app().state<fw::Dialogs>().shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Zolmi");
    EXPECT_EQ(shown[0].text, "Delete this unsaved recording? It will be removed permanently.");
    EXPECT_EQ(shown[0].message_kind, "warning");
    EXPECT_EQ(shown[0].ok_label, "Delete");
    EXPECT_EQ(shown[0].cancel_label, "Keep local copy");

    // Holding the only permit stands for a recording or upload under way. The discard then fails
    // even though the user confirmed it.
    auto gate = gate_.acquire();
    auto busy = discard(true);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().to_string(), "wait for the current recording or upload to finish");
    gate.release();

    EXPECT_EQ(discard(true), true);
    EXPECT_FALSE(std::filesystem::exists(folder_ / (saved + ".mp4")));
    // The cursor file goes together with the media; left behind, it would belong to no recording.
    EXPECT_FALSE(std::filesystem::exists(folder_ / (saved + ".cursor.json")));
    EXPECT_EQ(discard(true).error().to_string(), "This recording is no longer available for recovery.");
}

}  // namespace
}  // namespace zolmi::service::test
