/*
 * Exercises the life of a studio recording's record on real files: registering it, finding it,
 * attaching a camera, saving a project and ending an upload. Fixtures put sidecar files beside a
 * small video; once it is registered with a controller, tests compare the record the controller
 * holds, the .studio.json file and what a call answers. One fixture holds the companion write lock
 * to put two writers in a fixed order; another rebuilds answers from parsed trees and compares the
 * texts. Process limits are lowered only in death-test children, so later tests do not inherit
 * them.
 */
#include "projects/studio_records.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../recording/fake_recorder_host.hpp"
#include "core/json.hpp"
#include "core/thread.hpp"
#include "projects/compat_files.hpp"
#include "projects/sidecar_writer.hpp"
#include "projects/studio_files.hpp"
#include "projects/studio_library.hpp"
#include "recording/stop_recording.hpp"
#include "recording/studio_payload.hpp"
#include "studio_record_files.hpp"
#include "support/checked.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::projects {
namespace {

using core::json::Value;
using recording::StudioRecordingDto;

using ::zolmi::test::read_text;

// SetUp leaves a five-byte video with its sidecars but registers nothing, so that a test can first
// plant or break files beside it and then call register_it, which records what lies there at that
// moment.
class StudioRecords : public testing::Test {
protected:
    void SetUp() override {
        std::ofstream(recording_) << "video";
        CursorTrack track;
        track.events = {CursorEvent::move(0, 10, 10), CursorEvent::down(500, 1, 10, 10)};
        write_recording_sidecars(recording_, track, 3000, CaptureViewport::area(0, 0, 100, 100, 100, 100), std::nullopt,
                                 audio_, webcam_, std::nullopt, true);
    }
    // Uses the same webcam and audio settings as the sidecars; 5 is the length of the text "video"
    // and 3000 the duration given to write_recording_sidecars, so the record and the files agree.
    void register_it() {
        register_studio_recording(controller_, "abc", recording_, 5, 3000, std::nullopt, webcam_, audio_);
    }

    // Has to stay the first member: recording_ and folder_ are initialised from it, and members
    // are initialised in the order of their declaration. For the same reason it is destroyed after
    // them.
    test::TempDir dir_;
    std::filesystem::path recording_ = dir_ / "abc.mp4";
    core::ConfinedDir folder_ = CHECKED_VALUE(core::ConfinedDir::open(dir_.path()));
    recording::AudioOptionsDto audio_{};
    // Switched on while no camera file exists, which is the state the compat document calls
    // "pending" until a camera is attached.
    std::optional<recording::WebcamCaptureDto> webcam_ = [] {
        recording::WebcamCaptureDto on;
        on.enabled = true;
        return on;
    }();
    recording::RecordingController controller_ = recording::new_recording_controller("https://zolmi.test");
};

TEST_F(StudioRecords, RegistrationWritesNineteenKeysAndReadsBack) {
    // Both cameras and the damaged cursor file have to lie there before the registration, since
    // that is when the paths and the embedded copies in the record file are taken.
    std::ofstream(dir_ / "abc.camera.mp4") << "mp4";
    std::ofstream(dir_ / "abc.camera.webm") << "webm";
    std::ofstream(dir_ / "abc.cursor.json") << "{broken";
    register_it();
    const Value file = CHECKED_VALUE(core::json::parse(read_text(dir_ / "abc.studio.json")));
    std::vector<std::string> keys;
    // ordered_json keeps members in the order of the file, so the comparison below fixes the order
    // of the keys as well as their names.
    const auto ordered = nlohmann::ordered_json::parse(read_text(dir_ / "abc.studio.json"));
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"recording_id", "public_id", "remote_public_id", "video_id", "share_url",
                                              "local_file_path", "cursor_path", "zoom_path", "camera_path",
                                              "project_path", "oblaro_path", "cursor_json", "zoom_json",
                                              "project_json", "oblaro_json", "webcam", "audio", "bytes",
                                              "duration_ms"}));
    EXPECT_EQ(file["public_id"], "local-abc");
    EXPECT_EQ(file["camera_path"], (dir_ / "abc.camera.webm").string());  // webm wins over mp4
    EXPECT_EQ(file["cursor_path"], (dir_ / "abc.cursor.json").string());
    EXPECT_TRUE(file["cursor_json"].is_null());  // exists, but broken
    // The project path is recorded although no such file exists yet. A project written there later
    // is then picked up by a refresh, without the record file having to change.
    EXPECT_EQ(file["project_path"], (dir_ / "abc.project.json").string());
    EXPECT_TRUE(file["project_json"].is_null());
    EXPECT_EQ(file["zoom_json"].size(), 1u);
    EXPECT_TRUE(file["bytes"].is_number_unsigned());

    auto decoded = recording::studio_recording_record().decode(file);
    ASSERT_TRUE(decoded);
    // The controller holds the record without the companions' contents.
    const StudioRecordingDto held = CHECKED_VALUE(controller_.studio_record().copy());
    EXPECT_EQ(without_reloadable_contents(*decoded), held);
    EXPECT_FALSE(held.cursor_json || held.zoom_json || held.project_json || held.oblaro_json);

    // Each removal starts from the full file, so exactly one member is missing at a time: "bytes"
    // is required and named in the error, while a record without "share_url" still decodes.
    Value missing = file;
    missing.erase("bytes");
    EXPECT_EQ(recording::studio_recording_record().decode(missing).error().to_string(), "missing field `bytes`");
    missing = file;
    missing.erase("share_url");
    EXPECT_TRUE(recording::studio_recording_record().decode(missing));
}

TEST_F(StudioRecords, CurrentRecordByPublicIdAndRefreshFromDisk) {
    register_it();
    // Without an id the held record is answered, whichever it is; with an id, only a record whose
    // public id matches.
    EXPECT_TRUE(current_studio_recording(controller_, folder_, std::nullopt));
    EXPECT_FALSE(current_studio_recording(controller_, folder_, "local-other"));
    // Written after the registration, so its contents can only come from a fresh read of the disk.
    // The answer has its keys sorted: b, a in the file comes out as a, b.
    std::ofstream(dir_ / "abc.project.json") << R"({"b": 1, "a": 2})";
    auto current = current_studio_recording(controller_, folder_, "local-abc");
    ASSERT_TRUE(current);
    EXPECT_EQ(core::json::to_text(*current->project_json), R"({"a":2,"b":1})");
    // The refreshed copy is not stored back.
    EXPECT_FALSE(controller_.studio_record().copy()->project_json);
}

