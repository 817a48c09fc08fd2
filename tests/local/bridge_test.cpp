// The six local-recording commands through the executable's front-end
// bridge, on a profile folder of the test.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "support/app_child.hpp"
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

}  // namespace
}  // namespace zolmi::local
