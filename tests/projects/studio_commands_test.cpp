// The native studio's recording commands through the executable: lookups
// that write nothing, the listing, saving the project and the camera track,
// the backgrounds folder, and records whose stored paths lead elsewhere.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "commands/answers.hpp"
#include "core/encoding.hpp"
#include "core/process.hpp"
#include "core/json.hpp"
#include "platform/framework/app_fixture.hpp"
#include "platform/framework/bridge.hpp"
#include "projects/sidecar_writer.hpp"
#include "projects/studio_library.hpp"
#include "studio_fixture.hpp"
#include "studio_record_files.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::projects::studio_test {
namespace {

namespace fs = std::filesystem;
using zolmi::test::read_text;

using StudioLookups = StudioFixture;

// The state of the editor's files is taken once before a run of lookups, listings, saves, an
// export and a share, and compared once after them. The two saves under test concern the project
// document, so even they have to leave these files as they were.
TEST_F(StudioLookups, NoCommandRewritesAnEditorFile) {
    make_recording(StudioRemoteInfo{"vid-1", "rem-1", "https://share.test/video/rem-1"});
    sign_in();
    std::ofstream(renderer() / "cleanup.stdout") << R"({"duration_s": 3, "suggestions": []})";
    start();
    open_in_editor();
    // Taken after the recording is open in the editor, so anything that opening writes is already
    // part of the baseline and just the commands below are measured.
    const auto before = identities(editor_files());

    ok("get_studio_recording", {{"publicId", std::string("local-") + kStudioId}});
    // An id that matches no recording is answered with null, not with an error; `ok` would not fit
    // a refused command.
    EXPECT_TRUE(ok("get_studio_recording", {{"publicId", "local-other"}}).is_null());
    ok("get_studio_recording");
    EXPECT_EQ(ok("list_native_studio_recordings").size(), 1u);
    EXPECT_EQ(ok("get_native_studio_share_status", {{"publicId", std::string("local-") + kStudioId}})["shareUrl"],
              "https://share.test/video/rem-1");
    ok("analyze_native_studio_cleanup", {{"publicId", std::string("local-") + kStudioId}});
    ok("save_native_studio_project", {{"publicId", std::string("local-") + kStudioId}, {"project", {{"a", 1}}}});
    ok("export_native_studio_project", {{"publicId", std::string("local-") + kStudioId}, {"project", {{"a", 1}}}});
    ok("share_native_studio_project", {{"publicId", std::string("local-") + kStudioId}, {"project", {{"a", 1}}}});

    // The list of editor files is asked for again here instead of being kept from before, so the
    // comparison uses the set as it stands after the commands.
    EXPECT_EQ(identities(editor_files()), before);
}

// Shows the three sides of the limit: absent gives 5 records, 0 is raised to 1, and 50 is lowered
// to 20. Records that cannot be used take no place in the count.
TEST_F(StudioLookups, ListsNewestFirstWithinItsLimitAndSkipsWhatItCannotUse) {
    start();
    EXPECT_EQ(ok("list_native_studio_recordings"), nlohmann::json::array());  // empty folder
    fs::remove_all(recordings());
    EXPECT_EQ(ok("list_native_studio_recordings"), nlohmann::json::array());  // no folder at all
    fs::create_directories(recordings());

    // The records get times from 120 to 96 minutes ago (base plus 0 to 24 minutes), so a file
    // written later without a set time, such as the record "out" below, sorts ahead of them.
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (int i = 0; i < 25; ++i) {
        const std::string id = fmt::format("r{:02}", i);
        write_record(id, base + std::chrono::minutes(i));
        // Without its video r24 must be passed over, although its time would put it ahead of the
        // other numbered records. That makes r23 the newest usable one.
        if (i != 24) std::ofstream(video(id)) << "v";  // the newest lost its video
    }
    // Newer still, but its companion path leads out of the folder.
    recording::StudioRecordingDto outside;
    outside.recording_id = "out";
    outside.public_id = "local-out";
    // The video lies in the folder and is really written below, so a missing video cannot be the
    // reason this record drops out; the cursor path is what disqualifies it.
    outside.local_file_path = video("out");
    outside.cursor_path = data() / "session.json";
    std::ofstream(video("out")) << "v";
    studio_test::write_record_file(outside);
    // And a FIFO under a record's name: never opened.
    ASSERT_EQ(::mkfifo((recordings() / "pipe.studio.json").c_str(), 0600), 0);

    const auto ids = [](const nlohmann::json& list) {
        std::vector<std::string> out;
        for (const auto& record : list) out.push_back(record["recording_id"]);
        return out;
    };
    // Five records come back although "out" and r24 are newer than r23: they are skipped before
    // the count, otherwise just three would be left. Opening a FIFO for reading blocks until a
    // writer appears, so a listing that opened the pipe would hang here.
    EXPECT_EQ(ids(ok("list_native_studio_recordings")),
              (std::vector<std::string>{"r23", "r22", "r21", "r20", "r19"}));
    EXPECT_EQ(ids(ok("list_native_studio_recordings", {{"limit", 0}})), std::vector<std::string>{"r23"});
    // Of the 24 usable records r23 to r00, the newest 20 are kept. Counting down from r23, the
    // twentieth is 23 - 19 = 4, hence r04 at the end.
    const auto twenty = ids(ok("list_native_studio_recordings", {{"limit", 50}}));
    ASSERT_EQ(twenty.size(), 20u);
    EXPECT_EQ(twenty.front(), "r23");
    EXPECT_EQ(twenty.back(), "r04");
    // A limit of the wrong JSON type is refused with the argument and the command named; it is not
    // converted to the number 5. The rest of the message is left open by comparing the start
    // alone.
    EXPECT_TRUE(err("list_native_studio_recordings", {{"limit", "5"}})
                    .starts_with("invalid args `limit` for command `list_native_studio_recordings`"));
}

// The list is written one record at a time; its line is the one the whole
// list gave, byte for byte (keys in declaration order, "id" then "ok"),
// also when a record in the middle cannot be read and one has a broken track.
TEST_F(StudioLookups, TheListIsWrittenRecordByRecordAsTheWholeListWas) {
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const std::vector<std::string> stems = {"take-a", "take-b", "take-c", "take-d"};
    for (std::size_t i = 0; i < stems.size(); ++i) {
        // Each recording gets its own stem and remote ids, so a record mixed up with its neighbour
        // would show in the text compared at the end.
        make_recording(StudioRemoteInfo{"vid-" + stems[i], "rem-" + stems[i], std::nullopt}, stems[i]);
    }
    // The third newest record breaks off half way; the second's cursor track too.
    const std::string broken = read_text(recordings() / "take-b.studio.json");
    // Opening with `trunc` empties the file before anything is written, so the text had to be read
    // into `broken` first. Half of a JSON object does not parse, which makes this record
    // unreadable as a whole.
    std::ofstream(recordings() / "take-b.studio.json", std::ios::trunc) << broken.substr(0, broken.size() / 2);
    std::ofstream(recordings() / "take-c.cursor.json", std::ios::trunc) << "[{\"t\": 1,";
    // The times are set last because rewriting take-b and take-c has just given them fresh ones.
    // Afterwards take-a is the oldest and take-d the newest, one minute apart.
    for (std::size_t i = 0; i < stems.size(); ++i) {
        fs::last_write_time(recordings() / (stems[i] + ".studio.json"), base + std::chrono::minutes(i));
    }
    start();

    // Sent through the bridge directly, since the test needs the raw answer line and the request
    // id that is part of it. A parsed answer would have lost the key order and spacing.
    const int id = bridge_.send(*app_, {{"window", "main"}, {"cmd", "list_native_studio_recordings"}, {"args", {{"limit", 20}}}});
    const auto line = app_->answer_text(id);
    ASSERT_TRUE(line);
    // The same folder is read in this process with the same limit of 20, which gives the value
    // that the line from the executable is measured against.
    auto whole = studio_test::list_records(data(), 20);
    ASSERT_TRUE(whole);
    // Four records less the broken take-b leaves take-d, take-c, take-a. The damaged cursor track
    // costs take-c just its `cursor_json`; the record itself stays in the list.
    ASSERT_EQ(whole->size(), 3u);
    EXPECT_EQ((*whole)[0].recording_id, "take-d");
    EXPECT_EQ((*whole)[2].recording_id, "take-a");
    EXPECT_FALSE((*whole)[1].cursor_json.has_value());
    EXPECT_TRUE((*whole)[0].cursor_json.has_value());
    // The ordered value keeps keys as they were inserted. With a value that sorts its keys, the
    // texts could differ although both hold the same data.
    const core::json::OrderedValue former = {{"id", id}, {"ok", commands::to_answer_json(*whole)}};
    EXPECT_EQ(*line, core::json::to_text(former));
}

// The counterpart of the list test for a single record: the line from the executable must equal
// the text of the same record serialised in one piece.
TEST_F(StudioLookups, TheRecordIsWrittenMemberByMemberAsItsWholeValueWas) {
    make_recording(StudioRemoteInfo{"vid-1", "rem-1", std::nullopt});
    start();
    const int id = bridge_.send(*app_, {{"window", "main"},
                                        {"cmd", "get_studio_recording"},
                                        {"args", {{"publicId", std::string("local-") + kStudioId}}}});
    const auto line = app_->answer_text(id);
    ASSERT_TRUE(line);
    // The same lookup in this process, answered as one value.
    const auto folder = test::checked(core::ConfinedDir::open(recordings()), "the recordings folder");
    const auto controller = recording::new_recording_controller("https://zolmi.test");
    const auto whole = find_studio_recording(controller, std::string("local-") + kStudioId, folder);
    ASSERT_TRUE(whole);
    // Both embedded documents must be present. If either were absent, the texts could match
    // without having compared how that document is written.
    ASSERT_TRUE(whole->cursor_json && whole->oblaro_json);
    const core::json::OrderedValue former = {{"id", id}, {"ok", commands::to_answer_json(*whole)}};
    EXPECT_EQ(*line, core::json::to_text(former));
}

// Two ways out of the folder are tried: paths that plainly name files elsewhere, and a path that
// looks local but is a symbolic link. Both records must look to the caller as if they did not
// exist.
TEST_F(StudioLookups, RecordsWhosePathsLeadOutsideTheFolderAreRefused) {
    sign_in();
    std::ofstream(data() / "notes.json") << R"({"keep": "me"})";
    const auto outside_before = identities({data() / "notes.json"});

    std::ofstream(video("evil")) << "v";
    recording::StudioRecordingDto evil;
    evil.recording_id = "evil";
    evil.public_id = "local-evil";
    evil.local_file_path = video("evil");
    evil.oblaro_path = data() / "notes.json";
    evil.cursor_path = data() / "session.json";
    studio_test::write_record_file(evil);

    // A link inside the folder that points out of it is no better.
    std::ofstream(video("linked")) << "v";
    fs::create_symlink(data() / "session.json", recordings() / "linked.cursor.json");
    // Copied from `evil` and then cleared of its `oblaro_path`, so that the link is the sole path
    // left that leads outside. With the old path kept, the refusal would say nothing about links.
    recording::StudioRecordingDto linked = evil;
    linked.recording_id = "linked";
    linked.public_id = "local-linked";
    linked.local_file_path = video("linked");
    linked.oblaro_path.reset();
    linked.cursor_path = recordings() / "linked.cursor.json";
    studio_test::write_record_file(linked);

    start();
    // A refused record is answered with null, the same as an unknown id, so the caller gets no
    // error that tells the two apart.
    EXPECT_TRUE(ok("get_studio_recording", {{"publicId", "local-evil"}}).is_null());
    EXPECT_TRUE(ok("get_studio_recording", {{"publicId", "local-linked"}}).is_null());
    EXPECT_EQ(ok("list_native_studio_recordings"), nlohmann::json::array());
    // Being refused is not enough: the file named by the record must also be unchanged, in
    // identity here and in content below.
    EXPECT_EQ(identities({data() / "notes.json"}), outside_before);
    EXPECT_EQ(read_text(data() / "notes.json"), R"({"keep": "me"})");
}

// Staying inside the folder does not suffice for a stored path; it must also belong to the video
// of the record's own id. Each case below breaks that rule in a different place.
TEST_F(StudioLookups, ARecordNamesOnlyTheCompanionsOfItsOwnVideo) {
    // Another recording's video and project, which a record must never reach.
    std::ofstream(video("victim")) << "victim video";
    std::ofstream(recordings() / "victim.project.json") << R"({"mine": true})";
    const auto victim_before = identities({video("victim"), recordings() / "victim.project.json"});
    std::ofstream(video("evil")) << "v";

    // Starts from a record whose paths agree with its id, then lets `change` spoil chosen members,
    // so that each case differs from a proper record just by what its callback sets.
    const auto evil = [&](const std::string& id, auto change) {
        recording::StudioRecordingDto record;
        record.recording_id = id;
        record.public_id = "local-" + id;
        record.local_file_path = video(id);
        record.project_path = recordings() / (id + ".project.json");
        change(record);
        studio_test::write_record_file(record);
        // Written where a lookup of the id reads it, whatever video it names.
        if (record.local_file_path != video(id)) {
            // The record file is placed beside the video it names, so the "claims" record first
            // lands under the victim's name. Moving it to its own id is what lets a lookup of
            // "local-claims" reach it.
            fs::rename(studio_companion_path(record.local_file_path, "studio.json"),
                       recordings() / (id + ".studio.json"));
        }
    };
    // If this path were accepted, saving the project would replace the victim's video with JSON
    // text.
    evil("evil", [&](auto& r) { r.project_path = video("victim"); });
    // Here video and project fit each other, so comparing the two paths alone would find nothing
    // wrong. The mismatch is between them and the id "claims".
    evil("claims", [&](auto& r) {
        r.local_file_path = video("victim");
        r.project_path = recordings() / "victim.project.json";
    });
    evil("zoomed", [&](auto& r) { r.zoom_path = recordings() / "victim.project.json"; });
    // The names match the id this time, but the file given as the video is itself a .json file.
    evil("text", [&](auto& r) {
        r.local_file_path = recordings() / "text.json";
        r.project_path = recordings() / "text.project.json";
    });

    start();
    for (const char* id : {"local-evil", "local-claims", "local-zoomed", "local-text"}) {
        EXPECT_TRUE(ok("get_studio_recording", {{"publicId", id}}).is_null()) << id;
        // The save goes through the same refusal as the lookup and has to stop before it writes;
        // the victim's files are compared after the loop to prove it.
        EXPECT_EQ(err("save_native_studio_project", {{"publicId", id}, {"project", {{"x", 1}}}}),
                  "Studio recording not found");
    }
    EXPECT_EQ(ok("list_native_studio_recordings"), nlohmann::json::array());
    EXPECT_EQ(identities({video("victim"), recordings() / "victim.project.json"}), victim_before);
    EXPECT_EQ(read_text(video("victim")), "victim video");
}

// The record is good at the first lookup and its stored paths never change. What changes is the
// folder they pass through, so a check done once on the path text would not notice.
TEST_F(StudioLookups, AFolderSwappedForALinkAfterTheLookupLeadsNowhere) {
    // A recording kept in a folder beneath "recordings", its record where a
    // lookup by id reads it.
    const fs::path sub = recordings() / "sub";
    fs::create_directories(sub);
    {
        CursorTrack track;
        track.events = {CursorEvent::move(0, 10, 10)};
        std::ofstream(sub / "f.mp4") << "video";
        recording::WebcamCaptureDto webcam;
        webcam.enabled = true;
        // The sidecars and the registration produce a complete recording inside "sub" without the
        // executable, before it is started.
        write_recording_sidecars(sub / "f.mp4", track, 3000, CaptureViewport::area(0, 0, 100, 100, 100, 100),
                                 std::nullopt, recording::AudioOptionsDto{}, webcam, std::nullopt, true);
        auto controller = recording::new_recording_controller("https://zolmi.test");
        register_studio_recording(controller, "f", sub / "f.mp4", 5, 3000, std::nullopt, webcam,
                                  recording::AudioOptionsDto{});
        // Just the record moves up. The paths stored in it still point into "sub", which is what
        // the later swap relies on.
        fs::rename(sub / "f.studio.json", recordings() / "f.studio.json");
    }
    start();
    // Proves that the recording can be found before the swap. `value` throws when the answer is
    // not an object, so a null answer fails the test as well.
    EXPECT_EQ(ok("get_studio_recording", {{"publicId", "local-f"}}).value("recording_id", ""), "f");

    // The folder becomes a link to another holding the same files, and a
    // camera track that would make the next refresh rewrite the documents.
    const fs::path outside = home_ / "outside";
    // Renaming keeps the very same files, and the link then takes the old name. Every stored path
    // would still resolve to a real file if links were followed.
    fs::rename(sub, outside);
    fs::create_directory_symlink(outside, sub);
    std::ofstream(outside / "f.camera.webm") << "webm";
    std::vector<fs::path> before_files;
    for (const auto& entry : fs::directory_iterator(outside)) before_files.push_back(entry.path());
    // Listed after the camera track was added, so that file belongs to the baseline and does not
    // count as a change.
    const auto before = identities(before_files);

    // The record lies outside the swapped folder and is still found, but the parts that would be
    // read through the link come back empty.
    const auto again = ok("get_studio_recording", {{"publicId", "local-f"}});
    EXPECT_TRUE(again.value("oblaro_json", nlohmann::json()).is_null()) << "read through the link";
    EXPECT_TRUE(again.value("camera_path", nlohmann::json()).is_null());
    // The wording of the error is left open; what matters is that the save fails instead of
    // writing through the link.
    EXPECT_FALSE(err("save_native_studio_project", {{"publicId", "local-f"}, {"project", {{"x", 1}}}}).empty());

    // The folder is listed anew, so a file created there by either command, such as a saved
    // project, would show up beside changes to the old ones.
    std::vector<fs::path> after_files;
    for (const auto& entry : fs::directory_iterator(outside)) after_files.push_back(entry.path());
    EXPECT_EQ(identities(after_files), before);
}

TEST_F(StudioLookups, SavesTheProjectAndTheCameraTrackAtomically) {
    make_recording(std::nullopt);
    start();
    open_in_editor();
    const std::string public_id = std::string("local-") + kStudioId;

    EXPECT_EQ(err("save_native_studio_project", {{"publicId", "local-other"}, {"project", {{"a", 1}}}}),
              "Studio recording not found");
    // A save for an unknown id must not fall back on the one recording that does exist.
    EXPECT_FALSE(fs::exists(recordings() / (std::string(kStudioId) + ".project.json")));
    const auto project_path = ok("save_native_studio_project", {{"publicId", public_id}, {"project", {{"b", {1, 2}}}}});
    EXPECT_EQ(project_path, (recordings() / (std::string(kStudioId) + ".project.json")).string());
    // The saved text is indented by two spaces and has no line break at its end; the comparison is
    // exact, so a change of formatting fails here.
    EXPECT_EQ(read_text(project_path.get<std::string>()), "{\n  \"b\": [\n    1,\n    2\n  ]\n}");

    // The data is valid Base64 and the type is a usual one, so the id with its step to the parent
    // folder is what gets refused.
    EXPECT_EQ(err("save_webcam_sidecar", {{"recordingId", "../x"}, {"dataBase64", "AAAA"}, {"mimeType", "video/webm"}}),
              "invalid recording_id");

    // The editor names the recording by its id, braced and upper-case here:
    // the file takes the canonical form and the record still takes the file.
    std::string upper = kStudioId;
    // `toupper` is defined just for values of `unsigned char` and EOF, hence the cast before the
    // call.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The type carries a codec parameter, which must not keep it from being taken as MP4: the file
    // ends in ".camera.mp4".
    const auto mp4 = ok("save_webcam_sidecar", {{"recordingId", "{" + upper + "}"},
                                                {"dataBase64", core::base64_encode(std::string_view("mp4!"))},
                                                {"mimeType", "video/mp4;codecs=avc1"}});
    EXPECT_EQ(mp4, (recordings() / (std::string(kStudioId) + ".camera.mp4")).string());
    EXPECT_EQ(read_text(mp4.get<std::string>()), "mp4!");
    // Saving the track also updates the record and announces it. The event must carry the same
    // path as the answer, or the editor would hold a record without its camera.
    const auto updated = bridge_.wait_event(*app_, "studio-recording-updated");
    ASSERT_FALSE(updated.is_null());
    EXPECT_EQ(updated["payload"]["camera_path"], mp4);

    // A track that does not decode leaves the one saved before in place.
    const auto webm = ok("save_webcam_sidecar", {{"recordingId", kStudioId},
                                                 {"dataBase64", core::base64_encode(std::string_view("old"))},
                                                 {"mimeType", "video/webm"}});
    EXPECT_EQ(webm, (recordings() / (std::string(kStudioId) + ".camera.webm")).string());
    // The first four characters decode properly ("QUJD" is "ABC") and the fault comes after them,
    // so a decoder that wrote as it went would already have damaged the earlier track.
    EXPECT_TRUE(err("save_webcam_sidecar", {{"recordingId", kStudioId}, {"dataBase64", "QUJD@@@@"}, {"mimeType", "x"}})
                    .starts_with("decode camera sidecar: invalid Base64"));
    // Padding after a complete group is refused too: five characters are no whole number of groups
    // of four.
    EXPECT_TRUE(err("save_webcam_sidecar", {{"recordingId", kStudioId}, {"dataBase64", "QUJD="}, {"mimeType", "x"}})
                    .starts_with("decode camera sidecar: invalid Base64"));
    EXPECT_EQ(read_text(webm.get<std::string>()), "old");
    // Looks through the whole folder after successful and failed saves alike, so a temporary file
    // left by either would be found.
    for (const auto& entry : fs::directory_iterator(recordings())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

// Each start gets its own set of variables, and together they walk down the order: the named
// folder, then the checkout, then an error.
TEST_F(StudioLookups, BackgroundsFolderComesFromTheVariableThenTheNamedCheckout) {
    const auto named = home_ / "backgrounds";
    fs::create_directories(named);
    const auto checkout = home_ / "checkout";
    fs::create_directories(checkout / "desktop" / "scripts");
    std::ofstream(checkout / "package.json") << "{}";
    std::ofstream(checkout / "desktop" / "scripts" / "export-native-studio.ts") << "";
    const auto in_checkout = checkout / "desktop" / "native" / "resources" / "native-studio" / "backgrounds";
    fs::create_directories(in_checkout);

    // Both folders exist here, so the answer shows which variable wins. The checkout variable
    // names the "desktop" folder inside the checkout, and the second start still finds the
    // backgrounds beneath it.
    start({{"ZOLMI_NATIVE_STUDIO_BACKGROUNDS_DIR", named.string()},
           {"ZOLMI_NATIVE_STUDIO_CHECKOUT", (checkout / "desktop").string()}});
    EXPECT_EQ(ok("get_native_studio_backgrounds_dir"), (nlohmann::json{{"dir", named.string()}}));
    // A variable that names a folder which does not exist is passed over, not reported, as long as
    // the checkout can supply one.
    start({{"ZOLMI_NATIVE_STUDIO_BACKGROUNDS_DIR", (home_ / "missing").string()},
           {"ZOLMI_NATIVE_STUDIO_CHECKOUT", (checkout / "desktop").string()}});
    EXPECT_EQ(ok("get_native_studio_backgrounds_dir"), (nlohmann::json{{"dir", in_checkout.string()}}));
    start({{"ZOLMI_NATIVE_STUDIO_BACKGROUNDS_DIR", (home_ / "missing").string()}});
    EXPECT_EQ(err("get_native_studio_backgrounds_dir"), "Native Studio backgrounds directory is missing");
}

// The resource folder is beside the executable, so the test runs in a copy
// of this test program in a folder of its own: the folder beside the shared
// program would be made and removed under other runs of it.
constexpr const char* kPrivateCopyVariable = "ZOLMI_TEST_RUNS_IN_A_PRIVATE_COPY";

// The backgrounds' resource folder in its two forms, in order; the chosen
// folder also enters the asset scope, or the editor's page could not load
// the images.
TEST(StudioBackgrounds, ResourceFormsInOrderAndTheFolderJoinsTheAssetScope) {
    namespace fw = platform::framework;
    // The variable tells the two roles apart. Without it the process is the parent, which starts a
    // copy and judges its result; with it the process goes on to the real checks. If the child did
    // not get it, it would start a further copy of itself.
    if (std::getenv(kPrivateCopyVariable) == nullptr) {
        zolmi::test::TempDir folder;
        const fs::path self = fs::read_symlink("/proc/self/exe");
        const fs::path copy = folder / self.filename();
        std::error_code linked;
        // A hard link is tried first because it copies no data, but it cannot cross file systems,
        // so a full copy is the fallback. A symbolic link would not do: /proc/self/exe would lead
        // back to the shared program.
        fs::create_hard_link(self, copy, linked);
        if (linked) fs::copy_file(self, copy);
        auto child = core::run_process(
            {.program = copy.string(),
             .args = {"--gtest_filter=StudioBackgrounds.ResourceFormsInOrderAndTheFolderJoinsTheAssetScope"},
             .working_dir = folder.path(),
             .extra_env = {{kPrivateCopyVariable, "1"}}},
            {.cancel = std::nullopt, .timeout = std::chrono::seconds(120), .max_output_bytes = std::nullopt});
        ASSERT_HAS_VALUE(child);
        EXPECT_TRUE(child->status.success()) << child->standard_output << child->standard_error;
        // GoogleTest also exits with success when the filter matches no test. Asking for one
        // passed test catches a filter that no longer fits this test's name.
        EXPECT_NE(child->standard_output.find("[  PASSED  ] 1 test"), std::string::npos) << child->standard_output;
        return;
    }
    auto app = fw::Builder().build(fw::test::test_context());
    ASSERT_TRUE(app);
    const fw::AppHandle handle = app->handle();
    const fs::path resources = CHECKED_VALUE(handle.path().resource_dir());
    const fs::path packaged = resources / "resources" / "native-studio" / "backgrounds";
    const fs::path flat = resources / "native-studio" / "backgrounds";
    ::unsetenv(kBackgroundsVariable);
    ::unsetenv(kCheckoutVariable);
    // Both forms exist at first, so the packaged one has to win; they are then removed one by one
    // to uncover the flat one and finally the error. The variables were cleared because they would
    // be used before the resources.
    fs::create_directories(flat);
    fs::create_directories(packaged);
    // Checked before the lookup, so that the later permission can be credited to the call. The
    // image is never created: the scope judges the path, not whether a file is there.
    EXPECT_FALSE(handle.asset_protocol_scope().is_allowed(packaged / "sky.png"));
    EXPECT_EQ(CHECKED_VALUE(get_native_studio_backgrounds_dir(handle)).dir, packaged.string());
    EXPECT_TRUE(handle.asset_protocol_scope().is_allowed(packaged / "sky.png"));
    fs::remove_all(resources / "resources");
    EXPECT_EQ(CHECKED_VALUE(get_native_studio_backgrounds_dir(handle)).dir, flat.string());
    fs::remove_all(resources / "native-studio");
    EXPECT_EQ(get_native_studio_backgrounds_dir(handle).error().to_string(),
              "Native Studio backgrounds directory is missing");
}

}  // namespace
}  // namespace zolmi::projects::studio_test