TEST_F(StudioRecords, FindOnDiskByIdOrLatestAndOnlyPlainStems) {
    register_it();
    // With nothing held, the lookup has to go to the files. It also makes the record it finds the
    // controller's current one, as the check on the controller below shows.
    controller_.studio_record().replace(std::nullopt);
    auto found = find_studio_recording(controller_, "local-abc", folder_);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->recording_id, "abc");
    EXPECT_EQ(controller_.studio_record().copy()->recording_id, "abc");
    // The answer has the companions' contents; the controller keeps none of
    // them between calls (each lookup reads them again).
    EXPECT_TRUE(found->oblaro_json && found->cursor_json);
    EXPECT_FALSE(controller_.studio_record().copy()->oblaro_json || controller_.studio_record().copy()->cursor_json);

    // The first id is a recording id without the "local-" prefix, the second leaves an empty stem,
    // and the rest carry separators or double dots. "abc" is refused even though a recording of
    // that id is on disk.
    for (const char* id : {"abc", "local-", "local-../abc", "local-..", "local-sub/abc", "local-/etc/x",
                           "local-C:\\x", "local-a..b"}) {
        EXPECT_FALSE(find_studio_recording(controller_, std::string(id), folder_)) << id;
    }
    // An id outside the folder is not reached even when the file exists there.
    std::filesystem::create_directory(dir_ / "inner");
    EXPECT_FALSE(find_studio_recording(controller_, "local-../abc", CHECKED_VALUE(core::ConfinedDir::open(dir_ / "inner"))));

    // Without an id the latest record is loaded; other JSON files are not records.
    std::ofstream(dir_ / "c.json") << "{}";
    // Copied from the found record, then given its own ids and paths. The optional paths are
    // cleared because they would otherwise still point at the companions of abc.
    StudioRecordingDto newer = *found;
    newer.recording_id = "def";
    newer.public_id = "local-def";
    newer.local_file_path = dir_ / "def.mp4";
    newer.cursor_path = newer.zoom_path = newer.camera_path = newer.oblaro_path = std::nullopt;
    newer.project_path = dir_ / "def.project.json";
    studio_test::write_record_file(newer);
    // Both files were written moments apart, so their times could be too close to order them.
    // Moving abc one hour behind def makes def the latest beyond doubt.
    std::filesystem::last_write_time(dir_ / "abc.studio.json",
                                     std::filesystem::last_write_time(dir_ / "def.studio.json") - std::chrono::hours(1));
    EXPECT_EQ(find_studio_recording(controller_, std::nullopt, folder_)->recording_id, "def");
    EXPECT_FALSE(open_studio_folder(dir_ / "missing"));
}

TEST_F(StudioRecords, AttachingACameraRefreshesTheCompatFiles) {
    register_it();
    // An id that is not the held record's is turned away, and the state read next is still the one
    // the registration left.
    EXPECT_FALSE(attach_studio_webcam_sidecar(controller_, folder_, "local-other", dir_ / "abc.camera.webm"));

    // Before: webcam on but no file.
    const Value before = CHECKED_VALUE(core::json::parse(read_text(dir_ / "abc.oblaro.json")));
    EXPECT_EQ(before["recording"]["camera"]["trackMode"], "pending");
    EXPECT_EQ(before["recordInfo"]["files"].size(), 2u);

    const auto camera = dir_ / "abc.camera.webm";
    std::ofstream(camera) << "webm!";
    auto updated = attach_studio_webcam_sidecar(controller_, folder_, "local-abc", camera);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->camera_path, camera);
    const Value after = CHECKED_VALUE(core::json::parse(read_text(dir_ / "abc.oblaro.json")));
    // The document in the answer and the one on disk have to be the same text, so a caller can use
    // the answer without reading the file again.
    EXPECT_EQ(core::json::to_text(after), core::json::to_text(*updated->oblaro_json));
    EXPECT_EQ(after["recording"]["camera"]["trackMode"], "separate");
    EXPECT_EQ(after["recording"]["webcamFileName"], "abc.camera.webm");
    // The size is measured from the file itself: "webm!" is five bytes.
    EXPECT_EQ(after["files"]["webcamVideo"]["size"], 5);
    EXPECT_EQ(after["playerProps"]["showCamera"], true);
    EXPECT_EQ(after["playerProps"]["oblaroCompat"]["cameraFileName"], "abc.camera.webm");
    ASSERT_EQ(after["recordInfo"]["files"].size(), 3u);  // appended
    EXPECT_EQ(after["recordInfo"]["files"][2], build_webcam_file_entry(camera));
    // The player props file repeats one member of the compat document, so both have to move
    // together when the camera comes in.
    const Value props = CHECKED_VALUE(core::json::parse(read_text(dir_ / "abc.player-props.json")));
    EXPECT_EQ(props, after["playerProps"]);
    const Value studio = CHECKED_VALUE(core::json::parse(read_text(dir_ / "abc.studio.json")));
    EXPECT_EQ(studio["camera_path"], camera.string());

    // Again, with an mp4: the webcam entry is replaced in place.
    const auto mp4 = dir_ / "abc.camera.mp4";
    std::ofstream(mp4) << "mp4";
    // The webm still lies beside the mp4, yet the attachment goes by the path it is given. Entry 2
    // changes from the webm to the mp4 and the count stays at three; appending again would have
    // made it four.
    attach_studio_webcam_sidecar(controller_, folder_, "local-abc", mp4);
    const Value again = CHECKED_VALUE(core::json::parse(read_text(dir_ / "abc.oblaro.json")));
    ASSERT_EQ(again["recordInfo"]["files"].size(), 3u);
    EXPECT_EQ(again["recordInfo"]["files"][2]["filename"], "abc.camera.mp4");

    // A refresh finds the webm first; once it is deleted, the mp4; then none.
    std::filesystem::remove(camera);
    EXPECT_EQ(current_studio_recording(controller_, folder_, std::nullopt)->camera_path, mp4);
    std::filesystem::remove(mp4);
    EXPECT_FALSE(current_studio_recording(controller_, folder_, std::nullopt)->camera_path);
}

TEST_F(StudioRecords, AFailedCompatWriteStillAnswersTheEditedDocument) {
    // The compat files cannot be written (files are capped at 4 KiB in the
    // child that attaches): the record still carries the document with the
    // camera, and the file on disk is left as it was.
    register_it();
    const auto camera = dir_ / "abc.camera.webm";
    std::ofstream(camera) << "webm";
    const std::string before = read_text(dir_ / "abc.oblaro.json");
    // The test means something only if the document is larger than the cap. Were it smaller, the
    // write in the child would succeed and no failure would be seen.
    ASSERT_GT(before.size(), 4096u);
    // Runs in the child of EXPECT_EXIT and reports by exit code: 3 when there is no answer, no
    // document in it, or the file changed; 4 when the document lacks the camera; 0 otherwise. It
    // leaves through _Exit, so nothing of the fixture is torn down in the child.
    const auto attach_capped = [&] {
        // A write past RLIMIT_FSIZE raises SIGXFSZ, which ends a process by default. With the
        // signal ignored the write fails with an error instead, which is the failure this test
        // wants.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit capped{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &capped);
        auto updated = attach_studio_webcam_sidecar(controller_, folder_, "local-abc", camera);
        if (!updated || !updated->oblaro_json || read_text(dir_ / "abc.oblaro.json") != before) std::_Exit(3);
        // The document in an answer may be held as text rather than as a tree, so it is printed
        // and parsed before its members are looked up.
        const Value document = CHECKED_VALUE(core::json::parse(core::json::to_text(*updated->oblaro_json)));
        std::_Exit(document["recording"]["camera"]["trackMode"] == "separate" ? 0 : 4);
    };
    EXPECT_EXIT(attach_capped(), testing::ExitedWithCode(0), "");
}

TEST_F(StudioRecords, ARefreshWaitsWhileAnotherWritesTheSameRecording) {
    register_it();
    StudioRecordingDto record = CHECKED_VALUE(controller_.studio_record().copy());
    record.audio = audio_;
    // Flipping the microphone setting makes this record disagree with the files. The refresh then
    // has something to write, and a write that came too early would show as a changed document.
    record.audio->include_mic = !audio_.include_mic;
    const std::string before = read_text(dir_ / "abc.oblaro.json");
    std::atomic<bool> refreshed = false;
    // Declared outside the block so that it can be joined after the lock is released. Joining
    // inside the block would wait for a thread that is itself waiting for the lock.
    std::thread refresh;
    {
        // The extra "." checks that the lock goes by the file and not by the spelling of its path;
        // with two separate locks the refresh would not wait here.
        const auto held = lock_studio_companion_writes(dir_ / "." / "abc.mp4");  // the same file, spelt otherwise
        refresh = std::thread([&] {
            refresh_studio_recording(folder_, record);
            refreshed = true;
        });
        // The refresh has read and now waits for the lock: it must not write.
        EXPECT_TRUE(zolmi::test::eventually([&] { return held.holders_and_waiters() == 2; }));
        // Two are counted on the lock, this test and the refresh, so the refresh has reached it
        // and cannot have finished while the block still holds it.
        EXPECT_FALSE(refreshed);
        EXPECT_EQ(read_text(dir_ / "abc.oblaro.json"), before);
    }
    refresh.join();
    // Once the lock is free the refresh writes its flipped setting, which shows that it was
    // delayed and not dropped.
    EXPECT_NE(read_text(dir_ / "abc.oblaro.json"), before);
}

