// Export and cleanup analysis with a renderer of the test's own, and the
// answer objects of the native studio.

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/text.hpp"

#include "projects/studio_library.hpp"
#include "projects/studio_renderer.hpp"
#include "projects/studio_share.hpp"
#include "projects/studio_results.hpp"
#include "studio_fixture.hpp"

namespace zolmi::projects::studio_test {
namespace {

namespace fs = std::filesystem;
using zolmi::test::read_text;

// Each table row is one input with the result it must give. A format that is absent, empty or
// blank falls back to mp4. Other text is trimmed but stays case-sensitive, so " gif " is accepted
// and "GIF" is refused.
TEST(StudioExportChoices, FormatsAndOutputFiles) {
    struct FormatCase {
        std::optional<std::string> text;
        std::optional<ExportFormat> format;  // none: refused
    };
    for (const FormatCase& c : std::vector<FormatCase>{{std::nullopt, ExportFormat::Mp4},
                                                       {"", ExportFormat::Mp4},
                                                       {" \t", ExportFormat::Mp4},
                                                       {"mp4", ExportFormat::Mp4},
                                                       {" gif ", ExportFormat::Gif},
                                                       {"GIF", std::nullopt},
                                                       {" webm ", std::nullopt}}) {
        auto parsed = parse_export_format(c.text);
        if (c.format) {
            // ASSERT leaves the whole test on failure, which keeps the next line from reading a
            // value out of an error result.
            ASSERT_TRUE(parsed) << c.text.value_or("<none>");
            EXPECT_EQ(*parsed, *c.format);
        } else {
            ASSERT_FALSE(parsed);
            // The message quotes the trimmed text, so " webm " is reported as "webm". Reading
            // c.text directly is fine here because the one row without text expects a format and
            // takes the other branch.
            EXPECT_EQ(parsed.error().to_string(), "unsupported export format: " + std::string(core::trim(*c.text)));
        }
    }
    struct PathCase {
        std::string requested;
        ExportFormat format;
        std::string expected;
    };
    // An extension that already matches the format, ignoring case, keeps its spelling: "a.MP4"
    // stays "a.MP4". Any other extension is replaced, so "a.mov" becomes "a.mp4", and a missing
    // one is added.
    for (const PathCase& c : std::vector<PathCase>{{"/o/a.MP4", ExportFormat::Mp4, "/o/a.MP4"},
                                                   {"/o/a.mov", ExportFormat::Mp4, "/o/a.mp4"},
                                                   {"/o/a", ExportFormat::Mp4, "/o/a.mp4"},
                                                   {"/o/a.mp4", ExportFormat::Gif, "/o/a.gif"},
                                                   {"/o/a.Gif", ExportFormat::Gif, "/o/a.Gif"}}) {
        EXPECT_EQ(export_output_file(c.requested, c.format).string(), c.expected);
    }
}

TEST(StudioSmallOperations, MimeTypesRemoteIdsAndPathSegments) {
    // The extension decides the type, ignoring case. The last name ends in a byte that is not
    // valid UTF-8, and it must simply give no type, as an unknown extension does.
    for (const auto& [name, type] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"a.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"a.Png", "image/png"}, {"a.webp", "image/webp"},
             {"a.gif", std::nullopt}, {"a", std::nullopt}, {"a.\xff", std::nullopt}}) {
        EXPECT_EQ(image_mime_type(name), type) << name;
    }
    // One record is changed step by step, so the order of these checks matters: no link, a link
    // with a last segment, a link ending in a slash, then an explicit id.
    recording::StudioRecordingDto record;
    EXPECT_EQ(studio_remote_public_id(record), "");
    record.share_url = "https://share.test/video/abc";
    EXPECT_EQ(studio_remote_public_id(record), "abc");
    record.share_url = "https://share.test/video/";
    EXPECT_EQ(studio_remote_public_id(record), "");
    record.remote_public_id = "rem";
    EXPECT_EQ(studio_remote_public_id(record), "rem");
    EXPECT_EQ(encode_path_segment("a-b_c.d~9"), "a-b_c.d~9");
    // Dots, letters and other unreserved characters pass through, while the slash, space and
    // percent sign are escaped. The slash has to be, or one segment would turn into several.
    EXPECT_EQ(encode_path_segment("../x y/%"), "..%2Fx%20y%2F%25");
    // Dots are normally kept, as the line above shows, but a segment that is exactly ".." has both
    // of them encoded.
    EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
    EXPECT_EQ(trimmed_origin("http://h:1///"), "http://h:1");
}

TEST(StudioResults, KeyOrderAndTheAnalyzerDocument) {
    // The comparison is on text because key order is part of the contract, and parsed objects
    // would compare equal in any order. Empty optionals must appear as null, not be left out.
    EXPECT_EQ(core::json::to_text(to_json(StudioShareStatusDto{"s", std::nullopt, "ready", std::nullopt, true})),
              R"({"shareUrl":"s","videoUrl":null,"processingStatus":"ready","processingError":null,"ready":true})");
    EXPECT_EQ(core::json::to_text(to_json(StudioShareResultDto{"s", true, false})),
              R"({"shareUrl":"s","queued":true,"ready":false})");
    EXPECT_EQ(core::json::to_text(to_json(StudioExportResultDto{"/x.mp4"})), R"({"outputPath":"/x.mp4"})");
    EXPECT_EQ(core::json::to_text(to_json(BackgroundsDirDto{"/b"})), R"({"dir":"/b"})");

    // The keys are shuffled, the numbers are integers and "extra" is unknown. The parsed result
    // must come out in the fixed key order, with numbers as doubles (1 becomes 1.0) and without
    // the unknown key.
    const std::string one =
        R"({"saved_s":1,"original_duration_s":2,"reason":"r","speed":1.5,"end_s":4,"start_s":2,"kind":"cut","extra":0})";
    // Whitespace around the document is accepted. duration_s is left out on purpose and must come
    // back as null.
    auto parsed = parse_native_studio_cleanup("  {\"suggestions\": [" + one + "]}\n\t");
    ASSERT_TRUE(parsed) << parsed.error().chain();
    EXPECT_EQ(core::json::to_text(to_json(*parsed)),
              R"({"duration_s":null,"suggestions":[{"kind":"cut","start_s":2.0,"end_s":4.0,"speed":1.5,"reason":"r",)"
              R"("original_duration_s":2.0,"saved_s":1.0}]})");
    // The document may also be an array read by position: 3.5 is the duration and [] the
    // suggestions.
    EXPECT_TRUE(parse_native_studio_cleanup(R"([3.5, []])"));
    struct Refused {
        std::string text;
        std::string error;
    };
    // Only duration_s may be missing. Arrays must have the full length at both levels: [1.5] has 1
    // of 2 elements, and ["cut", 1, 2] has 3 of 7.
    for (const Refused& c : std::vector<Refused>{
             {R"({"duration_s": 1})", "missing field `suggestions`"},
             {R"({"suggestions": [{"kind":"cut"}]})", "missing field `start_s`"},
             {R"([1.5])", "invalid length 1, expected struct NativeStudioCleanupDto with 2 elements"},
             {R"({"suggestions": [["cut", 1, 2]]})",
              "invalid length 3, expected struct NativeStudioCleanupSuggestionDto with 7 elements"},
         }) {
        auto refused = parse_native_studio_cleanup(c.text);
        ASSERT_FALSE(refused) << c.text;
        EXPECT_EQ(refused.error().to_string(), c.error);
    }
    // Log text ahead of the JSON is refused, not skipped, and so is a key that appears twice.
    EXPECT_FALSE(parse_native_studio_cleanup("analysing...\n{\"suggestions\": []}"));
    EXPECT_FALSE(parse_native_studio_cleanup(R"({"suggestions": [], "suggestions": []})"));
}

using StudioRenderer = StudioFixture;

// The payload copies the renderer runs saw, as text.
std::vector<std::string> payloads_seen(const fs::path& folder) {
    std::vector<std::string> out;
    // Directory iteration has no specified order, so a caller expecting more than one payload must
    // not rely on positions in the result.
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("payload.")) out.push_back(read_text(entry.path()));
    }
    return out;
}

