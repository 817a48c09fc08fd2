// Listing as housekeeping: stale stages, expiry to the Recycle Bin, keep,
// clean-up of ready recordings, order; the commands' bodies and the viewer.

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "local/listing.hpp"
#include "local/local_commands.hpp"
#include "local/local_fixture.hpp"
#include "local/viewer.hpp"
#include "support/checked.hpp"

namespace zolmi::local::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One day in milliseconds, the unit of updated_at_ms and of the clock passed to list().
constexpr std::uint64_t kDay = 86'400'000;

// Builds recordings that consist of little more than a status file and lists them with a clock and
// a Recycle Bin of the test's choosing, so expiry can be checked to the millisecond.
class ListingTest : public LocalAppTest {
protected:
    // The saved directory is "/elsewhere" on purpose: the listing has to answer the folder it
    // found, not the one written in the file. Without with_time the key is left out entirely and
    // updated_at_ms is ignored.
    fs::path folder_with(const std::string& id, const std::string& stage, std::uint64_t updated_at_ms,
                         bool with_time = true) {
        fs::path folder = make_folder(id);
        json status = {{"id", id}, {"stage", stage}, {"message", "m"}, {"directory", "/elsewhere"}};
        if (with_time) status["updated_at_ms"] = updated_at_ms;
        std::ofstream(folder / "status.json") << status.dump();
        return folder;
    }
    core::Result<std::vector<Status>> list(bool busy, std::uint64_t now, bool trash_fails = false) {
        // The name is noted before the outcome is decided, so refused moves are recorded too. A
        // refusal leaves the folder where it is. The return type is spelled out because the
        // failure and the empty braces have no common type to deduce.
        return list_local_recording_statuses(root(), busy, now, [&, trash_fails](const fs::path& folder) -> core::Status {
            trashed_.push_back(folder.filename().string());
            if (trash_fails) return core::fail("Could not move the recording to the Recycle Bin: denied");
            fs::remove_all(folder);
            return {};
        });
    }
    // Folder names in the order the listing tried to move them. They add up over all list() calls
    // of one test.
    std::vector<std::string> trashed_;
};