TEST_F(StudioRecords, ConcurrentRefreshesLeaveTheFilesOfOneWriter) {
    // Two refreshes that disagree (microphone on, microphone off) race; each
    // writes four files, and after every race all four are whole and come
    // from the same refresh.
    register_it();
    const StudioRecordingDto held = CHECKED_VALUE(controller_.studio_record().copy());
    // A single race may happen to run one thread after the other, so it is repeated; the trace
    // names the round that failed.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // A starting gate: each thread adds one and spins until it reads 2, so neither begins its
        // refresh before the other is running.
        std::atomic<int> ready = 0;
        std::vector<std::thread> threads;
        for (const bool mic : {true, false}) {
            threads.emplace_back([&, mic] {
                StudioRecordingDto record = held;
                // Each thread changes its own copy; the shared record is only read, so the race is
                // confined to the files.
                record.audio = audio_;
                record.audio->include_mic = mic;
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                refresh_studio_recording(folder_, record);
            });
        }
        for (auto& t : threads) t.join();
        const auto document = core::json::parse(read_text(dir_ / "abc.oblaro.json"));
        const auto props = core::json::parse(read_text(dir_ / "abc.player-props.json"));
        const auto info = core::json::parse(read_text(dir_ / "abc.record-info.json"));
        const auto project = core::json::parse(read_text(dir_ / "abc.oblaro-project.json"));
        ASSERT_TRUE(document && props && info && project);
        // Whichever refresh came last decides the value, so the test takes it from the document
        // and holds the other three files to it. The player props store the opposite sense:
        // microphone true goes with "muteMic" false.
        const bool mic = (*document)["recording"]["hasMicrophone"].get<bool>();
        ASSERT_EQ((*props)["muteMic"], !mic);
        ASSERT_EQ((*info)["audio"]["includeMic"], mic);
        ASSERT_EQ((*project)["recording"]["hasMicrophone"], mic);
    }
}

TEST_F(StudioRecords, LookupsDoNotWaitForACameraAttachmentOfTheSameRecording) {
    // An attachment of a large recording reads and writes hundreds of MB; a
    // share-status poll in the meantime needs only the record's ids.
    register_it();
    std::ofstream(dir_ / "abc.camera.webm") << "webm";
    // Kept in an optional so that it can be released at two places: early when a poll gets stuck,
    // or after the loop when none did.
    std::optional<CompanionWriteLock> held(lock_studio_companion_writes(recording_));  // the attachment is mid-write
    std::thread attach([&] { attach_studio_webcam_sidecar(controller_, folder_, "local-abc", dir_ / "abc.camera.webm"); });
    bool waited = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // The attachment reaches the lock at some unknown moment, so one poll could come too early to
    // meet it. Polling for a second covers the time before and after it starts to wait.
    while (!waited && std::chrono::steady_clock::now() < until) {
        auto poll =
            std::async(std::launch::async, [&] { return current_studio_record_paths(controller_, folder_, "local-abc"); });
        // Twenty seconds is far beyond what a lookup needs, so running out of time is taken to
        // mean that the poll is blocked.
        if (poll.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            waited = true;
            // Has to happen before the end of this round: the future comes from std::async, and
            // its destructor waits for the task. With the lock still held, a blocked poll would
            // hang the test here instead of failing it.
            held.reset();  // let both finish
        } else {
            EXPECT_EQ(poll.get()->recording_id, "abc");
        }
    }
    // Does nothing if the loop has already released the lock. It has to come before the join,
    // because the attachment cannot finish while the lock is held.
    held.reset();
    EXPECT_FALSE(waited) << "the poll waited behind the attachment";
    attach.join();
    // After the release the attachment runs to its end, so the polls passed it by without
    // disturbing what it writes.
    EXPECT_EQ(CHECKED_VALUE(core::json::parse(read_text(dir_ / "abc.studio.json")))["camera_path"],
              (dir_ / "abc.camera.webm").string());
}

// The upload's end and a camera save of one recording both rewrite its
// record file from the controller's record: the one that writes last keeps
// the other's change, in the file, in the controller and in what it answers.
class StudioRecordRace : public StudioRecords {
protected:
    // The camera file is written after the registration, so the registered record names no camera
    // and the camera path can only come from save_camera.
    void SetUp() override {
        StudioRecords::SetUp();
        register_it();
        std::ofstream(camera_) << "webm";
    }

    // Starts the end of an upload whose worker thread has the link at once, so the tests control
    // only the moment the record is written. The caller has to join the returned thread before the
    // fixture goes, since it uses the controller and host_.
    std::thread finish_upload(recording::RecordingServices services) {
        auto finish = CHECKED_VALUE(core::spawn_thread(
            {.name = "finish"}, [link = link_]() -> core::Result<recording::ShareLink> { return link; }));
        // The lambda is mutable because finish is moved on to finish_studio_upload, which a const
        // capture would not allow.
        return std::thread([this, services = std::move(services), finish = std::move(finish)]() mutable {
            recording::finish_studio_upload(host_, services, controller_, "abc", nullptr, std::move(finish));
        });
    }
    // The answer goes to saved_ without a lock, so a test may read saved_ only after joining this
    // thread.
    std::thread save_camera() {
        return std::thread(
            [this] { saved_ = attach_studio_webcam_sidecar(controller_, folder_, "local-abc", camera_); });
    }
    // Watches the controller rather than the file: the link shows up here before the record is
    // written, and the tests wait for that moment.
    bool linked() const {
        auto held = controller_.studio_record().copy();
        return held && held->share_url == link_.url;
    }
    auto published() const -> std::optional<decltype(recording::test::FakeRecorderHost::Event::payload)> {
        // The upload's thread may be adding events while a test looks, so the list is read under
        // the host's mutex. The first matching event is copied out, because a reference would
        // outlive the lock.
        std::lock_guard lock(host_->mutex);
        for (const auto& event : host_->events) {
            if (event.name == "studio-recording-updated") return event.payload;
        }
        return std::nullopt;
    }
    // A template so that the parsed record file and an event's payload go through the same checks,
    // whatever JSON type each of them has.
    template <class Json>
    void expect_both(const Json& record) const {
        EXPECT_EQ(record["share_url"], link_.url);
        EXPECT_EQ(record["remote_public_id"], link_.public_id);
        EXPECT_EQ(record["video_id"], link_.video_id);
        EXPECT_EQ(record["camera_path"], camera_.string());
    }
    // Covers the two places that last, the file and the controller. What the camera save answered
    // and what the event carried is checked by each test, as the order of the writers differs.
    void expect_both_kept() const {
        expect_both(CHECKED_VALUE(core::json::parse(read_text(dir_ / "abc.studio.json"))));
        const StudioRecordingDto held = CHECKED_VALUE(controller_.studio_record().copy());
        EXPECT_EQ(held.share_url, link_.url);
        EXPECT_EQ(held.remote_public_id, link_.public_id);
        EXPECT_EQ(held.camera_path, camera_);
    }

    // In order the video id, the public id and the URL; the record keeps them as video_id,
    // remote_public_id and share_url.
    const recording::ShareLink link_{"v1", "p1", "https://zolmi.test/v/p1"};
    const std::filesystem::path camera_ = dir_ / "abc.camera.webm";
    std::shared_ptr<recording::test::FakeRecorderHost> host_ = std::make_shared<recording::test::FakeRecorderHost>();
    std::optional<StudioRecordingDto> saved_;
};