TEST_F(StudioRenderer, ExportWritesASortedPayloadPerRunAndReportsTheRenderersFailure) {
    make_recording(std::nullopt);
    // With both camera files present, the payload must name the .webm one, as checked further
    // down.
    std::ofstream(recordings() / (std::string(kStudioId) + ".camera.mp4")) << "mp4";
    std::ofstream(recordings() / (std::string(kStudioId) + ".camera.webm")) << "webm";
    start();
    open_in_editor();
    const std::string public_id = std::string("local-") + kStudioId;

    const auto first = ok("export_native_studio_project", {{"publicId", public_id}, {"project", {{"a", 1}}}});
    // Without an outputPath argument the export goes to the exports folder beside the recording,
    // named after the id without its "local-" prefix.
    const auto default_output = recordings() / "exports" / (std::string(kStudioId) + "-edited.mp4");
    EXPECT_EQ(first, (nlohmann::json{{"outputPath", default_output.string()}}));
    auto seen = payloads_seen(renderer());
    ASSERT_EQ(seen.size(), 1u);
    // ordered_json keeps the keys as they stand in the text. The plain json type sorts them
    // itself, so the order check below would pass whatever was written.
    const auto payload = nlohmann::ordered_json::parse(seen[0]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : payload.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"cameraPath", "cursorJson", "cursorPath", "format", "outputPath",
                                              "projectPath", "sourcePath", "zoomPath"}));
    EXPECT_EQ(payload["cameraPath"], (recordings() / (std::string(kStudioId) + ".camera.webm")).string());
    // cursorJson was not among the arguments, yet the key is still written, with null as its
    // value.
    EXPECT_TRUE(payload["cursorJson"].is_null());
    EXPECT_EQ(payload["format"], "mp4");
    EXPECT_EQ(payload["sourcePath"], video().string());
    EXPECT_EQ(payload["outputPath"], default_output.string());
    EXPECT_TRUE(seen[0].starts_with("{\n  \"cameraPath\": "));
    EXPECT_FALSE(seen[0].ends_with("\n"));
    // The payload file handed to the renderer must be gone from the recordings folder after the
    // run. The text examined above comes from the copy in the renderer's folder.
    for (const auto& entry : fs::directory_iterator(recordings())) {
        EXPECT_EQ(entry.path().string().find("export-payload"), std::string::npos) << "left behind: " << entry.path();
    }

    const auto gif = ok("export_native_studio_project", {{"publicId", public_id},
                                                         {"project", {{"a", 1}}},
                                                         {"format", " gif "},
                                                         {"outputPath", (home_ / "out" / "clip.mp4").string()},
                                                         {"cursorJson", {{"events", nlohmann::json::array()}}}});
    // The requested clip.mp4 takes the extension of the chosen format. The test does not create
    // the "out" folder itself.
    EXPECT_EQ(gif["outputPath"], (home_ / "out" / "clip.gif").string());
    EXPECT_TRUE(fs::is_directory(home_ / "out"));

    // These files steer the renderer and stay in place, so each later export that reaches it in
    // this test fails with code 3 as well.
    std::ofstream(renderer() / "export.code") << "3";
    std::ofstream(renderer() / "export.stderr") << "render broke\n";
    EXPECT_EQ(err("export_native_studio_project", {{"publicId", public_id}, {"project", {{"a", 1}}}}),
              "local export failed: render broke");
    // On failure the message joins stderr and stdout, each trimmed, with a newline between:
    // "render broke\n" and "  frames: 12 \n" give "render broke\nframes: 12".
    std::ofstream(renderer() / "export.stdout") << "  frames: 12 \n";
    EXPECT_EQ(err("export_native_studio_project", {{"publicId", public_id}, {"project", {{"a", 1}}}}),
              "local export failed: render broke\nframes: 12");
    // The renderer is still set to fail, so getting this message shows that the format is refused
    // without reporting a render result. The unknown recording below works the same way.
    EXPECT_EQ(err("export_native_studio_project", {{"publicId", public_id}, {"project", {{"a", 1}}}, {"format", "webm"}}),
              "unsupported export format: webm");
    EXPECT_EQ(err("export_native_studio_project", {{"publicId", "local-other"}, {"project", {{"a", 1}}}}),
              "Studio recording not found");
}