TEST_F(ListingTest, NoRootListsNothing) {
    // No folder has been made yet, so the root itself is missing; that is an empty success.
    auto listed = list(false, 0);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

TEST_F(ListingTest, StagesExpiryKeepAndOrder) {
    // Day 100 leaves room to subtract 30 days from an unsigned time without wrapping below zero.
    const std::uint64_t now = 100 * kDay;
    folder_with("a", "ready", now - 1000);
    folder_with("b", "transcribing", now - 2000);
    folder_with("c", "ready", now - 14 * kDay);      // exactly expired
    folder_with("d", "ready", 0, /*with_time=*/false);  // reads as 0: long expired
    fs::path kept = folder_with("e", "failed", now - 30 * kDay);
    std::ofstream(kept / "keep") << "keep";
    // Adding the retention to this time would overflow; the expiry has to stop at the largest
    // value, or the newest recording would count as long expired.
    folder_with("f", "ready", UINT64_MAX);
    make_folder("g");  // no status: never listed, never expired
    // Broken JSON is treated like a missing status: the folder is neither listed nor moved.
    std::ofstream(make_folder("h") / "status.json") << "{";

    // The busy listing goes first because it moves nothing, so the same folders serve the second
    // one. An unfinished stage stands as saved, since the running job may own it.
    auto busy = list(true, now);
    ASSERT_TRUE(busy);
    EXPECT_TRUE(trashed_.empty()) << "nothing expires while a job runs";
    // Dereferences the result of the search directly, so the id has to be in the list.
    auto by_id = [](const std::vector<Status>& l, const std::string& id) {
        return *std::find_if(l.begin(), l.end(), [&](const Status& s) { return s.id == id; });
    };
    EXPECT_EQ(by_id(*busy, "b").stage, "transcribing");

    auto listed = list(false, now);
    ASSERT_TRUE(listed);
    // Moves happen in directory order, which the file system decides, so the names are sorted
    // before comparing.
    std::sort(trashed_.begin(), trashed_.end());
    EXPECT_EQ(trashed_, (std::vector<std::string>{"c", "d"}));
    std::vector<std::string> ids;
    for (const Status& s : *listed) ids.push_back(s.id);
    // Newest first: f has the largest time, a is 1 second old, b is 2 and e is 30 days. c and d
    // were moved, g and h have no readable status.
    EXPECT_EQ(ids, (std::vector<std::string>{"f", "a", "b", "e"}));
    const Status b = by_id(*listed, "b");
    EXPECT_EQ(b.stage, "failed");
    EXPECT_EQ(b.message, "Processing interrupted. Saved files remain local; retry to finish.");
    // The expiry counts from the saved time, not from the moment the stage was turned into
    // "failed", so listing again does not prolong a recording's life.
    EXPECT_EQ(b.expires_at_ms, now - 2000 + kRetentionMs);
    EXPECT_EQ(b.directory, (root() / "b").string());
    const Status e = by_id(*listed, "e");
    EXPECT_TRUE(e.kept);
    // A kept recording has no expiry at all, which is why e survives at 30 days.
    EXPECT_FALSE(e.expires_at_ms);
    EXPECT_EQ(by_id(*listed, "f").expires_at_ms, UINT64_MAX);
    // The size comes from the files in the folder; here status.json alone accounts for it.
    EXPECT_GT(by_id(*listed, "a").bytes, 0u);
    // Nothing of this is written back.
    EXPECT_EQ(json::parse(CHECKED_VALUE(core::read_file(root() / "b" / "status.json")))["stage"], "transcribing");
}

TEST_F(ListingTest, EqualTimesKeepDirectoryOrderAndFailedExpiryStaysListed) {
    folder_with("x", "ready", 5);
    folder_with("y", "ready", 5);
    // At ten times the retention both recordings are overdue, but the refused move must not drop
    // them from the list.
    auto listed = list(false, 10 * kRetentionMs, /*trash_fails=*/true);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    std::vector<std::string> dir_order;
    // The expected order is read from the directory, because nothing guarantees that x is found
    // before y. Recordings with equal times must keep that order through the sort.
    auto entries = core::list_dir(root());
    ASSERT_TRUE(entries);
    for (const auto& entry : *entries) dir_order.push_back(entry.name);
    EXPECT_EQ((std::vector<std::string>{(*listed)[0].id, (*listed)[1].id}), dir_order);
}

TEST_F(ListingTest, ReadyRecordingsAreCleanedOnceAndTheReportPatched) {
    // Dated the same as the clock used below, so the listing cleans this recording and does not
    // expire it.
    fs::path folder = folder_with("r", "ready", 100 * kDay);
    std::ofstream(folder / "recording.player-props.json") << std::string(10, 'p');
    fs::create_directories(folder / "audio");
    std::ofstream(folder / "audio" / "0.wav") << std::string(20, 'w');
    std::ofstream(folder / "audio" / "1.WAV") << "W";
    const std::string sentence = "local PCM WAV chunks in `audio/`, named by start time in milliseconds";
    std::ofstream(folder / "recording.arec") << "- Audio: " << sentence << "\n";
    // 10 bytes of player properties and 20 of 0.wav. The upper-case file is not counted and keeps
    // the audio folder from being empty.
    EXPECT_EQ(remove_intermediate_files(folder), 30u);
    EXPECT_FALSE(fs::exists(folder / "recording.player-props.json"));
    EXPECT_TRUE(fs::exists(folder / "audio" / "1.WAV")) << "only lower-case .wav goes";
    // Clears the one file the clean-up would not touch, so that the folder can go once 2.wav is
    // removed.
    fs::remove(folder / "audio" / "1.WAV");
    std::ofstream(folder / "audio" / "2.wav") << "w";
    // The listing does the same clean-up for ready recordings. It removes the audio folder when
    // nothing is left in it.
    ASSERT_TRUE(list(false, 100 * kDay));
    EXPECT_FALSE(fs::exists(folder / "audio"));
    // Only the sentence about the audio chunks is replaced; the text before it and the line end
    // stay.
    EXPECT_EQ(CHECKED_VALUE(core::read_file(folder / "recording.arec")),
              "- Audio: captured audio is in recording.mp4; no intermediate transcription audio remains in this "
              "recording folder\n");
    // With nothing left to remove the count is 0, so a repeated clean-up does no harm.
    EXPECT_EQ(remove_intermediate_files(folder), 0u);
}

TEST_F(ListingTest, LinksAmongTheRecordingsAreNeverFollowed) {
    // Another folder that looks like a ready, expired recording, reached
    // through a link inside local-recordings, and a recording whose side
    // files and status are links to files elsewhere.
    const fs::path elsewhere = root().parent_path() / "elsewhere";
    fs::create_directories(elsewhere / "audio");
    // Time 1 is far beyond expiry at day 100, so following the link would show up as a move to the
    // Recycle Bin or as another listed entry.
    const json ready = {{"id", "x"}, {"stage", "ready"}, {"message", "m"}, {"updated_at_ms", 1}};
    std::ofstream(elsewhere / "status.json") << ready.dump();
    std::ofstream(elsewhere / "recording.oblaro.json") << "precious";
    std::ofstream(elsewhere / "audio" / "0.wav") << "precious";
    // Brings the store into being before a link is placed in it. It has no status and so never
    // appears in the list.
    make_folder("real");
    fs::create_directory_symlink(elsewhere, root() / "linked");

    fs::path folder = folder_with("r", "ready", 100 * kDay);
    // Both names belong to files that the clean-up of a ready recording removes, so these links
    // lie right in its path.
    fs::create_symlink(elsewhere / "recording.oblaro.json", folder / "recording.oblaro.json");
    fs::create_directory_symlink(elsewhere / "audio", folder / "audio");
    fs::path fifo = make_folder("fifo");
    // Opening a pipe for reading blocks until someone writes to it. The listing would hang here if
    // it opened the status without checking that it is a regular file.
    ASSERT_EQ(::mkfifo((fifo / "status.json").c_str(), 0600), 0);

    auto listed = list(false, 100 * kDay);
    ASSERT_TRUE(listed) << listed.error().chain();
    // Only r remains: "linked" is a link, "real" has no status and the one in "fifo" is a pipe.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).id, "r");
    EXPECT_TRUE(trashed_.empty());
    EXPECT_EQ(CHECKED_VALUE(core::read_file(elsewhere / "recording.oblaro.json")), "precious");
    EXPECT_EQ(CHECKED_VALUE(core::read_file(elsewhere / "audio" / "0.wav")), "precious");
    EXPECT_TRUE(fs::exists(elsewhere / "status.json"));
    EXPECT_FALSE(fs::is_symlink(folder / "recording.oblaro.json")) << "the link itself is cleaned away";
}

TEST_F(ListingTest, FolderSizeSkipsLinks) {
    fs::path folder = make_folder("s");
    std::ofstream(folder / "a") << std::string(100, 'a');
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "sub" / "b") << std::string(50, 'b');
    fs::create_symlink(folder / "a", folder / "link");
    fs::create_directory_symlink(folder / "sub", folder / "dirlink");
    // 100 + 50 bytes. Counting through the two links would double this to 300.
    EXPECT_EQ(folder_size(folder), 150u);
    // A missing folder counts as 0 bytes and raises no error.
    EXPECT_EQ(folder_size(folder / "missing"), 0u);
}