TEST_F(StudioRecordRace, AnUploadEndingDuringACameraSaveWritesTheCameraToo) {
    // The camera save has copied the record and waits to write it; the
    // upload's end puts its link in the controller's record meanwhile and
    // writes after the camera save.
    std::optional<CompanionWriteLock> held(lock_studio_companion_writes(recording_));
    std::thread camera = save_camera();
    // The count of two is this test and the camera save. Going on earlier could let the link
    // arrive before the save has made its copy, and there would be no stale copy to test.
    EXPECT_TRUE(test::eventually([&] { return held->holders_and_waiters() == 2; }));
    std::promise<void> camera_saved;
    // A shared future can be copied into the lambda below, and the lambda itself stays copyable; a
    // plain future could only be moved.
    std::shared_future<void> go = camera_saved.get_future().share();
    recording::RecordingServices services;
    services.write_studio_metadata = [go](const recording::RecordingController& controller, StudioRecordingDto record) {
        // Holds the upload back until the camera save has been joined. The limit of 30 s turns a
        // missed signal into a failed check instead of a hang.
        EXPECT_EQ(go.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // Taken only after the wait. Taken before it, the lock would keep the camera save from
        // finishing, and the signal would come only after the wait had run out.
        const auto serialised = lock_studio_companion_writes(record.local_file_path);
        return rewrite_studio_metadata(controller, std::move(record), serialised);
    };
    std::thread upload = finish_upload(std::move(services));
    // The link has to be in the controller before the camera save is let go; only then does the
    // save meet a record that changed after it was copied.
    EXPECT_TRUE(test::eventually([&] { return linked(); }));
    held.reset();
    // The join comes before the signal, which fixes the order of the two writes: camera first,
    // upload second.
    camera.join();
    camera_saved.set_value();
    upload.join();

    expect_both_kept();
    ASSERT_TRUE(saved_);
    EXPECT_EQ(saved_->share_url, link_.url);
    const auto event = published();
    ASSERT_TRUE(event);
    // The event is published by the upload's end, yet it has to name the camera that the other
    // thread saved in the meantime.
    expect_both(*event);
}

TEST_F(StudioRecordRace, ACameraSaveWaitingBehindAnUploadsEndKeepsTheLink) {
    // The camera save has copied the record before the link came and waits;
    // the upload's end writes under the lock this test holds for it, then
    // the camera save writes.
    std::optional<CompanionWriteLock> held(lock_studio_companion_writes(recording_));
    std::thread camera = save_camera();
    EXPECT_TRUE(test::eventually([&] { return held->holders_and_waiters() == 2; }));
    recording::RecordingServices services;
    // Writes under the lock this test already holds. Taking it again here would leave the upload
    // waiting behind the test, which in turn waits for the upload in the join below.
    services.write_studio_metadata = [&](const recording::RecordingController& controller, StudioRecordingDto record) {
        return rewrite_studio_metadata(controller, std::move(record), *held);
    };
    finish_upload(std::move(services)).join();
    // The file as it stands between the two writes: the link is there and the camera is not. This
    // shows that the upload wrote first and that the camera save is still waiting.
    const Value first = CHECKED_VALUE(core::json::parse(read_text(dir_ / "abc.studio.json")));
    EXPECT_EQ(first["share_url"], link_.url);
    EXPECT_TRUE(first["camera_path"].is_null());
    // Lets the camera save write. Its copy dates from before the link, so writing that copy
    // unchanged would take the link out of the file again.
    held.reset();
    camera.join();

    expect_both_kept();
    ASSERT_TRUE(saved_);
    expect_both(recording::studio_record_payload(*saved_));
}

TEST_F(StudioRecordRace, ARecordReplacedBeforeTheUploadsEndWritesIsWrittenAsTheUploadHadIt) {
    // Another recording became the current one: the upload's copy is written
    // and the newer record is left alone.
    std::optional<StudioRecordingDto> current = controller_.studio_record().copy();
    ASSERT_TRUE(current);
    StudioRecordingDto linked = *current;
    linked.share_url = link_.url;
    // Only the recording id differs from the registered record, while the video path is the same,
    // so the id alone has to tell the rewrite that another recording is current.
    StudioRecordingDto newer = *current;
    newer.recording_id = "newer";
    controller_.studio_record().replace(newer);
    const auto serialised = lock_studio_companion_writes(recording_);
    // The answer is the record as it was written, so it carries the link even though the
    // controller holds something else.
    const StudioRecordingDto written = rewrite_studio_metadata(controller_, linked, serialised);
    EXPECT_EQ(written.share_url, link_.url);
    EXPECT_EQ(CHECKED_VALUE(core::json::parse(read_text(dir_ / "abc.studio.json")))["share_url"], link_.url);
    EXPECT_EQ(controller_.studio_record().copy(), newer);
}

TEST_F(StudioRecords, RecordFilesSkipTheEmbeddedCopiesOfCompanionsTheyName) {
    register_it();
    StudioRecordingDto record = CHECKED_VALUE(controller_.studio_record().copy());
    // The record names a cursor file, so this copy counts as reloadable and is to be dropped on
    // reading, whatever it contains. Being an array that is not empty, it also gives the cases
    // below a bracket to search for.
    record.cursor_json = Value::array({1, 2});
    record.zoom_path.reset();
    record.zoom_json = Value{{"kept", true}};  // no file to read it from again: kept
    // The pretty form puts one space after a colon, and the searches in the cases below rely on
    // that.
    const std::string text = core::json::to_pretty_text(recording::to_json(record));

    struct Case {
        std::string name;
        std::string text;
        bool read;
    };
    // The same record as a bare array: the values in member order without their names. Each value
    // is printed and parsed again to get from the ordered type to Value.
    const std::string array_form = core::json::to_text(
        [&] {
            Value out = Value::array();
            const auto ordered = nlohmann::ordered_json::parse(text);
            for (const auto& [key, value] : ordered.items()) out.push_back(Value::parse(value.dump()));
            return out;
        }());
    // Cases that put a member in front drop the opening brace of the text with substr(1) and bring
    // their own. Cases that alter the cursor copy hand the rest of the old array to an unknown
    // member "x", which keeps the brackets balanced, so only the planted fault can decide the
    // outcome.
    for (const Case& c : std::vector<Case>{
             {"object", text, true},
             {"array", array_form, true},
             {"repeated key", "{\"bytes\": 1, " + text.substr(1), false},
             {"repeated key inside a skipped copy", [&] {
                  std::string t = text;
                  // The 16 characters replaced run from the opening quote of the name up to and
                  // including the bracket. A repeated key passes here because the copy is skipped,
                  // whereas one at the record's own level is refused.
                  t.replace(t.find("\"cursor_json\": ["), 16, "\"cursor_json\": {\"a\":1,\"a\":2}, \"x\": [");
                  return t;
              }(), true},
             {"truncated", text.substr(0, text.size() / 2), false},
             {"a NUL after the value", text + std::string(1, '\0') + "{}", false},
             {"too deep", "{\"cursor_json\": " + std::string(200, '[') + std::string(200, ']') + "}", false},
             {"too deep inside a skipped copy", [&] {
                  std::string t = text;
                  // Skipping a copy does not lift the limit on nesting: 130 levels are refused
                  // here, although the contents would have been thrown away.
                  t.replace(t.find("\"cursor_json\": ["), 16,
                            "\"cursor_json\": " + std::string(130, '[') + std::string(130, ']') + ", \"x\": [");
                  return t;
              }(), false},
             {"not JSON inside a skipped copy", [&] {
                  std::string t = text;
                  // 1e400 is well formed but too large for a double, and the record is refused for
                  // it even inside a skipped copy.
                  t.replace(t.find("\"cursor_json\": ["), 16, "\"cursor_json\": [1e400], \"x\": [");
                  return t;
              }(), false},
             {"a wrong type", [&] {
                  std::string t = text;
                  // Replaces the ten characters of the member, turning the number 5 into the
                  // string "5"; the reader does not convert it.
                  t.replace(t.find("\"bytes\": 5"), 10, "\"bytes\": \"5\"");
                  return t;
              }(), false},
             {"a member past its cap", [&] {
                  std::string t = text;
                  // Replaces the 21 characters of the member with a value of 2 MiB, 2097152
                  // letters, in a field that normally holds a short id.
                  t.replace(t.find("\"recording_id\": \"abc\""), 21,
                            "\"recording_id\": \"" + std::string(2u << 20, 'v') + "\"");
                  return t;
              }(), false},
             {"unknown members passed over", "{\"x\": [1, {\"a\": 1, \"a\": 2}], " + text.substr(1), true},
             {"an unknown member that is not JSON", "{\"x\": [1,], " + text.substr(1), false},
             {"trailing characters", text + " x", false},
             {"empty", "", false},
             {"a scalar", "5", false},
             {"an array too long", array_form.substr(0, array_form.size() - 1) + ",null]", false},
         }) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_studio_record_text(c.text);
        ASSERT_EQ(static_cast<bool>(decoded), c.read) << (decoded ? "" : decoded.error().chain());
        // A refused text has no record to look into, so the checks below are for the accepted
        // cases.
        if (!c.read) continue;
        EXPECT_EQ(decoded->recording_id, "abc");
        EXPECT_FALSE(decoded->cursor_json);  // its file is read instead
        EXPECT_FALSE(decoded->oblaro_json);
        // A copy whose file is not named is kept as its checked text.
        ASSERT_TRUE(decoded->zoom_json && record.zoom_json);
        // The copy stays text and is not a tree, so it is compared through its printed form.
        EXPECT_TRUE(core::json::is_text_node(*decoded->zoom_json));
        EXPECT_EQ(core::json::to_text(*decoded->zoom_json), core::json::to_text(*record.zoom_json));
        EXPECT_EQ(decoded->bytes, 5u);
    }
}

