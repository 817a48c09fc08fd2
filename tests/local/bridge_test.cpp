// The six local-recording commands through the executable's front-end
// bridge, on a profile folder of the test.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/locked_folder.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::local {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(LocalCommandsThroughTheBridge, AnswersAndRefusals) {
    zolmi::test::TempDir home;
    const fs::path root = home / "data" / "com.zolmi.desktopapp" / "local-recordings";
    zolmi::test::AppChild app({"--bridge=stdio"}, {{"HOME", (home / "home").string()},
                                                  {"XDG_DATA_HOME", (home / "data").string()},
                                                  {"XDG_RUNTIME_DIR", home.path().string()},
                                                  {"ZOLMI_DESKTOP_SENTRY_DSN", "   "}});
    int id = 0;
    auto call = [&](const char* cmd, json args) {
        app.send({{"id", ++id}, {"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}});
        return app.answer(id);
    };
    EXPECT_EQ(call("list_local_recordings", json::object())["ok"], json::array());
    EXPECT_EQ(call("local_setup", json::object())["ok"], (json{{"locale", ""}}));

    fs::create_directories(root / kId);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    std::ofstream(root / kId / "status.json")
        << json{{"updated_at_ms", now}, {"id", kId}, {"stage", "ready"}, {"message", "done"}, {"directory", "x"}}.dump();
    EXPECT_EQ(call("set_local_recording_kept", {{"id", kId}, {"kept", true}})["ok"], nullptr);
    EXPECT_EQ(core::read_file(root / kId / "keep").value(), "keep");
    json listed = call("list_local_recordings", json::object())["ok"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["kept"], true);
    EXPECT_TRUE(listed[0]["expires_at_ms"].is_null());
    EXPECT_EQ(listed[0]["directory"], (root / kId).string());
    EXPECT_EQ(listed[0].size(), 10u) << "every key present";

    EXPECT_EQ(call("open_local_recording", {{"id", kId}})["ok"], nullptr);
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
    EXPECT_TRUE(call("set_local_recording_kept", {{"id", kId}})["err"].get<std::string>().starts_with("invalid args `kept`"));

    EXPECT_EQ(call("delete_local_recording", {{"id", kId}})["ok"], nullptr);
    EXPECT_FALSE(fs::exists(root / kId));
    app.close_stdin();
    EXPECT_EQ(app.wait_exit().code, 0);
}

// A local recording whose folder can no longer change when it stops (as on
// a full disk): the hand-over fails, the job is cancelled and its "failed"
// status cannot be saved, yet the front end hears it, the log says why, and
// the listing does not show the recording as still in processing.
TEST(LocalCommandsThroughTheBridge, AFailedStatusThatCannotBeSavedStillReachesTheFrontEnd) {
    zolmi::test::TempDir home;
    zolmi::test::FakeService service;
    zolmi::test::FakeAuth auth{service};
    const fs::path scenario = home / "desktop.json";
    std::ofstream(scenario) << json{{"monitors", {{{"device_name", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0},
                                                   {"width", 320}, {"height", 240}, {"primary", true}}}},
                                    {"capture", {{"refresh_hz", 30}}}}
                                   .dump();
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

    auto started = call({{"cmd", "start_recording"}, {"args", {{"mode", "local"}, {"countdownSeconds", 0}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const fs::path folder = home / "data" / "com.zolmi.desktopapp" / "local-recordings" / started["ok"].get<std::string>();
    // The job waits for the capture once it says so.
    for (json progress;;) {
        progress = app.wait_event("local-recording-progress");
        ASSERT_FALSE(progress.is_null());
        if (progress["payload"]["stage"] == "transcribing") break;
    }
    zolmi::test::LockedFolder locked(folder);
    if (!locked.locked()) GTEST_SKIP() << "this file system cannot lock a folder against the superuser";
    EXPECT_TRUE(call({{"cmd", "stop_recording"}}).contains("err"));

    const std::string prefix = R"({"event":"local-recording-progress","target":null,"payload":{"updated_at_ms":)";
    std::string failed;
    while (auto text = app.event_text("local-recording-progress")) {
        if (text->find(R"("stage":"failed")") != std::string::npos) {
            failed = *text;
            break;
        }
    }
    ASSERT_FALSE(failed.empty()) << "the front end heard how the job ended";
    ASSERT_TRUE(failed.starts_with(prefix)) << failed;
    const std::string rest = failed.substr(failed.find(",\"id\":"));
    EXPECT_EQ(rest, ",\"id\":\"" + folder.filename().string() +
                        "\",\"stage\":\"failed\",\"message\":\"Local processing cancelled. Saved files remain on this "
                        "PC.\",\"directory\":\"" + folder.string() +
                        "\",\"arec_path\":null,\"bytes\":0,\"kept\":false,\"expires_at_ms\":null,"
                        "\"arec_copied\":false}}");
    EXPECT_EQ(json::parse(core::read_file(folder / "status.json").value())["stage"], "transcribing");

    json listed = call({{"cmd", "list_local_recordings"}, {"args", json::object()}})["ok"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["stage"], "failed");
    EXPECT_EQ(listed[0]["message"], "Processing interrupted. Saved files remain local; retry to finish.");
    app.close_stdin();
    EXPECT_EQ(app.wait_exit().code, 0);
    const std::string written = core::read_file(log).value_or("");
    EXPECT_NE(written.find("ERROR zolmi_desktop_lib::local: local processing failed and its status could not be saved"),
              std::string::npos)
        << written;
}

}  // namespace
}  // namespace zolmi::local