TEST_F(ListingTest, SweepMovesExpiredRecordingsToTheRecycleBin) {
    // The sweep takes no clock from the test, but a time of 1 ms after the epoch is expired by any
    // current date.
    folder_with(kId, "ready", 1);
    auto swept = sweep_local_recordings(app());
    ASSERT_TRUE(swept) << swept.error().chain();
    EXPECT_TRUE(swept->empty());
    // The fixture's Recycle Bin is a plain folder, and the recording arrives there with its
    // contents.
    EXPECT_TRUE(fs::exists(dir_ / "Recycle Bin" / kId / "status.json"));
}

TEST_F(ListingTest, CommandBodiesRefuseWithTheirTexts) {
    const std::string other = "11111111-2222-3333-4444-555555555555";
    // The commands run while the list is being built, one after another and before the loop
    // starts, so each case stores a finished outcome.
    struct Case {
        const char* what;
        core::Status outcome;
        std::string text;
    };
    // Has to exist before the table is built, because the last case needs a recording without a
    // video.
    fs::path folder = folder_with(kId, "ready", 5);
    for (const Case& c : std::vector<Case>{
             {"delete bad id", delete_local_recording(app(), "x"), "Invalid local recording id"},
             {"delete missing", delete_local_recording(app(), other), "That recording is no longer on this PC"},
             {"keep missing", set_local_recording_kept(app(), other, true), "That recording is no longer on this PC"},
             {"open bad id", open_local_recording(app(), "nope"), "Invalid local recording id"},
             {"open missing", open_local_recording(app(), other), "That recording is no longer on this PC"},
             {"retry while recording", retry_local_recording(app(), false, "x"), "Stop recording before retrying local processing"},
             {"retry bad id", retry_local_recording(app(), true, "x"), "Invalid local recording id"},
             {"retry without video", retry_local_recording(app(), true, kId), "Saved recording.mp4 is missing; open the recording folder"},
         }) {
        ASSERT_FALSE(c.outcome) << c.what;
        EXPECT_EQ(c.outcome.error().to_string(), c.text) << c.what;
    }
    // A link at a recording's name is no recording of the store.
    fs::create_directory_symlink(folder, folder.parent_path() / other);
    // The link leads to a real recording, so only a check for the link itself can refuse it.
    auto linked = retry_local_recording(app(), true, other);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().to_string(), "That recording is no longer on this PC");
    // Removes the link alone; the recording it points to is needed below.
    fs::remove(folder.parent_path() / other);
    sign_out();
    // The id is malformed as well, yet the answer is about signing in, so the account is checked
    // before the id. Nobody signs in again: keeping, opening and deleting work without an account.
    auto signed_out = retry_local_recording(app(), true, "x");
    EXPECT_EQ(signed_out.error().to_string(), "Sign in to Zolmi to select local recording moments. No Gemini key is needed.");

    // Keep: the marker holds exactly "keep"; removing it twice is fine.
    ASSERT_TRUE(set_local_recording_kept(app(), kId, true));
    EXPECT_EQ(CHECKED_VALUE(core::read_file(folder / "keep")), "keep");
    // The recording's time of 5 is long expired, so it is the marker that holds it in this
    // listing.
    auto listed = list_local_recordings(app());
    ASSERT_TRUE(listed);
    EXPECT_TRUE((*listed)[0].kept);
    EXPECT_FALSE((*listed)[0].expires_at_ms);
    ASSERT_TRUE(set_local_recording_kept(app(), kId, false));
    ASSERT_TRUE(set_local_recording_kept(app(), kId, false));

    // Explorer gets the folder as its one argument.
    ASSERT_TRUE(open_local_recording(app(), kId));
    EXPECT_EQ(desktop().started_programs().back(), (std::vector<std::string>{"explorer.exe", folder.string()}));

    // Delete refuses while any job runs, then moves the folder.
    state().busy = true;
    // The flag stands for any running job, not just one for this recording.
    EXPECT_EQ(delete_local_recording(app(), kId).error().to_string(), "Wait for the current local recording to finish processing");
    state().busy = false;
    // A refusal by the Recycle Bin comes back with its reason, and the folder stays, so the delete
    // after it still finds something to move.
    desktop().fail_recycle(true);
    EXPECT_EQ(delete_local_recording(app(), kId).error().to_string(),
              "Could not move the recording to the Recycle Bin: The Recycle Bin refused the operation (code 0x78)");
    desktop().fail_recycle(false);
    ASSERT_TRUE(delete_local_recording(app(), kId));
    EXPECT_FALSE(fs::exists(folder));

    auto setup = local_setup(app());
    ASSERT_TRUE(setup);
    EXPECT_EQ(core::json::to_text(*setup), R"({"locale":""})");
}