TEST_F(StudioRecords, AHugeEmbeddedCopyIsNeverBuilt) {
    // A record whose embedded cursor copy is a dense array: as a tree it
    // would take ~16 bytes an element, far past the headroom the reader is
    // given below.
    register_it();
    std::string text = read_text(dir_ / "abc.studio.json");
    // The name with its quotes, the colon and the space make 15 characters, so this is where the
    // value starts.
    const auto at = text.find("\"cursor_json\": ") + 15;
    // The comma and the two-space indent belong to the pretty form. Had the layout changed, the
    // search would fail and the check below would stop the test before the replacement.
    const auto end = text.find(",\n  \"zoom_json\"");
    ASSERT_NE(end, std::string::npos);
    // The length is odd so that the pattern closes evenly: seven characters would give [0,0,0].
    // Here 25165825 characters hold 12582912 elements, and at 16 bytes each a tree would need 192
    // MiB, twice the headroom.
    std::string dense((24u << 20) + 1, '0');  // "[0,0,...,0]"
    // Puts a comma at each even position between the brackets; the odd positions keep their zeros.
    for (std::size_t i = 2; i + 2 < dense.size(); i += 2) dense[i] = ',';
    dense.front() = '[';
    dense.back() = ']';
    text.replace(at, end - at, dense);
    std::ofstream(dir_ / "abc.studio.json", std::ios::trunc) << text;
    // clear alone keeps the capacity. shrink_to_fit asks for the memory to be given back, so that
    // two buffers of about 24 MiB do not stay in the process the child starts from.
    text.clear();
    text.shrink_to_fit();
    dense.clear();
    dense.shrink_to_fit();

    const auto read_within_headroom = [&] {
        // Address space now and 96 MiB more: enough to stream the file, not
        // to hold its copy.
        std::ifstream statm("/proc/self/statm");
        // The first number in statm is the total size of the process in pages. With 10000 pages of
        // 4096 bytes the limit would be 40960000 + 100663296 = 141623296 bytes.
        std::uint64_t pages = 0;
        statm >> pages;
        const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (96u << 20);
        const rlimit bounded{limit, limit};
        ::setrlimit(RLIMIT_AS, &bounded);
        auto record = read_studio_record(folder_, "abc.studio.json");
        // The cursor file is named in the record, so the embedded copy has to be absent from the
        // result. Exit code 3 stands for a failed read, a wrong id or a copy that was kept.
        std::_Exit(record && record->recording_id == "abc" && !record->cursor_json ? 0 : 3);
    };
    EXPECT_EXIT(read_within_headroom(), testing::ExitedWithCode(0), "");
}

// An embedded copy whose companion the record does not name is kept as its
// validated text, never built: it is answered byte for byte as a tree would
// be, and a broken one refuses the record as before.
TEST(StudioRecordText, EmbeddedCopiesWithoutTheirFilesAreKeptAsText) {
    // An object left open after a comma: each use adds its own members and the closing brace. It
    // names no companion paths, so each embedded copy counts as the only one there is.
    const std::string head = R"({"recording_id":"abc","public_id":"local-abc","local_file_path":"/r/abc.mp4",)"
                             R"("bytes":5,"duration_ms":3000,)";
    const auto record = CHECKED_VALUE(decode_studio_record_text(
        head + R"("cursor_json":{"z":[1, 2.50, "s"],"a":{"b":null}},"zoom_json":[{"start":1}],"project_json":7})"));
    ASSERT_TRUE(record.cursor_json && record.zoom_json && record.project_json);
    EXPECT_TRUE(core::json::is_text_node(*record.cursor_json));
    // Kept as text does not mean kept as spelt: the keys come out sorted, the blanks are gone and
    // 2.50 is printed as 2.5.
    EXPECT_EQ(core::json::to_text(*record.cursor_json), R"({"a":{"b":null},"z":[1,2.5,"s"]})");
    EXPECT_EQ(core::json::to_text(*record.zoom_json), R"([{"start":1}])");
    EXPECT_EQ(*record.project_json, 7);
    // A member that is absent from the text leaves its field empty, and the record is still
    // accepted.
    EXPECT_FALSE(record.oblaro_json);

    // A repeated key, a trailing comma and half of a surrogate pair. The repeated key is refused
    // here, unlike in a skipped copy, because this text will be answered to callers.
    for (const char* copy : {R"({"a":1,"a":2})", R"([1,])", R"(["\ud800"])"}) {
        EXPECT_FALSE(decode_studio_record_text(head + R"("cursor_json":)" + copy + "}")) << copy;
    }
}

// A project is saved only when the reader of project files takes it back:
// one exactly at the cap is written and read back, one a byte longer is
// refused with its error and the project saved before stays.
TEST_F(StudioRecords, AProjectIsSavedOnlyWithinTheCapItIsReadWith) {
    register_it();
    // The size of everything but the padding in the pretty form: 15 bytes, counting both line
    // breaks and the indent. The padding then fills the file to the cap exactly.
    const std::size_t around = core::json::to_pretty_text(Value{{"pad", ""}}).size();
    const std::size_t room = kMaxStudioProjectBytes - around;

    auto saved = save_native_studio_project(controller_, folder_, "local-abc", Value{{"pad", std::string(room, 'a')}});
    ASSERT_TRUE(saved) << saved.error().to_string();
    // The cap is inclusive: a file of exactly this size is written, and the lookup below reads it
    // back.
    EXPECT_EQ(std::filesystem::file_size(dir_ / "abc.project.json"), kMaxStudioProjectBytes);
    {
        auto record = current_studio_recording(controller_, folder_, "local-abc");
        ASSERT_TRUE(record && record->project_json);
        const std::string text = core::json::to_text(*record->project_json);
        // The answer is in compact form, where the text around the padding takes 10 characters
        // instead of 15.
        EXPECT_EQ(text.size(), room + 10);  // {"pad":"..."}
        EXPECT_TRUE(text.starts_with(R"({"pad":"aaaa)"));
    }

    auto refused =
        save_native_studio_project(controller_, folder_, "local-abc", Value{{"pad", std::string(room + 1, 'b')}});
    // One letter more makes the file one byte too large. The padding is b this time, so the two
    // projects can be told apart by content even if their sizes were equal.
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with("write project: ")) << refused.error().to_string();
    EXPECT_EQ(std::filesystem::file_size(dir_ / "abc.project.json"), kMaxStudioProjectBytes);
    std::ifstream kept(dir_ / "abc.project.json");
    // Fifteen bytes reach just past the opening quote: twelve of layout and name, then three
    // letters of padding. An a there proves that the earlier project is still in place.
    std::string start(15, '\0');
    kept.read(start.data(), 15);
    EXPECT_EQ(start, "{\n  \"pad\": \"aaa");
}

