// The local files after an upload: artifact deletion and the cursor side
// file sent to the service.

#include <gtest/gtest.h>
#include <unistd.h>

#include "service/artifact_deletion.hpp"
#include "support/checked.hpp"
#include "support/locked_folder.hpp"
#include "support/fake_upload.hpp"
#include "support/temp_dir.hpp"
#include "upload_test_support.hpp"

namespace zolmi::service {
namespace {

using zolmi::test::FakeAnswer;

// The order is part of what is tested: the paths and the log lines below are compared with this
// list index by index.
const std::vector<std::string> kCompanions = {
    "cursor.json",      "zoom.json",         "input-events.json", "oblaro-project.json",
    "record-info.json", "player-props.json", "oblaro.json",       "camera.webm",
    "camera.mp4",       "studio.json",       "project.json",
};

TEST(ArtifactDeletion, CompanionsFollowTheStem) {
    // Only the last extension is dropped, so the stem is "clip.final" and the first companion is
    // "clip.final.cursor.json".
    auto paths = companion_artifact_paths("/data/recordings/clip.final.mp4");
    ASSERT_TRUE(paths);
    ASSERT_EQ(paths->size(), kCompanions.size());
    for (std::size_t i = 0; i < kCompanions.size(); ++i) {
        EXPECT_EQ((*paths)[i], std::filesystem::path("/data/recordings/clip.final." + kCompanions[i]));
    }
    // A bare file name gives no folder to look in, and a path ending in a slash has an empty file
    // name. Both are refused rather than turned into companion paths in the wrong place.
    EXPECT_EQ(companion_artifact_paths("r1.mp4").error().to_string(), "recording path has no parent");
    EXPECT_EQ(companion_artifact_paths("/data/").error().to_string(), "recording path has no usable stem");
}

TEST(ArtifactDeletion, RemovesMediaFirstThenEveryCompanion) {
    zolmi::test::TempDir dir;
    zolmi::test::UploadLogCapture logs;
    auto media = dir / "r1.mp4";
    // Deletion can be repeated: when the files are already gone it succeeds and logs nothing, so
    // the log holds only real removals.
    EXPECT_TRUE(delete_recording_artifacts(media));  // nothing there: success, silent
    EXPECT_TRUE(logs.lines().empty());

    zolmi::test::append_file(media, "video");
    for (const auto& suffix : kCompanions) zolmi::test::append_file(dir / ("r1." + suffix), "x");
    // This file belongs to another recording in the same folder. It must survive, which shows that
    // companions are found by their exact stem.
    zolmi::test::append_file(dir / "r2.cursor.json", "other recording");
    ASSERT_TRUE(delete_recording_artifacts(media));
    auto lines = logs.lines();
    // One line for the media and one for each of the 11 companions make 12. The media comes first,
    // which is why companion i is found at line i + 1.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0].message, "deleted uploaded recording");
    EXPECT_EQ(lines[0].fields.at("path"), media.string());
    for (std::size_t i = 0; i < kCompanions.size(); ++i) {  // in their fixed order
        EXPECT_EQ(lines[i + 1].message, "deleted uploaded recording sidecar");
        EXPECT_EQ(lines[i + 1].fields.at("path"), (dir / ("r1." + kCompanions[i])).string());
    }
    for (const auto& suffix : kCompanions) EXPECT_FALSE(std::filesystem::exists(dir / ("r1." + suffix))) << suffix;
    EXPECT_FALSE(std::filesystem::exists(media));
    EXPECT_TRUE(std::filesystem::exists(dir / "r2.cursor.json"));
}

TEST(ArtifactDeletion, ADirectoryUnderAnyNameStopsEverything) {
    // The directory stands once in the place of a companion and once in the place of the media
    // itself.
    for (std::string name : {"r1.studio.json", "r1.mp4"}) {
        SCOPED_TRACE(name);
        zolmi::test::TempDir dir;
        auto media = dir / "r1.mp4";
        if (name != "r1.mp4") zolmi::test::append_file(media, "video");
        zolmi::test::append_file(dir / "r1.cursor.json", "x");
        std::filesystem::create_directory(dir / name);
        auto deleted = delete_recording_artifacts(media);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error().to_string(), "recording artifact is a directory: " + (dir / name).string());
        // Everything is still there, even the cursor file, which comes before "studio.json" in the
        // deletion order. The directory must therefore be noticed before the first file is
        // removed, not when its turn comes.
        EXPECT_TRUE(std::filesystem::exists(media));
        EXPECT_TRUE(std::filesystem::exists(dir / "r1.cursor.json"));
    }
}

TEST(ArtifactDeletion, LinksAreRemovedNotFollowed) {
    zolmi::test::TempDir dir;
    auto media = dir / "r1.mp4";
    zolmi::test::append_file(media, "video");
    zolmi::test::append_file(dir / "keep.txt", "kept");
    // The link has a companion's name but points to a file that is not part of the recording.
    // Deleting through it would destroy that file.
    std::filesystem::create_symlink(dir / "keep.txt", dir / "r1.zoom.json");
    ASSERT_TRUE(delete_recording_artifacts(media));
    // The status of the link itself is asked for. A plain existence test follows links, so it
    // would also report a link with a missing target as absent.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "r1.zoom.json")));
    EXPECT_TRUE(std::filesystem::exists(dir / "keep.txt"));
}

TEST(ArtifactDeletion, MediaThatCannotGoKeepsEverything) {
    zolmi::test::TempDir dir;
    auto folder = dir / "recordings";
    std::filesystem::create_directory(folder);
    auto media = folder / "r1.mp4";
    zolmi::test::append_file(media, "video");
    zolmi::test::append_file(folder / "r1.cursor.json", "x");
    // A folder nobody may change holds the media: nothing can be removed.
    zolmi::test::LockedFolder locked(folder);
    // The superuser can write to a folder whatever its permissions say, so the deletion would
    // succeed there and the test would have no failure to look at.
    if (!locked.locked()) GTEST_SKIP() << "this file system cannot lock a folder against the superuser";
    zolmi::test::UploadLogCapture logs;
    auto deleted = delete_recording_artifacts(media);
    // The folder is unlocked before the first assertion that can leave the test, so that the
    // temporary folder can be emptied afterwards.
    locked.unlock();
    ASSERT_FALSE(deleted);
    // The media is tried first, and its failure stops the work. One failure line and an untouched
    // cursor file show that the companions were not attempted.
    EXPECT_EQ(logs.starting("failed to delete uploaded recording: ").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(media));
    EXPECT_TRUE(std::filesystem::exists(folder / "r1.cursor.json"));
}

// ---- cursor side file -------------------------------------------------------------

TEST(CursorSidecar, LegacyRejectionNeedsAllItsWords) {
    struct Case {
        int status;
        const char* body;
        bool legacy;
    };
    // A match needs status 422, the opening words in this exact case, and one of the known details
    // after them. Each of the last three rows breaks one of these conditions.
    const Case cases[] = {
        {422, "Invalid cursor track: unknown event.kind", true},
        {422, "Invalid cursor track: event.{x,y} must be finite numbers", true},
        {422, "Invalid cursor track", false},
        {422, "invalid cursor track: unknown event.kind", false},
        {400, "Invalid cursor track: unknown event.kind", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_legacy_cursor_rejection(c.status, c.body), c.legacy) << c.body;
}

TEST(CursorSidecar, LegacyBodyKeepsPointerEventsOnly) {
    // Of the six entries only "move", "down" and "up" remain. "key_down" is not a pointer event, 7
    // is not an object, and a kind of 1 is not a string. The fields outside the event list, such
    // as "sample_hz", are carried over unchanged.
    auto body = core::json::Value::parse(
        R"({"cursor":{"events":[{"kind":"move"},{"kind":"key_down"},{"kind":"down"},7,{"kind":1},{"kind":"up"}],)"
        R"("sample_hz":60},"recordingId":"r1","videoId":"v1"})");
    auto legacy = legacy_cursor_sidecar_body(body);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(core::json::to_text(*legacy),
              R"({"cursor":{"events":[{"kind":"move"},{"kind":"down"},{"kind":"up"}],"sample_hz":60},)"
              R"("recordingId":"r1","videoId":"v1"})");
    auto plain = core::json::Value::parse(R"({"cursor":{"events":[{"kind":"move"}]},"recordingId":"r1"})");
    // No body is returned when nothing would be dropped, since sending the same content again
    // could not change the answer. A cursor value without an event list gives none either.
    EXPECT_FALSE(legacy_cursor_sidecar_body(plain));
    EXPECT_FALSE(legacy_cursor_sidecar_body(core::json::Value::parse(R"({"cursor":[1,2]})")));
}

// Everything one upload needs, built anew for each case so that requests and log lines do not
// carry over. Members are created in the order written: the fake upload needs the service, and the
// media path needs the folder.
struct SidecarRig {
    zolmi::test::FakeService service;
    zolmi::test::FakeUpload fake{service};
    zolmi::test::TempDir dir;
    zolmi::test::UploadLogCapture logs;
    std::filesystem::path media = dir / "r1.mp4";
    core::http::Client client = CHECKED_VALUE(core::http::Client::build());

    core::Status upload() {
        return upload_recording_sidecars(service.origin(), "bearer-1", "r1", "v1", client, media);
    }
    std::size_t posts() const { return service.requests("POST", zolmi::test::kCursorPath).size(); }
};

TEST(CursorSidecar, LocalProblemsBeforeAnyRequest) {
    {
        SidecarRig rig;
        // A recording without a cursor file is normal, so the upload succeeds with a log line and
        // sends nothing.
        EXPECT_TRUE(rig.upload());
        EXPECT_EQ(rig.logs.starting("no cursor sidecar found at ").size(), 1u);
        EXPECT_EQ(rig.posts(), 0u);
    }
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&, const zolmi::test::TempDir&)> make;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"directory", [](const auto& path, const auto&) { std::filesystem::create_directory(path); },
         "cursor sidecar must be a regular file"},
        {"link to a file",
         [](const auto& path, const auto& dir) {
             // The target holds valid JSON, so the refusal can only come from the path being a
             // link, not from the content behind it.
             zolmi::test::append_file(dir / "real.json", "{}");
             std::filesystem::create_symlink(dir / "real.json", path);
         },
         "cursor sidecar must be a regular file"},
        {"not JSON", [](const auto& path, const auto&) { zolmi::test::append_file(path, "{oops"); },
         "parse cursor sidecar JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SidecarRig rig;
        c.make(rig.dir / "r1.cursor.json", rig.dir);
        auto uploaded = rig.upload();
        ASSERT_FALSE(uploaded);
        // Only the start is compared, because the parse error is followed by the parser's own
        // text.
        EXPECT_TRUE(uploaded.error().chain().starts_with(c.error)) << uploaded.error().chain();
        EXPECT_EQ(rig.posts(), 0u);
    }
}