TEST_F(StudioRenderer, TwoExportsOfOneRecordingRenderTheirOwnPayloads) {
    make_recording(std::nullopt);
    std::ofstream(renderer() / "barrier") << "";
    start();
    open_in_editor();
    const std::string public_id = std::string("local-") + kStudioId;
    const auto a = (home_ / "a.mp4").string();
    const auto b = (home_ / "b.mp4").string();
    // Both requests go out before either answer is read, so the two runs can overlap. If they
    // shared one payload file, the second could replace what the first is about to read.
    const int first = bridge_.send(*app_, {{"window", "main"},
                                           {"cmd", "export_native_studio_project"},
                                           {"args", {{"publicId", public_id}, {"project", {{"n", 1}}}, {"outputPath", a}}}});
    const int second = bridge_.send(*app_, {{"window", "main"},
                                            {"cmd", "export_native_studio_project"},
                                            {"args", {{"publicId", public_id}, {"project", {{"n", 2}}}, {"outputPath", b}}}});
    const auto first_answer = bridge_.answer(*app_, first);
    const auto second_answer = bridge_.answer(*app_, second);
    // An error answer has no "ok" key, so value() yields null and the comparison fails with the
    // full answer printed.
    EXPECT_EQ(first_answer.value("ok", nlohmann::json()), (nlohmann::json{{"outputPath", a}})) << first_answer.dump();
    EXPECT_EQ(second_answer.value("ok", nlohmann::json()), (nlohmann::json{{"outputPath", b}})) << second_answer.dump();
    // A set makes the check independent of which run finished first. If both runs had read the
    // same payload, the set would hold one path instead of two.
    std::set<std::string> outputs;
    for (const auto& text : payloads_seen(renderer())) outputs.insert(nlohmann::json::parse(text)["outputPath"]);
    EXPECT_EQ(outputs, (std::set<std::string>{a, b}));
}