TEST(CompatFiles, SmallBuildersAndDescriptors) {
    test::TempDir dir;
    // A file that does not exist is described and not reported as an error: size 0, no time, and
    // the name taken from the path.
    const Value missing = describe_companion_file(dir / "none.json");
    EXPECT_EQ(missing["size"], 0);
    EXPECT_TRUE(missing["modifiedEpochMs"].is_null());
    EXPECT_EQ(missing["filename"], "none.json");
    EXPECT_EQ(CHECKED_VALUE(json_to_pretty_string(Value::object())), "{}");
    EXPECT_EQ(CHECKED_VALUE(json_to_pretty_string(Value{{"a", 1}})), "{\n  \"a\": 1\n}");

    // As small as the projections allow: no record info and no main video. The first gives a file
    // that holds just null, the second a null entry in the projection, while the webcam entry that
    // is null here is left out altogether.
    Value document = {{"files", {{"webcamVideo", nullptr}}}};
    write_compat_projections(document, dir / "p.json", dir / "r.json", dir / "pp.json");
    EXPECT_EQ(read_text(dir / "r.json"), "null");
    const Value projection = CHECKED_VALUE(core::json::parse(read_text(dir / "p.json")));
    EXPECT_FALSE(projection["files"].contains("webcamVideo"));
    EXPECT_TRUE(projection["files"]["mainVideo"].is_null());
    // The document is changed by the call as well: it now lists the record info file among its
    // additional files.
    EXPECT_EQ(document["files"]["additionalFiles"][0], document["files"]["recordInfoFile"]);

    const Value none = build_audio_manifest(std::nullopt);
    EXPECT_EQ(none["trackMode"], "none");
    EXPECT_EQ(none["includeMic"], false);
    EXPECT_TRUE(none["micDeviceId"].is_null());
    recording::AudioOptionsDto system_only;
    // Switching off the microphone alone does not make the track mode "none"; that value is what
    // missing audio options gave above.
    system_only.include_mic = false;
    EXPECT_EQ(build_audio_manifest(system_only)["trackMode"], "mixed-into-main");

    recording::WebcamCaptureDto off;
    // The layout is set while the camera is left off, to show that it is still reported; "hidden"
    // is the answer when there are no webcam settings at all.
    off.layout = recording::WebcamLayoutDto::Top;
    const Value off_meta = build_webcam_sidecar_metadata(off, std::nullopt);
    EXPECT_EQ(off_meta["trackMode"], "none");
    EXPECT_EQ(off_meta["layout"], "top");
    EXPECT_EQ(build_webcam_sidecar_metadata(std::nullopt, std::nullopt)["layout"], "hidden");
    // An existing path decides the track mode: the same settings that gave "none" now give
    // "separate".
    EXPECT_EQ(build_webcam_sidecar_metadata(off, dir / "x.camera.webm")["trackMode"], "separate");
    // The byte 0xff cannot occur in UTF-8, so this name has no JSON form. The metadata answers
    // null for it, and the file entry falls back to a fixed name.
    const std::filesystem::path odd = dir / "\xff.webm";
    EXPECT_TRUE(build_webcam_sidecar_metadata(off, odd)["fileName"].is_null());
    EXPECT_EQ(build_webcam_file_entry(odd)["filename"], "camera.webm");
}


// The lookups and the listing answer with each companion's text as read,
// never built: the answer must stay byte for byte what a record with every
// companion built as a tree gives, for files of every kind, hostile ones
// included (each answered as before: null, or the document in its one form).
class StudioAnswers : public testing::Test {
protected:
    void SetUp() override {
        std::ofstream(video_) << "video";
        CursorTrack track;
        // Twenty moves, 10 ms apart, on a small repeating grid: k = 8 lies at 80 ms on (1, 3).
        // They give the cursor file more than one event to compare.
        for (int k = 0; k < 20; ++k) track.events.push_back(CursorEvent::move(k * 10, k % 7, k % 5));
        track.events.push_back(CursorEvent::down(700, 1, 10, 10));
        track.events.push_back(CursorEvent::up(900, 1, 12, 10));
        recording::WebcamCaptureDto webcam;
        webcam.enabled = true;
        write_recording_sidecars(video_, track, 3000, CaptureViewport::area(0, 0, 100, 100, 100, 100), std::nullopt,
                                 {}, webcam, std::nullopt, true);
        // Written on purpose in a form that differs from the answered one: keys out of order,
        // 1.50, an escaped letter and an escaped slash. An answer that merely passed the file
        // through would fail the comparison. It has to exist before the registration, which embeds
        // it.
        std::ofstream(companion("project.json")) << R"({"zooms": [{"b": 2, "a": 1.50}], "cuts": [], "title": "caf\u00e9 \/"})";
        register_studio_recording(controller_, "abc", video_, 5, 3000, std::nullopt, webcam, {});
    }

    // Takes the extension without its leading dot: "zoom.json" names abc.zoom.json.
    std::filesystem::path companion(std::string_view extension) const {
        return studio_companion_path(video_, extension);
    }

    // The record as it is answered when every companion is built as a tree;
    // the lookups also bring the compat media entries up to date, the
    // listing does not.
    std::string tree_built(StudioRecordingDto record, bool media_refreshed = true) const {
        // The camera is looked for on disk again, because a lookup does the same and does not
        // trust the stored path.
        record.camera_path = find_studio_camera_sidecar(folder_, record.local_file_path);
        if (record.cursor_path) record.cursor_json = read_json_file(folder_, *record.cursor_path, kMaxStudioCursorBytes);
        if (record.zoom_path) record.zoom_json = read_json_file(folder_, *record.zoom_path, kMaxStudioZoomBytes);
        if (record.project_path) {
            record.project_json = read_json_file(folder_, *record.project_path, kMaxStudioProjectBytes);
        }
        if (record.oblaro_path) {
            // Read with a cap of its own, like each companion above, so that a file past the cap
            // gives the same result here as in the code under test.
            record.oblaro_json = read_json_file(folder_, *record.oblaro_path, kMaxStudioOblaroBytes);
            // A lookup answers a document that is no object as null.
            if (media_refreshed && record.oblaro_json && !record.oblaro_json->is_object()) {
                // A field that holds JSON null, which is not the same as an empty field.
                record.oblaro_json = Value(nullptr);
            }
            if (media_refreshed && record.oblaro_json) refresh_compat_media_metadata(folder_, record);
        }
        // Comparing texts and not values makes key order and number format count as well.
        return core::json::to_text(recording::to_json(record));
    }

