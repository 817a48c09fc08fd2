// The six local-recording commands through the executable's front-end
// bridge, on a profile folder of the test.

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "support/address_space.hpp"
#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/checked.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/locked_folder.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::local {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Well-formed id shared by the tests of this file. A recording's id is also the name of its folder
// in the store, so the tests build paths straight from it.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Runs signed out and in one fixed order: the store is missing at first, then holds one folder
// made by hand, and ends empty again once that recording is deleted.
TEST(LocalCommandsThroughTheBridge, AnswersAndRefusals) {
    zolmi::test::TempDir home;
    // Has to match the place the program derives from XDG_DATA_HOME below, because the test writes
    // into the store behind the program's back.
    const fs::path root = home / "data" / "com.zolmi.desktopapp" / "local-recordings";
    zolmi::test::AppChild app({"--bridge=stdio"}, {{"HOME", (home / "home").string()},
                                                  {"XDG_DATA_HOME", (home / "data").string()},
                                                  {"XDG_RUNTIME_DIR", home.path().string()},
                                                  {"ZOLMI_DESKTOP_SENTRY_DSN", "   "}});
    int id = 0;
    // Sends one command and waits for its answer, so calls never overlap here. The id goes up
    // before each send, which ties the answer to this request and not to an earlier one.
    auto call = [&](const char* cmd, json args) {
        app.send({{"id", ++id}, {"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}});
        return app.answer(id);
    };
    // A store that does not exist yet lists as an empty array and is no error.
    EXPECT_EQ(call("list_local_recordings", json::object())["ok"], json::array());
    EXPECT_EQ(call("local_setup", json::object())["ok"], (json{{"locale", ""}}));

    fs::create_directories(root / kId);
    // The time has to be recent: listing also expires old recordings, and a small fixed number
    // here would send the folder to the Recycle Bin before the checks below.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // next command reads it. The directory "x" is false on purpose; the listing must answer the
    // real folder instead.
    std::ofstream(root / kId / "status.json")
        << json{{"updated_at_ms", now}, {"id", kId}, {"stage", "ready"}, {"message", "done"}, {"directory", "x"}}.dump();
    EXPECT_EQ(call("set_local_recording_kept", {{"id", kId}, {"kept", true}})["ok"], nullptr);
    EXPECT_EQ(CHECKED_VALUE(core::read_file(root / kId / "keep")), "keep");
    json listed = call("list_local_recordings", json::object())["ok"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["kept"], true);
    EXPECT_TRUE(listed[0]["expires_at_ms"].is_null());
    EXPECT_EQ(listed[0]["directory"], (root / kId).string());
    // The ten keys are those spelled out in the event text of the next test, from updated_at_ms to
    // arec_copied.
    EXPECT_EQ(listed[0].size(), 10u) << "every key present";

    EXPECT_EQ(call("open_local_recording", {{"id", kId}})["ok"], nullptr);
    // Refusals that must reach the front end word for word. A malformed id and a well-formed id
    // without a folder get different texts. The retry names an existing folder without a video,
    // yet hears about signing in, so the account is checked before the files.
    struct Case {
        const char* cmd;
        json args;
        std::string err;
    };
    for (const Case& c : std::vector<Case>{
             {"set_local_recording_kept", {{"id", "bad"}, {"kept", true}}, "Invalid local recording id"},
             {"delete_local_recording", {{"id", "11111111-2222-3333-4444-555555555555"}},
              "That recording is no longer on this PC"},
             {"open_local_recording", {{"id", "11111111-2222-3333-4444-555555555555"}},
              "That recording is no longer on this PC"},
             {"retry_local_recording", {{"id", kId}},
              "Sign in to Zolmi to select local recording moments. No Gemini key is needed."},
         }) {
        EXPECT_EQ(call(c.cmd, c.args)["err"], c.err) << c.cmd;
    }
    // Leaving out `kept` is refused while the arguments are read. Only the start of the text is
    // compared, which leaves the reason after it free to change.
    EXPECT_TRUE(call("set_local_recording_kept", {{"id", kId}})["err"].get<std::string>().starts_with("invalid args `kept`"));

    // Comes last because the cases above need the folder in place.
    EXPECT_EQ(call("delete_local_recording", {{"id", kId}})["ok"], nullptr);
    EXPECT_FALSE(fs::exists(root / kId));
    // End of input is what tells the program to finish; without it the wait below would have
    // nothing to wait for.
    app.close_stdin();
    EXPECT_EQ(app.wait_exit().code, 0);
}

// A local recording whose folder can no longer change when it stops (as on
// a full disk): the hand-over fails, the job is cancelled and its "failed"
// status cannot be saved, yet the front end hears it, the log says why, and
// the listing does not show the recording as still in processing.
TEST(LocalCommandsThroughTheBridge, AFailedStatusThatCannotBeSavedStillReachesTheFrontEnd) {
    // Locals are destroyed in reverse order, so the program declared further down goes before the
    // service it talks to and the folder it writes in.
    zolmi::test::TempDir home;
    zolmi::test::FakeService service;
    zolmi::test::FakeAuth auth{service};
    const fs::path scenario = home / "desktop.json";
    // Describes one monitor of 320 by 240, captured at 30 Hz. The additional pair of braces makes
    // "monitors" a list with one object in it instead of the object itself.
    std::ofstream(scenario) << json{{"monitors", {{{"device_name", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0},
                                                   {"width", 320}, {"height", 240}, {"primary", true}}}},
                                    {"capture", {{"refresh_hz", 30}}}}
                                   .dump();
    // Handed to the child as its log file, so that the test can look for the error line after the
    // program has ended.
    const fs::path log = home / "app.log";
    zolmi::test::AppChild app({"--bridge=stdio", "--desktop=" + scenario.string(), "--service-origin=" + service.origin()},
                              {{"HOME", (home / "home").string()},
                               {"XDG_DATA_HOME", (home / "data").string()},
                               {"XDG_RUNTIME_DIR", home.path().string()}},
                              log);
    zolmi::test::BridgeTranscript bridge;
    auto call = [&](json message) {
        message["window"] = "main";
        return bridge.call(app, std::move(message));
    };
    ASSERT_TRUE(zolmi::test::sign_in_through_bridge(app, bridge, auth, service));

    // With no countdown the capture starts at once, and the loop below does not have to sit
    // through one.
    auto started = call({{"cmd", "start_recording"}, {"args", {{"mode", "local"}, {"countdownSeconds", 0}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    // The answer to the start is the new recording's id, which names its folder.
    const fs::path folder = home / "data" / "com.zolmi.desktopapp" / "local-recordings" / started["ok"].get<std::string>();
    // The job waits for the capture once it says so.
    for (json progress;;) {
        // Earlier stages are passed over. A null event means that none came, and the assertion
        // then ends the test instead of looping for good. Locking before "transcribing" would
        // leave another stage on disk than the one checked further down.
        progress = app.wait_event("local-recording-progress");
        ASSERT_FALSE(progress.is_null());
        if (progress["payload"]["stage"] == "transcribing") break;
    }
    zolmi::test::LockedFolder locked(folder);
    // Without a working lock the failed status would simply be saved and the case under test would
    // not arise, so the test is skipped and not failed.
    if (!locked.locked()) GTEST_SKIP() << "this file system cannot lock a folder against the superuser";
    EXPECT_TRUE(call({{"cmd", "stop_recording"}}).contains("err"));

    // The event is compared as raw text, which also pins the order of the keys and the null
    // target. The prefix stops right before the time, the one value that cannot be known in
    // advance.
    const std::string prefix = R"({"event":"local-recording-progress","target":null,"payload":{"updated_at_ms":)";
    std::string failed;
    // Other progress may still be queued ahead of the failure, so events are read until one says
    // "failed" or no more come.
    while (auto text = app.event_text("local-recording-progress")) {
        if (text->find(R"("stage":"failed")") != std::string::npos) {
            failed = *text;
            break;
        }
    }
    ASSERT_FALSE(failed.empty()) << "the front end heard how the job ended";
    ASSERT_TRUE(failed.starts_with(prefix)) << failed;
    // Cuts off the prefix and the digits of the time: from `..."updated_at_ms":123,"id":"a"...` it
    // keeps `,"id":"a"...`.
    const std::string rest = failed.substr(failed.find(",\"id\":"));
    // The event carries 0 bytes and no expiry although the folder holds at least its status file.
    // Size and expiry are worked out when recordings are listed, not when progress is reported.
    EXPECT_EQ(rest, ",\"id\":\"" + folder.filename().string() +
                        "\",\"stage\":\"failed\",\"message\":\"Local processing cancelled. Saved files remain on this "
                        "PC.\",\"directory\":\"" + folder.string() +
                        "\",\"arec_path\":null,\"bytes\":0,\"kept\":false,\"expires_at_ms\":null,"
                        "\"arec_copied\":false}}");
    // The last stage that could be saved is still on disk, which proves that the failed status
    // reached the front end without being written.
    EXPECT_EQ(json::parse(CHECKED_VALUE(core::read_file(folder / "status.json")))["stage"], "transcribing");

    json listed = call({{"cmd", "list_local_recordings"}, {"args", json::object()}})["ok"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    // The listing cannot know of the cancellation, since the file says "transcribing". With no job
    // running it turns that stage into "failed" by itself, hence the text about an interruption
    // and not the one from the event.
    EXPECT_EQ(listed[0]["stage"], "failed");
    EXPECT_EQ(listed[0]["message"], "Processing interrupted. Saved files remain local; retry to finish.");
    app.close_stdin();
    EXPECT_EQ(app.wait_exit().code, 0);
    // Read after the exit, when the log is complete. A missing log becomes an empty text and fails
    // the search below with a plain message.
    const std::string written = core::read_file(log).value_or("");
    EXPECT_NE(written.find("ERROR zolmi_desktop_lib::local: local processing failed and its status could not be saved"),
              std::string::npos)
        << written;
}

// The program of a signed-in user with an empty profile, on a small desktop.
struct SignedInProgram {
    // The order of the members matters: they are destroyed from the last to the first, so the
    // program is gone before the service, and the service before the folder.
    zolmi::test::TempDir home;
    zolmi::test::FakeService service;
    zolmi::test::FakeAuth auth{service};
    // Empty until start(), because the program needs the scenario file and the service's origin on
    // its command line.
    std::optional<zolmi::test::AppChild> app;
    zolmi::test::BridgeTranscript bridge;

    fs::path root() const { return home / "data" / "com.zolmi.desktopapp" / "local-recordings"; }
    // Writes the scenario, launches the program and signs in. It must have succeeded before call()
    // or root()'s recordings are used through the program; the result goes back to the caller so
    // that a test can assert on it.
    testing::AssertionResult start() {
        const fs::path scenario = home / "desktop.json";
        std::ofstream(scenario) << json{{"monitors", {{{"device_name", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0},
                                                       {"width", 320}, {"height", 240}, {"primary", true}}}}}
                                       .dump();
        // The vector types are spelled out because emplace forwards its arguments and cannot
        // deduce a type from bare braces.
        app.emplace(std::vector<std::string>{"--bridge=stdio", "--desktop=" + scenario.string(),
                                             "--service-origin=" + service.origin()},
                    std::vector<std::pair<std::string, std::string>>{{"HOME", (home / "home").string()},
                                                                     {"XDG_DATA_HOME", (home / "data").string()},
                                                                     {"XDG_RUNTIME_DIR", home.path().string()}},
                    home / "app.log");
        return zolmi::test::sign_in_through_bridge(*app, bridge, auth, service);
    }
    // Dereferences the program without a check, so start() has to come first.
    json call(const char* cmd, json args) {
        return bridge.call(*app, {{"cmd", cmd}, {"window", "main"}, {"args", std::move(args)}});
    }
};

// Every entry beneath a folder with its size (a link as its target).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    // Sorted by relative path, so two snapshots compare equal whatever order the file system lists
    // its entries in.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // The link test comes first because is_regular_file follows links and would report the
        // target's size. The iterator does not descend into linked folders by default. A video of
        // 4096 bytes is kept as "4096".
        out[fs::relative(entry.path(), folder).string()] =
            entry.is_symlink() ? fs::read_symlink(entry.path()).string()
                               : entry.is_regular_file() ? std::to_string(entry.file_size()) : "folder";
    }
    return out;
}

// A link among the recordings, or a video that is a link, leads nowhere: the
// retry and the viewer refuse it, and nothing is written outside the store.
TEST(LocalCommandsThroughTheBridge, LinksAmongTheRecordingsAreNotFollowed) {
    SignedInProgram program;
    ASSERT_TRUE(program.start());
    constexpr const char* kOther = "11111111-2222-3333-4444-555555555555";
    // Outside the store: a whole recording, ready to be processed again.
    const fs::path outside = program.home / "outside";
    fs::create_directories(outside);
    // Everything a retry needs is present: a failed stage, metadata and a video that is not empty.
    // A refusal can therefore only come from the link that leads here.
    std::ofstream(outside / "status.json")
        << json{{"id", kId}, {"stage", "failed"}, {"message", "m"}, {"directory", outside.string()}}.dump();
    std::ofstream(outside / "metadata.json") << json{{"duration_ms", 6000}, {"bytes", 1000}}.dump();
    std::ofstream(outside / "recording.mp4") << std::string(4096, 'v');
    // Also creates the store itself, which must exist before the link in the next step can be
    // placed in it.
    fs::create_directories(program.root() / kOther);
    fs::create_directory_symlink(outside, program.root() / kId);
    // A folder of the store whose video links outside.
    std::ofstream(program.root() / kOther / "status.json")
        << json{{"id", kOther}, {"stage", "failed"}, {"message", "m"}, {"directory", "x"}}.dump();
    std::ofstream(program.root() / kOther / "metadata.json") << json{{"duration_ms", 6000}, {"bytes", 1000}}.dump();
    // The target is a real file of 4096 bytes, so the refusal below is about the link and not
    // about an empty video.
    fs::create_symlink(outside / "recording.mp4", program.root() / kOther / "recording.mp4");
    // Taken after the setup and before the first command, so any difference at the end is the
    // program's doing.
    const auto before = snapshot(outside);

    json retried = program.call("retry_local_recording", {{"id", kId}});
    ASSERT_TRUE(retried.contains("err")) << retried.dump();
    EXPECT_EQ(retried["err"], "That recording is no longer on this PC") << retried.dump();
    EXPECT_EQ(program.call("read_local_recording", {{"id", kId}})["err"], "Recording not found on this PC");

    // This folder is a true member of the store, so the lookup succeeds and the refusal comes one
    // step later, at the video.
    retried = program.call("retry_local_recording", {{"id", kOther}});
    EXPECT_EQ(retried["err"], "Saved recording.mp4 is empty or not a regular file") << retried.dump();
    // Viewing still works, with the duration from metadata.json: a linked video does not make the
    // recording itself missing.
    json viewed = program.call("read_local_recording", {{"id", kOther}});
    ASSERT_TRUE(viewed.contains("ok")) << viewed.dump();
    EXPECT_EQ(viewed["ok"]["durationMs"], 6000);

    EXPECT_EQ(snapshot(outside), before);
    program.app->close_stdin();
    EXPECT_EQ(program.app->wait_exit().code, 0);
}

// A document made of the densest values: `head` then `[0,0,...]` until the
// text is `bytes` long, then `tail`.
std::string dense_document(std::string_view head, std::size_t bytes, std::string_view tail) {
    // Fills the space left after head, "[0", "]" and tail with ",0" pairs. With a head of 5
    // characters, tail "}" and 14 bytes, start is 7 and (14 - 7 - 1 - 1) / 2 gives 2 pairs:
    // `[0,0,0]` and 13 characters in all. An odd remainder leaves the text one short, never over.
    // `bytes` must cover the fixed parts, as the subtraction is unsigned.
    std::string text(head);
    text += "[0";
    const std::size_t start = text.size();
    const std::size_t pairs = (bytes - start - 1 - tail.size()) / 2;
    // Appends commas only, then overwrites every second one with a zero, which avoids millions of
    // tiny appends.
    text.append(pairs * 2, ',');
    for (std::size_t k = start + 1; k < text.size(); k += 2) text[k] = '0';
    text += "]";
    text += tail;
    return text;
}

// A list of `count` copies of `item`.
std::string repeated_list(std::string_view item, std::size_t count) {
    // The text is count * (item size + 1) + 1 characters long for one item or more, which the
    // callers use to stay under a cap. A count of zero gives "[]".
    std::string text = "[";
    for (std::size_t k = 0; k < count; ++k) {
        if (k != 0) text += ',';
        text += item;
    }
    return text + "]";
}

// In the address space of a small machine, the viewer's documents never
// abort the program: every document of one recording is as dense as the
// old 32 MiB caps allowed (the shape that once ran the memory out while the
// trees were freed), and each of another's is just inside its own cap.
TEST(LocalCommandsThroughTheBridge, DenseViewerDocumentsNeverAbortTheProgram) {
    SignedInProgram program;
    ASSERT_TRUE(program.start());
    // 2 GiB. The shift is done in rlim_t because 2 << 30 does not fit a 32-bit int.
    const rlimit limit{.rlim_cur = rlim_t{2} << 30, .rlim_max = rlim_t{2} << 30};
    // Set on the running child only, after sign-in, so the test's own process keeps the room to
    // build the large documents.
    ASSERT_EQ(::prlimit(program.app->pid(), RLIMIT_AS, &limit, nullptr), 0);

    constexpr std::size_t kOldCap = 32 * 1024 * 1024;
    const fs::path dense = program.root() / kId;
    fs::create_directories(dense);
    for (const char* name : {"status.json", "metadata.json", "transcript.json", "recording.cursor.json", "frames.json"}) {
        // Each document is 1 KiB under 32 MiB of text but holds about 16.8 million numbers, and a
        // parsed number takes far more memory than its two characters.
        std::ofstream(dense / name) << dense_document(R"({"id":"x","stage":"ready","message":"m","directory":"d","pad":)",
                                                      kOldCap - 1024, "}");
    }
    json answer = program.call("read_local_recording", {{"id", kId}});
    // Success and refusal are both fine here; what counts is that an answer comes at all. The
    // message is cut to 200 characters in case the answer is huge.
    EXPECT_TRUE(answer.contains("ok") || answer.contains("err")) << answer.dump().substr(0, 200);

    constexpr const char* kInside = "11111111-2222-3333-4444-555555555555";
    const fs::path inside = program.root() / kInside;
    fs::create_directories(inside);
    std::ofstream(inside / "status.json")
        << dense_document(R"({"updated_at_ms":7,"id":"x","stage":"ready","message":"m","directory":"d","pad":)",
                          64 * 1024, "}");
    std::ofstream(inside / "metadata.json") << dense_document(R"({"duration_ms":5000,"pad":)", 64 * 1024, "}");
    const std::string segment = R"({"startMs":0,"endMs":1,"text":"a"})";
    // A segment is 34 characters, 35 with its comma, so 1048512 / 35 gives 29957 segments. The 64
    // bytes held back cover the 38 characters wrapped around the list, and the file ends up 42
    // bytes under 1 MiB.
    const std::size_t segments = (1024 * 1024 - 64) / (segment.size() + 1);
    std::ofstream(inside / "transcript.json")
        << R"({"through_ms":1,"segments":)" << repeated_list(segment, segments) << R"(,"gaps":[]})";
    const std::string frame = R"({"timestampMs":1,"frame":"frames/a.jpg"})";
    // A frame is 40 characters, 41 with its comma, which gives 25574 frames. The list has no
    // wrapper, so 8 spare bytes are enough for its brackets.
    const std::size_t frames = (1024 * 1024 - 8) / (frame.size() + 1);
    std::ofstream(inside / "frames.json") << repeated_list(frame, frames);
    // Two hours of clicks at the tracker's full rate.
    const std::size_t clicks = 2 * 3600 * 60;
    // 432,000 events of 44 characters with their commas make about 19 MB, by far the largest
    // document of this recording.
    std::ofstream(inside / "recording.cursor.json")
        << R"({"events":)" << repeated_list(R"({"kind":"down","time_ms":1.5,"x":10,"y":20})", clicks) << "}";
    answer = program.call("read_local_recording", {{"id", kInside}});
    // The 2 GiB limit is still in force, and this time the read has to succeed with every element
    // counted.
    ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 200);
    EXPECT_EQ(answer["ok"]["recordedAtMs"], 7);
    EXPECT_EQ(answer["ok"]["durationMs"], 5000);
    EXPECT_EQ(answer["ok"]["segments"].size(), segments);
    EXPECT_EQ(answer["ok"]["frames"].size(), frames);
    EXPECT_EQ(answer["ok"]["clickCount"], clicks);

    // Shows that the program still serves other commands after both heavy reads.
    EXPECT_EQ(program.call("ping", json::object())["ok"], "pong");
    program.app->close_stdin();
    EXPECT_EQ(program.app->wait_exit().code, 0);
}

using test::address_space_of;

using test::limit_address_space;

// Viewer reads side by side in the address space of a small machine all
// answer their recording whole (parses wait for room while others end), and
// a read that cannot have the memory fails with that, never with a view
// that lacks the transcript or the frames, nor as a missing recording.
TEST(LocalCommandsThroughTheBridge, AViewerReadEitherAnswersWholeOrFailsForWantOfMemory) {
    SignedInProgram program;
    ASSERT_TRUE(program.start());
    constexpr int kRecordings = 32;
    const std::string segment = R"({"startMs":0,"endMs":1,"text":"a"})";
    const std::size_t segments = (1024 * 1024 - 64) / (segment.size() + 1);
    const std::string frame = R"({"timestampMs":1,"frame":"frames/a.jpg"})";
    const std::size_t frames = (512 * 1024) / (frame.size() + 1);
    std::vector<std::string> ids;
    for (int k = 0; k < kRecordings; ++k) {
        // The number is padded to twelve digits, so 7 ends in 000000000007 and the id keeps the
        // shape the commands insist on.
        ids.push_back(fmt::format("67e55044-10b1-426f-9247-{:012}", k));
        const fs::path folder = program.root() / ids.back();
        fs::create_directories(folder);
        std::ofstream(folder / "status.json") << R"({"updated_at_ms":7,"id":"x","stage":"ready","message":"m"})";
        std::ofstream(folder / "metadata.json") << R"({"duration_ms":5000})";
        std::ofstream(folder / "transcript.json") << R"({"segments":)" << repeated_list(segment, segments) << "}";
        std::ofstream(folder / "frames.json") << repeated_list(frame, frames);
    }
    // Compares the counts, so a view that silently lost its transcript or frames does not pass.
    // "ok" is tested first because the const operator[] must not be used with a missing key.
    const auto whole = [&](const json& answer) {
        return answer.contains("ok") && answer["ok"]["segments"].size() == segments &&
               answer["ok"]["frames"].size() == frames && answer["ok"]["durationMs"] == 5000;
    };
    // The type is checked before get, which would throw on an error that is not a string.
    const auto short_of_memory = [](const json& answer) {
        return answer.contains("err") && answer["err"].is_string() &&
               answer["err"].get<std::string>().find("out of memory") != std::string::npos;
    };

    // With hardly any room left, the read fails and says why.
    limit_address_space(program.app->pid(), address_space_of(program.app->pid()) + (rlim_t{16} << 20));
    // The limit sits 16 MiB above what the program already uses, so it is tight whatever size the
    // program has reached by now.
    const json starved = program.call("read_local_recording", {{"id", ids[0]}});
    EXPECT_TRUE(short_of_memory(starved)) << starved.dump().substr(0, 300);
    limit_address_space(program.app->pid(), RLIM_INFINITY);
    // The same recording reads whole once the limit is lifted, so the failed read left nothing
    // behind that spoils a later one.
    EXPECT_TRUE(whole(program.call("read_local_recording", {{"id", ids[0]}})));

    // Side by side under a 2 GB limit, as many as the share once refused.
    limit_address_space(program.app->pid(), rlim_t{2'000'000'000});
    for (int k = 0; k < kRecordings; ++k) {
        // All 32 requests go out before any answer is read, so the reads overlap. They bypass the
        // transcript, and the ids 1000 to 1031 tie each answer to its recording.
        program.app->send({{"id", 1000 + k}, {"window", "main"}, {"cmd", "read_local_recording"}, {"args", {{"id", ids[k]}}}});
    }
    // Each fits once others end: every one is answered whole.
    for (int k = 0; k < kRecordings; ++k) {
        // Reads may queue for memory behind one another, hence the long wait of 300 seconds for
        // each.
        const json answer = program.app->answer(1000 + k, std::chrono::seconds(300));
        EXPECT_TRUE(whole(answer)) << k << ": " << answer.dump().substr(0, 300);
    }
    // Lifted before the shutdown, so that the exit code does not depend on the memory limit.
    limit_address_space(program.app->pid(), RLIM_INFINITY);
    program.app->close_stdin();
    EXPECT_EQ(program.app->wait_exit().code, 0);
}

}  // namespace
}  // namespace zolmi::local