TEST_F(ListingTest, ViewerPayloadAndWindow) {
    EXPECT_EQ(load_local_recording(app(), "bad").error().to_string(), "Invalid local recording id");
    fs::path folder = make_folder();
    std::ofstream(folder / "recording.mp4") << "v";
    // A video alone is not enough; without status.json the viewer knows no recording.
    EXPECT_EQ(load_local_recording(app(), kId).error().to_string(), "Recording not found on this PC");
    // Holds neither id nor directory. The view takes both from the request and the folder it
    // found.
    std::ofstream(folder / "status.json") << R"({"updated_at_ms":77,"stage":"ready","message":"done"})";
    std::ofstream(folder / "metadata.json") << R"({"duration_ms":6000})";
    // Elements that are not objects are no segments.
    std::ofstream(folder / "transcript.json") << R"({"segments":[0,{"startMs":1200.0,"endMs":1500,"text":"hi"},"x",null,[]]})";
    // Only "down" counts as a click, so these three events give 2.
    std::ofstream(folder / "recording.cursor.json") << R"({"events":[{"kind":"down"},{"kind":"up"},{"kind":"down"}]})";
    // Two of the five entries survive. A negative time, a fractional time and a missing frame name
    // each drop their entry; a missing reason becomes an empty text, and a missing frameTimeMs
    // takes the entry's own timestamp.
    std::ofstream(folder / "frames.json") << R"([{"timestampMs":5000,"frameTimeMs":4999.5,"reason":"r","frame":"frames/a.jpg"},
        {"timestampMs":-5,"frame":"x"},{"timestampMs":12.5,"frame":"x"},{"timestampMs":7},
        {"timestampMs":9,"frame":"frames/b.jpg"}])";
    auto view = load_local_recording(app(), kId);
    ASSERT_TRUE(view) << view.error().chain();
    const std::string f = folder.string();
    // Comparing the whole text pins the order of the keys too. The start written as 1200.0 is no
    // integer and reads as 0. The frame names come back joined to the folder, and arecPath is
    // given although no such file was made.
    EXPECT_EQ(core::json::to_text(to_json(*view)),
              "{\"id\":\"" + std::string(kId) + "\",\"directory\":\"" + f + "\",\"videoPath\":\"" + f +
                  "/recording.mp4\",\"arecPath\":\"" + f +
                  "/recording.arec\",\"durationMs\":6000,\"recordedAtMs\":77,\"stage\":\"ready\",\"message\":\"done\","
                  "\"segments\":[{\"startMs\":0,\"endMs\":1500,\"text\":\"hi\"}],\"frames\":[{\"timestampMs\":5000,"
                  "\"frameTimeMs\":5000,\"reason\":\"r\",\"path\":\"" + f + "/frames/a.jpg\"},{\"timestampMs\":9,"
                  "\"frameTimeMs\":9,\"reason\":\"\",\"path\":\"" + f + "/frames/b.jpg\"}],\"clickCount\":2}");

    // The open runs on this thread; what the app's own threads log meanwhile
    // is theirs, not this open's.
    std::mutex warnings_mutex;
    std::vector<std::string> warnings;
    const auto this_thread = std::this_thread::get_id();
    // The hook may be called from several threads at once, hence the mutex around the list.
    core::log::set_hook([&](const core::log::Record& r) {
        if (r.level != core::log::Level::warn || std::this_thread::get_id() != this_thread) return;
        std::lock_guard lock(warnings_mutex);
        warnings.push_back(r.message);
    });
    // This call returns nothing, so a failure to open shows only as a warning in the log.
    auto_open_local_viewer(app(), "11111111-2222-3333-4444-555555555555");
    // Removed before the list and the mutex it refers to go out of scope.
    core::log::set_hook({});
    EXPECT_EQ(warnings, std::vector<std::string>{"local viewer open failed: Recording not found on this PC"});

    ASSERT_TRUE(open_local_viewer_window(app(), kId, true));
    // The label is made from the id, which is how a second open finds the window of the first.
    auto window = app().get_window(std::string("viewer-") + kId);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->config().url, std::string("index.html#viewer?id=") + kId + "&auto=1");
    EXPECT_EQ(CHECKED_VALUE(window->title()), "Zolmi recording");
    // Minimized first, so the second open has to bring this window back instead of merely leaving
    // it alone.
    ASSERT_TRUE(window->minimize());
    ASSERT_TRUE(open_local_viewer_window(app(), kId, false));
    EXPECT_EQ(app().windows().size(), 1u) << "one viewer per recording";
    EXPECT_FALSE(CHECKED_VALUE(window->is_minimized()));
}

}  // namespace
}  // namespace zolmi::local::test
