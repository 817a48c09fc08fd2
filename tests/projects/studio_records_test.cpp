#include "projects/studio_records.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "projects/compat_files.hpp"
#include "projects/sidecar_writer.hpp"
#include "projects/studio_files.hpp"
#include "support/checked.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::projects {
namespace {

using core::json::Value;
using recording::StudioRecordingDto;

using ::zolmi::test::read_text;

class StudioRecords : public testing::Test {
protected:
    void SetUp() override {
        std::ofstream(recording_) << "video";
        CursorTrack track;
        track.events = {CursorEvent::move(0, 10, 10), CursorEvent::down(500, 1, 10, 10)};
        write_recording_sidecars(recording_, track, 3000, CaptureViewport::area(0, 0, 100, 100, 100, 100), std::nullopt,
                                 audio_, webcam_, std::nullopt, true);
    }
    void register_it() {
        register_studio_recording(controller_, "abc", recording_, 5, 3000, std::nullopt, webcam_, audio_);
    }

    test::TempDir dir_;
    std::filesystem::path recording_ = dir_ / "abc.mp4";
    core::ConfinedDir folder_ = CHECKED_VALUE(core::ConfinedDir::open(dir_.path()));
    recording::AudioOptionsDto audio_{};
    std::optional<recording::WebcamCaptureDto> webcam_ = [] {
        recording::WebcamCaptureDto on;
        on.enabled = true;
        return on;
    }();
    recording::RecordingController controller_ = recording::new_recording_controller("https://zolmi.test");
};

TEST_F(StudioRecords, RegistrationWritesNineteenKeysAndReadsBack) {
    std::ofstream(dir_ / "abc.camera.mp4") << "mp4";
    std::ofstream(dir_ / "abc.camera.webm") << "webm";
    std::ofstream(dir_ / "abc.cursor.json") << "{broken";
    register_it();
    const Value file = CHECKED_VALUE(core::json::parse(read_text(dir_ / "abc.studio.json")));
    std::vector<std::string> keys;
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
    EXPECT_EQ(file["project_path"], (dir_ / "abc.project.json").string());
    EXPECT_TRUE(file["project_json"].is_null());
    EXPECT_EQ(file["zoom_json"].size(), 1u);
    EXPECT_TRUE(file["bytes"].is_number_unsigned());

    auto decoded = recording::studio_recording_record().decode(file);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, CHECKED_VALUE(controller_.studio_record().copy()));

    Value missing = file;
    missing.erase("bytes");
    EXPECT_EQ(recording::studio_recording_record().decode(missing).error().to_string(), "missing field `bytes`");
    missing = file;
    missing.erase("share_url");
    EXPECT_TRUE(recording::studio_recording_record().decode(missing));
}

TEST_F(StudioRecords, CurrentRecordByPublicIdAndRefreshFromDisk) {
    register_it();
    EXPECT_TRUE(current_studio_recording(controller_, folder_, std::nullopt));
    EXPECT_FALSE(current_studio_recording(controller_, folder_, "local-other"));
    std::ofstream(dir_ / "abc.project.json") << R"({"b": 1, "a": 2})";
    auto current = current_studio_recording(controller_, folder_, "local-abc");
    ASSERT_TRUE(current);
    EXPECT_EQ(core::json::to_text(*current->project_json), R"({"a":2,"b":1})");
    // The refreshed copy is not stored back.
    EXPECT_FALSE(controller_.studio_record().copy()->project_json);
}

