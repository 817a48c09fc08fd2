/*
 * Starts the desktop app as a child process and talks to it in JSON over standard input and
 * output, so commands are checked through the running program. A test lays out files under its
 * temporary home first, then starts the child, sends requests and reads each answer by the
 * request's id. Closing stdin asks the child to end, and exit code 0 confirms that it did so
 * normally.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "projects/studio_records.hpp"
#include "studio_record_files.hpp"
#include "support/app_child.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::projects {
namespace {

class ProjectCommands : public testing::Test {
protected:
    // The stream is a temporary that closes at the end of its statement, so the scenario is
    // complete on disk before the child starts.
    test::AppChild start(const std::string& scenario) {
        const auto path = home_ / "desktop.json";
        std::ofstream(path) << scenario;
        return test::AppChild({"--bridge=stdio", "--desktop=" + path.string()}, test::profile_environment(home_));
    }
    static nlohmann::json command(int id, const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
        return {{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}};
    }

    test::TempDir home_;
};

TEST_F(ProjectCommands, CursorPositionFollowsTheScriptedPointer) {
    // The scripted move at 0 ms replaces the starting point (10, 20), and the negative x must come
    // back unclamped.
    auto app = start(R"({"cursor": {"x": 10, "y": 20}, "input": [{"at_ms": 0, "move": {"x": -120, "y": 45}}]})");
    app.send(command(1, "cursor_position"));
    EXPECT_EQ(app.answer(1)["ok"], (nlohmann::json{{"x", -120}, {"y", 45}}));
    app.send({{"id", 2}, {"sim", "move_pointer"}, {"args", {{"x", 300}, {"y", 200}}}});
    app.answer(2);
    app.send(command(3, "cursor_position"));
    EXPECT_EQ(app.answer(3)["ok"], (nlohmann::json{{"x", 300}, {"y", 200}}));
    app.close_stdin();
    EXPECT_EQ(app.wait_exit().code, 0);
}

TEST_F(ProjectCommands, GetStudioRecordingFindsARecordOnDisk) {
    const auto folder = home_ / "data" / std::string(app_context::kIdentifier) / "recordings";
    std::filesystem::create_directories(folder);
    recording::StudioRecordingDto record;
    record.recording_id = "abc";
    record.public_id = "local-abc";
    record.local_file_path = folder / "abc.mp4";
    record.bytes = 7;
    record.duration_ms = 1200;
    studio_test::write_record_file(record);
    // This file sits one level above the recordings folder, where `../outside` would lead if it
    // were joined to the path; the lookup must give null.
    std::ofstream(home_ / "data" / std::string(app_context::kIdentifier) / "outside.studio.json") << "{}";

    auto app = start("{}");
    app.send(command(1, "get_studio_recording", {{"publicId", "local-../outside"}}));
    EXPECT_TRUE(app.answer(1)["ok"].is_null());
    app.send(command(2, "get_studio_recording", {{"publicId", "local-abc"}}));
    const auto found = app.answer(2)["ok"];
    EXPECT_EQ(found["recording_id"], "abc");
    EXPECT_EQ(found["duration_ms"], 1200);
    EXPECT_EQ(found.size(), 19u);
    app.send(command(3, "get_studio_recording"));  // now the current record
    EXPECT_EQ(app.answer(3)["ok"]["public_id"], "local-abc");
    app.send(command(4, "get_studio_recording", {{"publicId", 5}}));
    const std::string refused = app.answer(4)["err"];
    EXPECT_TRUE(refused.starts_with("invalid args `publicId` for command `get_studio_recording`")) << refused;
    app.close_stdin();
    EXPECT_EQ(app.wait_exit().code, 0);
}

}  // namespace
}  // namespace zolmi::projects