TEST(CursorSidecar, RejectedRichTrackIsRetriedOnceWithTheLegacySubset) {
    const std::string rejection = R"({"error":"Invalid cursor track: unknown event.kind key_down"})";
    struct Case {
        const char* name;
        const char* track;
        // Without a value nothing is queued for the second request, and it gets the fake's usual
        // answer.
        std::optional<FakeAnswer> second;
        std::size_t posts;
        std::string error;  // empty: success
    };
    // The first track loses "key_down" and is sent again. The second has only a "move", so there
    // is no smaller body to send and the first rejection is final after one request. The third
    // loses "scroll" but is refused again, and its error must name both answers.
    const std::vector<Case> cases = {
        {"legacy retry accepted", R"({"events":[{"kind":"move"},{"kind":"key_down"}]})", std::nullopt, 2, ""},
        {"nothing to drop", R"({"events":[{"kind":"move"}]})", std::nullopt, 1,
         "sidecar upload returned 422 Unprocessable Entity: " + rejection},
        {"legacy retry refused", R"({"events":[{"kind":"move"},{"kind":"scroll"}]})", FakeAnswer::text(500, "down"), 2,
         "sidecar upload returned 422 Unprocessable Entity: " + rejection +
             "; legacy retry returned 500 Internal Server Error: down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SidecarRig rig;
        zolmi::test::append_file(rig.dir / "r1.cursor.json", c.track);
        // The queued rejection answers the first request. A second queued answer, if the case has
        // one, then goes to the retry.
        rig.service.enqueue("POST", zolmi::test::kCursorPath, FakeAnswer::text(422, rejection));
        if (c.second) rig.service.enqueue("POST", zolmi::test::kCursorPath, *c.second);
        auto uploaded = rig.upload();
        EXPECT_EQ(rig.posts(), c.posts);
        if (c.error.empty()) {
            ASSERT_TRUE(uploaded) << uploaded.error().chain();
            auto requests = rig.service.requests("POST", zolmi::test::kCursorPath);
            // Index 1 is the retry: it holds the reduced events with the same recording and video
            // ids, and it must carry the bearer token again.
            EXPECT_EQ(requests[1].body, R"({"cursor":{"events":[{"kind":"move"}]},"recordingId":"r1","videoId":"v1"})");
            EXPECT_EQ(requests[1].header("Authorization"), "Bearer bearer-1");
        } else {
            ASSERT_FALSE(uploaded);
            EXPECT_EQ(uploaded.error().chain(), c.error);
        }
    }
}

}  // namespace
}  // namespace zolmi::service