TEST_F(StudioRecords, FindOnDiskByIdOrLatestAndOnlyPlainStems) {
    register_it();
    controller_.studio_record().replace(std::nullopt);
    auto found = find_studio_recording(controller_, "local-abc", folder_);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->recording_id, "abc");
    EXPECT_EQ(controller_.studio_record().copy()->recording_id, "abc");
    // The answer has the companions' contents; the controller keeps none of
    // them between calls (each lookup reads them again).
    EXPECT_TRUE(found->oblaro_json && found->cursor_json);
    EXPECT_FALSE(controller_.studio_record().copy()->oblaro_json || controller_.studio_record().copy()->cursor_json);

    for (const char* id : {"abc", "local-", "local-../abc", "local-..", "local-sub/abc", "local-/etc/x",
                           "local-C:\\x", "local-a..b"}) {
        EXPECT_FALSE(find_studio_recording(controller_, std::string(id), folder_)) << id;
    }
    // An id outside the folder is not reached even when the file exists there.
    std::filesystem::create_directory(dir_ / "inner");
    EXPECT_FALSE(find_studio_recording(controller_, "local-../abc", CHECKED_VALUE(core::ConfinedDir::open(dir_ / "inner"))));

    // Without an id the latest record is loaded; other JSON files are not records.
    std::ofstream(dir_ / "c.json") << "{}";
    StudioRecordingDto newer = *found;
    newer.recording_id = "def";
    newer.public_id = "local-def";
    newer.local_file_path = dir_ / "def.mp4";
    newer.cursor_path = newer.zoom_path = newer.camera_path = newer.oblaro_path = std::nullopt;
    newer.project_path = dir_ / "def.project.json";
    write_studio_metadata(newer);
    std::filesystem::last_write_time(dir_ / "abc.studio.json",
                                     std::filesystem::last_write_time(dir_ / "def.studio.json") - std::chrono::hours(1));
    EXPECT_EQ(find_studio_recording(controller_, std::nullopt, folder_)->recording_id, "def");
    EXPECT_FALSE(open_studio_folder(dir_ / "missing"));
}