TEST_F(StudioRenderer, ARendererStillRunningIsEndedWhenTheProgramExits) {
    make_recording(std::nullopt);
    std::ofstream(renderer() / "hang") << "";
    start();
    open_in_editor();
    // This uses send rather than ok because the renderer hangs, and waiting for an answer would
    // block the test.
    bridge_.send(*app_, {{"window", "main"},
                         {"cmd", "export_native_studio_project"},
                         {"args", {{"publicId", std::string("local-") + kStudioId}, {"project", {{"a", 1}}}}}});
    const auto started = std::chrono::steady_clock::now();
    // The pid file shows that the renderer has really started. Without this wait the program could
    // exit before there was any child to end.
    while (!fs::exists(renderer() / "pid") && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(renderer() / "pid"));
    // Only the first line is the pid. If there is no newline, find returns npos and substr keeps
    // the whole text.
    const std::string pid = read_text(renderer() / "pid").substr(0, read_text(renderer() / "pid").find('\n'));
    ASSERT_TRUE(fs::exists("/proc/" + pid));
    // Closing stdin is how the test asks the program to finish. It must still exit with code 0
    // while an export is running.
    app_->close_stdin();
    EXPECT_EQ(app_->wait_exit().code, 0);
    // Gone (or a zombie waiting for a parent that is not us).
    const auto gone = [&] {
        const std::string stat = read_text("/proc/" + pid + "/stat");
        // The process name in the stat line stands in parentheses and may itself contain spaces or
        // parentheses, so the search is for the last one. In "42 (node) Z 1" it is at index 8, and
        // the state letter follows two places later, at 10.
        const auto close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
    };
    const auto waited = std::chrono::steady_clock::now();
    // The renderer may disappear slightly after the program's own exit, so its state is polled for
    // up to 30 seconds.
    while (!gone() && std::chrono::steady_clock::now() - waited < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone()) << "renderer " << pid << " outlived the program";
}