    // The record with each companion whose path it stores read as a tree:
    // the record's file and its event as they were made before they were
    // written from the companions' texts (a compat document that is no
    // object was written as null).
    StudioRecordingDto with_trees(StudioRecordingDto record) const {
        // Unlike tree_built, this keeps the camera path as given and leaves the compat media
        // entries alone, so the caller has to set the camera before calling it.
        if (record.cursor_path) {
            record.cursor_json = read_json_file(folder_, *record.cursor_path, kMaxStudioCursorBytes);
        }
        if (record.zoom_path) record.zoom_json = read_json_file(folder_, *record.zoom_path, kMaxStudioZoomBytes);
        if (record.project_path) {
            record.project_json = read_json_file(folder_, *record.project_path, kMaxStudioProjectBytes);
        }
        if (record.oblaro_path) {
            record.oblaro_json = read_json_file(folder_, *record.oblaro_path, kMaxStudioOblaroBytes);
            if (record.oblaro_json && !record.oblaro_json->is_object()) record.oblaro_json = Value(nullptr);
        }
        return record;
    }

    std::string answered_current() const {
        auto record = current_studio_recording(controller_, folder_, "local-abc");
        return record ? core::json::to_text(recording::to_json(*record)) : "none";
    }
    std::string answered_from_disk() const {
        // Emptied first so that the answer has to come from the files. If a record is found, it
        // becomes the controller's current one.
        controller_.studio_record().replace(std::nullopt);
        auto record = find_studio_recording(controller_, "local-abc", folder_);
        return record ? core::json::to_text(recording::to_json(*record)) : "none";
    }
    std::string answered_in_list() const {
        auto list = studio_test::list_records(data_.path(), 5);
        // Room for five is asked for although one is expected, so that a stray second record would
        // be noticed and not cut off.
        if (!list || list->size() != 1) return "no single record";
        return core::json::to_text(recording::to_json(list->front()));
    }

    test::TempDir data_;
    // Creates the folder while the members are being initialised, because folder_ further down can
    // only open a folder that exists. The listing takes the parent, data_, and so needs this
    // subfolder name.
    std::filesystem::path recordings_ = [](std::filesystem::path folder) {
        std::filesystem::create_directories(folder);
        return folder;
    }(data_ / "recordings");
    std::filesystem::path video_ = recordings_ / "abc.mp4";
    core::ConfinedDir folder_ = core::ConfinedDir::open(recordings_).value();
    recording::RecordingController controller_ = recording::new_recording_controller("https://zolmi.test");
};