TEST_F(StudioRecords, AttachingACameraRefreshesTheCompatFiles) {
    register_it();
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
    EXPECT_EQ(after, *updated->oblaro_json);
    EXPECT_EQ(after["recording"]["camera"]["trackMode"], "separate");
    EXPECT_EQ(after["recording"]["webcamFileName"], "abc.camera.webm");
    EXPECT_EQ(after["files"]["webcamVideo"]["size"], 5);
    EXPECT_EQ(after["playerProps"]["showCamera"], true);
    EXPECT_EQ(after["playerProps"]["oblaroCompat"]["cameraFileName"], "abc.camera.webm");
    ASSERT_EQ(after["recordInfo"]["files"].size(), 3u);  // appended
    EXPECT_EQ(after["recordInfo"]["files"][2], build_webcam_file_entry(camera));
    const Value props = CHECKED_VALUE(core::json::parse(read_text(dir_ / "abc.player-props.json")));
    EXPECT_EQ(props, after["playerProps"]);
    const Value studio = CHECKED_VALUE(core::json::parse(read_text(dir_ / "abc.studio.json")));
    EXPECT_EQ(studio["camera_path"], camera.string());

    // Again, with an mp4: the webcam entry is replaced in place.
    const auto mp4 = dir_ / "abc.camera.mp4";
    std::ofstream(mp4) << "mp4";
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

TEST_F(StudioRecords, ARefreshWaitsWhileAnotherWritesTheSameRecording) {
    register_it();
    StudioRecordingDto record = CHECKED_VALUE(controller_.studio_record().copy());
    record.audio = audio_;
    record.audio->include_mic = !audio_.include_mic;
    const std::string before = read_text(dir_ / "abc.oblaro.json");
    std::atomic<bool> refreshed = false;
    std::thread refresh;
    {
        const auto held = lock_studio_companion_writes(dir_ / "." / "abc.mp4");  // the same file, spelt otherwise
        refresh = std::thread([&] {
            refresh_studio_recording(folder_, record);
            refreshed = true;
        });
        // The refresh has read and now waits for the lock: it must not write.
        EXPECT_TRUE(zolmi::test::eventually([&] { return held.holders_and_waiters() == 2; }));
        EXPECT_FALSE(refreshed);
        EXPECT_EQ(read_text(dir_ / "abc.oblaro.json"), before);
    }
    refresh.join();
    EXPECT_NE(read_text(dir_ / "abc.oblaro.json"), before);
}

TEST_F(StudioRecords, ConcurrentRefreshesLeaveTheFilesOfOneWriter) {
    // Two refreshes that disagree (microphone on, microphone off) race; each
    // writes four files, and after every race all four are whole and come
    // from the same refresh.
    register_it();
    const StudioRecordingDto held = CHECKED_VALUE(controller_.studio_record().copy());
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> ready = 0;
        std::vector<std::thread> threads;
        for (const bool mic : {true, false}) {
            threads.emplace_back([&, mic] {
                StudioRecordingDto record = held;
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
    std::optional<CompanionWriteLock> held(lock_studio_companion_writes(recording_));  // the attachment is mid-write
    std::thread attach([&] { attach_studio_webcam_sidecar(controller_, folder_, "local-abc", dir_ / "abc.camera.webm"); });
    bool waited = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!waited && std::chrono::steady_clock::now() < until) {
        auto poll =
            std::async(std::launch::async, [&] { return current_studio_record_paths(controller_, folder_, "local-abc"); });
        if (poll.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            waited = true;
            held.reset();  // let both finish
        } else {
            EXPECT_EQ(poll.get()->recording_id, "abc");
        }
    }
    held.reset();
    EXPECT_FALSE(waited) << "the poll waited behind the attachment";
    attach.join();
    EXPECT_EQ(CHECKED_VALUE(core::json::parse(read_text(dir_ / "abc.studio.json")))["camera_path"],
              (dir_ / "abc.camera.webm").string());
}

TEST_F(StudioRecords, RecordFilesSkipTheEmbeddedCopiesOfCompanionsTheyName) {
    register_it();
    StudioRecordingDto record = CHECKED_VALUE(controller_.studio_record().copy());
    record.cursor_json = Value::array({1, 2});
    record.zoom_path.reset();
    record.zoom_json = Value{{"kept", true}};  // no file to read it from again: kept
    const std::string text = core::json::to_pretty_text(recording::to_json(record));

    struct Case {
        std::string name;
        std::string text;
        bool read;
    };
    const std::string array_form = core::json::to_text(
        [&] {
            Value out = Value::array();
            const auto ordered = nlohmann::ordered_json::parse(text);
            for (const auto& [key, value] : ordered.items()) out.push_back(Value::parse(value.dump()));
            return out;
        }());
    for (const Case& c : std::vector<Case>{
             {"object", text, true},
             {"array", array_form, true},
             {"repeated key", "{\"bytes\": 1, " + text.substr(1), false},
             {"repeated key inside a skipped copy", [&] {
                  std::string t = text;
                  t.replace(t.find("\"cursor_json\": ["), 16, "\"cursor_json\": {\"a\":1,\"a\":2}, \"x\": [");
                  return t;
              }(), true},
             {"truncated", text.substr(0, text.size() / 2), false},
             {"a NUL after the value", text + std::string(1, '\0') + "{}", false},
             {"too deep", "{\"cursor_json\": " + std::string(200, '[') + std::string(200, ']') + "}", false},
         }) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_studio_record_text(c.text);
        ASSERT_EQ(static_cast<bool>(decoded), c.read) << (decoded ? "" : decoded.error().chain());
        if (!c.read) continue;
        EXPECT_EQ(decoded->recording_id, "abc");
        EXPECT_FALSE(decoded->cursor_json);  // its file is read instead
        EXPECT_FALSE(decoded->oblaro_json);
        EXPECT_EQ(decoded->zoom_json, record.zoom_json);
        EXPECT_EQ(decoded->bytes, 5u);
    }
}

TEST_F(StudioRecords, AHugeEmbeddedCopyIsNeverBuilt) {
    // A record whose embedded cursor copy is a dense array: as a tree it
    // would take ~16 bytes an element, far past the headroom the reader is
    // given below.
    register_it();
    std::string text = read_text(dir_ / "abc.studio.json");
    const auto at = text.find("\"cursor_json\": ") + 15;
    const auto end = text.find(",\n  \"zoom_json\"");
    ASSERT_NE(end, std::string::npos);
    std::string dense((24u << 20) + 1, '0');  // "[0,0,...,0]"
    for (std::size_t i = 2; i + 2 < dense.size(); i += 2) dense[i] = ',';
    dense.front() = '[';
    dense.back() = ']';
    text.replace(at, end - at, dense);
    std::ofstream(dir_ / "abc.studio.json", std::ios::trunc) << text;
    text.clear();
    text.shrink_to_fit();
    dense.clear();
    dense.shrink_to_fit();

    const auto read_within_headroom = [&] {
        // Address space now and 96 MiB more: enough to stream the file, not
        // to hold its copy.
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        statm >> pages;
        const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (96u << 20);
        const rlimit bounded{limit, limit};
        ::setrlimit(RLIMIT_AS, &bounded);
        auto record = read_studio_record(folder_, "abc.studio.json");
        std::_Exit(record && record->recording_id == "abc" && !record->cursor_json ? 0 : 3);
    };
    EXPECT_EXIT(read_within_headroom(), testing::ExitedWithCode(0), "");
}

TEST(CompatFiles, SmallBuildersAndDescriptors) {
    test::TempDir dir;
    const Value missing = describe_companion_file(dir / "none.json");
    EXPECT_EQ(missing["size"], 0);
    EXPECT_TRUE(missing["modifiedEpochMs"].is_null());
    EXPECT_EQ(missing["filename"], "none.json");
    EXPECT_EQ(CHECKED_VALUE(json_to_pretty_string(Value::object())), "{}");
    EXPECT_EQ(CHECKED_VALUE(json_to_pretty_string(Value{{"a", 1}})), "{\n  \"a\": 1\n}");

    Value document = {{"files", {{"webcamVideo", nullptr}}}};
    write_compat_projections(document, dir / "p.json", dir / "r.json", dir / "pp.json");
    EXPECT_EQ(read_text(dir / "r.json"), "null");
    const Value projection = CHECKED_VALUE(core::json::parse(read_text(dir / "p.json")));
    EXPECT_FALSE(projection["files"].contains("webcamVideo"));
    EXPECT_TRUE(projection["files"]["mainVideo"].is_null());
    EXPECT_EQ(document["files"]["additionalFiles"][0], document["files"]["recordInfoFile"]);

    const Value none = build_audio_manifest(std::nullopt);
    EXPECT_EQ(none["trackMode"], "none");
    EXPECT_EQ(none["includeMic"], false);
    EXPECT_TRUE(none["micDeviceId"].is_null());
    recording::AudioOptionsDto system_only;
    system_only.include_mic = false;
    EXPECT_EQ(build_audio_manifest(system_only)["trackMode"], "mixed-into-main");

    recording::WebcamCaptureDto off;
    off.layout = recording::WebcamLayoutDto::Top;
    const Value off_meta = build_webcam_sidecar_metadata(off, std::nullopt);
    EXPECT_EQ(off_meta["trackMode"], "none");
    EXPECT_EQ(off_meta["layout"], "top");
    EXPECT_EQ(build_webcam_sidecar_metadata(std::nullopt, std::nullopt)["layout"], "hidden");
    EXPECT_EQ(build_webcam_sidecar_metadata(off, dir / "x.camera.webm")["trackMode"], "separate");
    const std::filesystem::path odd = dir / "\xff.webm";
    EXPECT_TRUE(build_webcam_sidecar_metadata(off, odd)["fileName"].is_null());
    EXPECT_EQ(build_webcam_file_entry(odd)["filename"], "camera.webm");
}

}  // namespace
}  // namespace zolmi::projects