TEST_F(StudioRenderer, TheDevelopmentCheckoutIsUsedOnlyWhenNamedAndNpmNeverDownloads) {
    make_recording(std::nullopt);
    const auto checkout = home_ / "checkout";
    fs::create_directories(checkout / "desktop" / "scripts");
    std::ofstream(checkout / "package.json") << "{}";
    std::ofstream(checkout / "desktop" / "scripts" / "export-native-studio.ts") << "";
    const std::string public_id = std::string("local-") + kStudioId;
    const auto missing = std::string(
        "Local MP4 export needs either the packaged Native Studio renderer resource or the development repo checkout.");

    // Started from inside a checkout: still nothing found by walking up.
    const fs::path was = fs::current_path();
    // The program inherits the working directory when it starts, so the change is needed only
    // around start. It is undone at once because it applies to the whole test process.
    fs::current_path(checkout / "desktop");
    // Pointing the renderer directory at a folder that is not there rules out the packaged
    // renderer, which leaves the checkout as the only possible source.
    start({{"ZOLMI_NATIVE_STUDIO_RENDERER_DIR", (home_ / "none").string()}});
    fs::current_path(was);
    open_in_editor();
    EXPECT_EQ(err("export_native_studio_project", {{"publicId", public_id}, {"project", {{"a", 1}}}}), missing);
    EXPECT_EQ(err("analyze_native_studio_cleanup", {{"publicId", public_id}}),
              "Smart cleanup needs either the packaged Native Studio analyzer resource or the development repo "
              "checkout.");
    // No npm log means that npm was not run for either of the refused commands.
    EXPECT_FALSE(fs::exists(home_ / "bin" / "npm.log"));

    // The variable names a folder two levels below the checkout root, yet npm must run in the
    // root, as the first log line confirms.
    start({{"ZOLMI_NATIVE_STUDIO_RENDERER_DIR", (home_ / "none").string()},
           {"ZOLMI_NATIVE_STUDIO_CHECKOUT", (checkout / "desktop" / "scripts").string()}});
    open_in_editor();
    const auto answer = ok("export_native_studio_project", {{"publicId", public_id}, {"project", {{"a", 1}}}});
    std::vector<std::string> lines;
    std::istringstream log(read_text(home_ / "bin" / "npm.log"));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    // The log holds the working directory, then five fixed arguments, then the payload path.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], checkout.string());
    // "--no" makes npm exec fail when tsx is not installed instead of fetching it, and "--" keeps
    // the script's own arguments away from npm.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 6),
              (std::vector<std::string>{"exec", "--no", "tsx", "--", "desktop/scripts/export-native-studio.ts"}));
    // Only the start of the payload name is compared, since concurrent exports need names of their
    // own.
    EXPECT_TRUE(lines[6].starts_with((recordings() / (std::string(kStudioId) + "-export-payload")).string()));
    EXPECT_EQ(answer["outputPath"], (recordings() / "exports" / (std::string(kStudioId) + "-edited.mp4")).string());
}