TEST_F(StudioAnswers, EveryLookupAnswersWhatTheTreeBuiltRecordGives) {
    // A snapshot with paths only, put back before each case so that no case starts from what the
    // previous lookup left in the controller.
    const StudioRecordingDto registered = without_reloadable_contents(*controller_.studio_record().copy());
    const auto plant = [&](std::string_view extension, const std::function<void(const std::filesystem::path&)>& make) {
        const auto path = companion(extension);
        // Removed first, because the path may hold a link or a FIFO from the case before. Writing
        // through the link would change the file it points to, and opening a FIFO for writing
        // would block with no reader.
        std::filesystem::remove(path);
        make(path);
    };
    const auto text = [](std::string body) {
        return [body](const std::filesystem::path& path) { std::ofstream(path) << body; };
    };
    const std::string original_oblaro = read_text(companion("oblaro.json"));
    // Saved before the first case runs; the files are restored from here each time, so a case
    // alters one companion while the others are as registered.
    std::vector<std::pair<std::filesystem::path, std::string>> originals;
    for (const char* extension : {"cursor.json", "zoom.json", "project.json", "oblaro.json"}) {
        originals.emplace_back(companion(extension), read_text(companion(extension)));
    }
    struct Case {
        std::string name;
        std::string extension;
        std::function<void(const std::filesystem::path&)> make;
        // False where the lookups that start from the disk are expected to find no record; the
        // controller's own record is answered in either case.
        bool listed_and_found = true;  // a link or FIFO under a companion's name marks the record as not ours
    };
    // The text over its cap is an empty array padded with blanks, two bytes longer than allowed.
    // It is valid JSON, so only its size can turn it away. For "gone" the maker does nothing,
    // since plant has already removed the file.
    const std::vector<Case> cases = {
        {"as written", "project.json", text(R"({"title": "x"})")},
        {"keys out of order, escapes", "cursor.json", text(R"({"z": "\u00e9\n\/", "a": [1.0, -0, 1e-400, 1E3]})")},
        {"invalid JSON", "cursor.json", text("{\"events\": [")},
        {"repeated key", "zoom.json", text(R"({"a": 1, "a": 2})")},
        {"invalid UTF-8", "project.json", text("{\"t\": \"\xC3(\"}")},
        {"over its cap", "zoom.json", text("[" + std::string(kMaxStudioZoomBytes, ' ') + "]")},
        {"a scalar", "zoom.json", text("  42 ")},
        {"compat document no object", "oblaro.json", text("[1, 2]")},
        {"compat document reordered",
         "oblaro.json",
         [&](const std::filesystem::path& path) {
             // The same content with its members in reverse order.
             const auto ordered = core::json::parse_ordered(original_oblaro).value();
             // The ordered type is needed because sorted members would fall back into their usual
             // order and undo the reversal.
             core::json::OrderedValue reversed = core::json::OrderedValue::object();
             std::vector<std::string> keys;
             for (const auto& item : ordered.items()) keys.push_back(item.key());
             for (auto key = keys.rbegin(); key != keys.rend(); ++key) reversed[*key] = ordered[*key];
             std::ofstream(path) << core::json::to_pretty_text(reversed);
         }},
        {"camera added: compat files rewritten", "camera.webm", text("webm")},
        {"compat document edited", "oblaro.json",
         [&](const std::filesystem::path& path) {
             auto doc = core::json::parse(original_oblaro).value();
             // Both edits put a value of another type where the document had its own, so the
             // lookup has to bring the media entries up to date around contents it would not have
             // written.
             doc["playerProps"]["showCamera"] = "edited";
             doc["recording"] = 7;
             std::ofstream(path) << core::json::to_pretty_text(doc);
         }},
        {"a link", "cursor.json",
         [&](const std::filesystem::path& path) {
             std::ofstream(recordings_ / "elsewhere.json") << "{}";
             std::filesystem::create_symlink(recordings_ / "elsewhere.json", path);
         },
         false},
        {"a FIFO", "project.json",
         [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false},
        {"gone", "oblaro.json", [](const std::filesystem::path&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file name without its first four characters, "abc.", is the extension that plant
        // expects. The camera is not among the originals, so once its case has run it stays for
        // the cases after it.
        for (const auto& [path, original] : originals) plant(path.filename().string().substr(4), text(original));
        plant(c.extension, c.make);
        controller_.studio_record().replace(registered);
        // The first lookup may rewrite the compat files (a new camera); the
        // tree-built record is read after it, from what it left.
        const std::string current = answered_current();
        EXPECT_EQ(current, tree_built(registered));
        // The second lookup finds nothing left to bring up to date, so it has to give the same
        // text again.
        EXPECT_EQ(answered_current(), current);
        if (c.listed_and_found) {
            EXPECT_EQ(answered_from_disk(), tree_built(*read_studio_record(folder_, "abc.studio.json")));
            // False because the listing reads the compat document as it is and does not refresh
            // its media entries.
            EXPECT_EQ(answered_in_list(), tree_built(*read_studio_record(folder_, "abc.studio.json"), false));
        } else {
            // One companion that is a link or a FIFO hides the whole record from both ways in, not
            // just that companion's contents.
            EXPECT_EQ(answered_from_disk(), "none");
            EXPECT_EQ(answered_in_list(), "no single record");
        }
    }
}

TEST_F(StudioAnswers, ACameraAttachmentWritesTheRecordFileTheTreesGave) {
    // The attachment writes the record's file (with its embedded copies) and
    // the event's record from the companions' texts: byte for byte what the
    // record with every companion built as a tree gave, hostile files
    // included; the controller keeps the paths only.
    const StudioRecordingDto registered = CHECKED_VALUE(controller_.studio_record().copy());
    std::vector<std::pair<std::filesystem::path, std::string>> originals;
    for (const char* extension : {"cursor.json", "zoom.json", "project.json", "oblaro.json"}) {
        originals.emplace_back(companion(extension), read_text(companion(extension)));
    }
    const auto text = [](std::string body) {
        return [body](const std::filesystem::path& path) { std::ofstream(path) << body; };
    };
    const auto none = [](const std::filesystem::path&) {};
    struct Case {
        std::string name;
        std::string extension;
        std::function<void(const std::filesystem::path&)> make;
        // Optional change to the record the controller holds before the attachment; empty where a
        // case only changes files.
        std::function<void(StudioRecordingDto&)> held = {};
    };
    // Index 2 is the project file, following the order of the list above. The large integers are
    // the ends of the unsigned and signed 64-bit ranges, where a detour through a double would
    // lose digits.
    const std::vector<Case> cases = {
        {"as written", "project.json", text(originals[2].second)},
        {"escapes, numbers, empty containers", "cursor.json",
         text(R"({"z": "\u00e9\n\/ {[,:]} \"q\\", "a": [1.0, -0, 1e-400, 1E3, [], {}, [[]], {"e": {}}],)"
              R"( "n": 18446744073709551615, "m": -9223372036854775808, "": null})")},
        {"no cursor file", "cursor.json", none},
        {"no zoom file", "zoom.json", none},
        {"no project file", "project.json", none},
        {"no compat document", "oblaro.json", none},
        {"invalid JSON", "zoom.json", text("[{")},
        {"repeated key", "project.json", text(R"({"a": 1, "a": 2})")},
        {"over its cap", "zoom.json", text("[" + std::string(kMaxStudioZoomBytes, ' ') + "]")},
        {"a scalar", "project.json", text(" 42 ")},
        {"compat document no object", "oblaro.json", text("[1, 2]")},
        {"compat document invalid", "oblaro.json", text("{\"recording\": ")},
        {"a copy the record keeps (no path)", "zoom.json", none,
         [](StudioRecordingDto& record) {
             // Without a path there is no file to read the zooms from, so the copy in the record
             // is the only one and has to come through the attachment unchanged.
             record.zoom_path.reset();
             record.zoom_json = Value{{"kept", Value::array({1.5, "x", Value::object()})}};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [path, original] : originals) std::ofstream(path, std::ios::trunc) << original;
        // Removed after the originals are back, so that a case whose maker does nothing runs with
        // the file missing.
        std::filesystem::remove(companion(c.extension));
        c.make(companion(c.extension));
        StudioRecordingDto held = registered;
        if (c.held) c.held(held);
        controller_.studio_record().replace(held);
        const auto camera = companion("camera.webm");
        std::ofstream(camera) << "webm";
        const std::vector<std::string> compat_files = {"oblaro.json", "player-props.json", "record-info.json",
                                                       "oblaro-project.json"};
        // The compat files as they were before the attachment, to tell below which of them it
        // rewrote; a file that does not exist gets no entry.
        std::map<std::string, std::string> before;
        for (const std::string& extension : compat_files) {
            if (std::filesystem::exists(companion(extension))) before[extension] = read_text(companion(extension));
        }

        auto updated = attach_studio_webcam_sidecar(controller_, folder_, "local-abc", camera);
        ASSERT_TRUE(updated);
        StudioRecordingDto expected = held;
        expected.camera_path = camera;
        // Built after the attachment, since that may have rewritten the compat document, and the
        // record file has to embed it as it stands now.
        expected = with_trees(expected);
        EXPECT_EQ(read_text(companion("studio.json")), core::json::to_pretty_text(recording::to_json(expected)));
        EXPECT_EQ(core::json::to_text(recording::studio_record_payload(*updated)),
                  core::json::to_text(recording::to_json(expected)));
        // The compat files it rewrote are laid out as the tree writer lays them out.
        for (const std::string& extension : compat_files) {
            if (!std::filesystem::exists(companion(extension))) continue;
            const std::string written = read_text(companion(extension));
            // An untouched file may have any layout and is passed over. For one that is new, the
            // lookup yields an empty string, which differs from its text, so it is checked too.
            if (before[extension] == written) continue;
            // Parsing the file and printing it again has to give the same bytes, which pins the
            // indentation, the key order and the number format.
            EXPECT_EQ(written, core::json::to_pretty_text(CHECKED_VALUE(core::json::parse(written)))) << extension;
        }
        const StudioRecordingDto now = CHECKED_VALUE(controller_.studio_record().copy());
        EXPECT_EQ(now.camera_path, camera);
        EXPECT_FALSE(now.cursor_json || now.project_json || now.oblaro_json);
        // Compared and not expected empty, because the case without a zoom path has the controller
        // keep its copy.
        EXPECT_EQ(now.zoom_json, held.zoom_json);
    }
}

TEST_F(StudioAnswers, TheRecordFileAndEventAtTheUploadsEndComeFromTheCompanionsTexts) {
    // Registered: the file embeds the companions; the controller keeps none.
    const StudioRecordingDto held = CHECKED_VALUE(controller_.studio_record().copy());
    EXPECT_FALSE(held.cursor_json || held.zoom_json || held.project_json || held.oblaro_json);
    // No camera or link has come in yet, so the held paths and the files they name are enough to
    // rebuild the registered file.
    EXPECT_EQ(read_text(companion("studio.json")), core::json::to_pretty_text(recording::to_json(with_trees(held))));

    // The upload ends after the editor saved its project: the file and the
    // event carry the link and the companions as they are now.
    std::ofstream(companion("project.json"), std::ios::trunc) << R"({"saved": ["later", 2.50]})";
    auto host = std::make_shared<recording::test::FakeRecorderHost>();
    recording::RecordingServices services;
    services.write_studio_metadata = [](const recording::RecordingController& controller, StudioRecordingDto record) {
        // The rewrite takes the lock as an argument, so it is acquired here first and held until
        // the record is written.
        const auto serialised = lock_studio_companion_writes(record.local_file_path);
        return rewrite_studio_metadata(controller, std::move(record), serialised);
    };
    const recording::ShareLink link{"v1", "p1", "https://zolmi.test/v/p1"};
    auto finish = CHECKED_VALUE(
        core::spawn_thread({.name = "finish"}, [link]() -> core::Result<recording::ShareLink> { return link; }));
    // Called on this thread, so the file and the event are both there when it returns and no
    // waiting is needed.
    recording::finish_studio_upload(host, services, controller_, "abc", nullptr, std::move(finish));

    StudioRecordingDto linked = held;
    linked.remote_public_id = "p1";
    linked.video_id = "v1";
    linked.share_url = link.url;
    // Read after the upload's end, so it holds the project as saved later, together with the link
    // set above.
    const StudioRecordingDto expected = with_trees(linked);
    EXPECT_EQ(read_text(companion("studio.json")), core::json::to_pretty_text(recording::to_json(expected)));
    // All matching events are collected and compared as a list, so a second event would fail the
    // test just as a missing one would.
    std::vector<std::string> payloads;
    for (const auto& event : host->events) {
        if (event.name == "studio-recording-updated") payloads.push_back(core::json::to_text(event.payload));
    }
    EXPECT_EQ(payloads, std::vector<std::string>{core::json::to_text(recording::to_json(expected))});
    const StudioRecordingDto now = CHECKED_VALUE(controller_.studio_record().copy());
    // held had no contents, so equality with linked also shows that none of the texts written to
    // the file stayed behind in the controller.
    EXPECT_EQ(now, linked);
}

}  // namespace
}  // namespace zolmi::projects