TEST_F(StudioRenderer, CleanupAnswersTheAnalyzersDocument) {
    make_recording(std::nullopt);
    start();
    open_in_editor();
    const nlohmann::json args = {{"publicId", std::string("local-") + kStudioId}};

    // The temporary stream closes at the end of the statement, so the file is complete before the
    // command runs. The spaces and newline after the JSON must not upset parsing.
    std::ofstream(renderer() / "cleanup.stdout")
        << R"({"suggestions":[{"kind":"speed","start_s":1,"end_s":3,"speed":2,"reason":"silence",)"
           R"("original_duration_s":2,"saved_s":1}]}  )"
        << "\n";
    const auto answer = ok("analyze_native_studio_cleanup", args);
    EXPECT_TRUE(answer["duration_s"].is_null());
    ASSERT_EQ(answer["suggestions"].size(), 1u);
    EXPECT_EQ(answer["suggestions"][0]["reason"], "silence");
    // The analyzer is given the path of the recording's video as its argument.
    EXPECT_EQ(read_text(renderer() / "cleanup.arg"), video().string());

    // Opening the file again replaces its old content. A log line before the JSON makes the answer
    // an error even though the analyzer itself succeeded.
    std::ofstream(renderer() / "cleanup.stdout") << "loading model\n{\"suggestions\":[]}";
    EXPECT_TRUE(err("analyze_native_studio_cleanup", args).starts_with("parse smart cleanup output: "));
    std::ofstream(renderer() / "cleanup.code") << "2";
    std::ofstream(renderer() / "cleanup.stderr") << "\n no audio track \n";
    // The earlier text is still in cleanup.stdout but does not appear here: a failed cleanup
    // reports its trimmed stderr alone, while a failed export adds stdout.
    EXPECT_EQ(err("analyze_native_studio_cleanup", args), "smart cleanup failed: no audio track");
    // This comes last because the steps above need the video. The analyzer is still set to fail,
    // so the different message shows that the missing file takes precedence.
    fs::remove(video());
    EXPECT_EQ(err("analyze_native_studio_cleanup", args), "Local recording file is missing.");
}

TEST_F(StudioRenderer, ManyCleanupsAtOnceAllAnswerAndLeaveTheBlockingPoolFree) {
    make_recording(std::nullopt);
    std::ofstream(renderer() / "cleanup.stdout") << R"({"suggestions":[]})";
    start();
    open_in_editor();
    const std::string public_id = std::string("local-") + kStudioId;
    // More calls than the blocking pool has threads, all at once.
    std::vector<int> ids;
    // No answer is read inside this loop, so requests pile up instead of running one after
    // another.
    for (int i = 0; i < 200; ++i) {
        ids.push_back(bridge_.send(*app_, {{"window", "main"},
                                           {"cmd", "analyze_native_studio_cleanup"},
                                           {"args", {{"publicId", public_id}}}}));
    }
    // Another user of the blocking pool, queued behind them.
    const int save = bridge_.send(*app_, {{"window", "main"},
                                          {"cmd", "save_native_studio_project"},
                                          {"args", {{"publicId", public_id}, {"project", {{"a", 1}}}}}});
    int answered = 0;
    for (const int id : ids) {
        // The first answer gets 120 seconds because it may have to wait for the whole pile to get
        // going, and later ones get 60.
        const auto answer = bridge_.answer(*app_, id, std::chrono::seconds(answered == 0 ? 120 : 60));
        // A null answer means that none came in time. Stopping here avoids a further timeout for
        // each remaining id, and the count below still reports the failure.
        if (answer.is_null()) break;
        EXPECT_EQ(answer.value("ok", nlohmann::json()), (nlohmann::json{{"duration_s", nullptr}, {"suggestions", nlohmann::json::array()}}))
            << answer.dump();
        ++answered;
    }
    EXPECT_EQ(answered, 200);
    // The save was sent after all the cleanups, so an "ok" here shows that they did not keep the
    // blocking pool from serving other work.
    EXPECT_TRUE(bridge_.answer(*app_, save, std::chrono::seconds(60)).contains("ok"));
}

}  // namespace
}  // namespace zolmi::projects::studio_test
