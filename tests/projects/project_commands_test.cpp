#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_child.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::projects {
namespace {

class ProjectCommands : public testing::Test {
protected:
    test::AppChild start(const std::string& scenario) {
        const auto path = home_ / "desktop.json";
        std::ofstream(path) << scenario;
        return test::AppChild({"--bridge=stdio", "--desktop=" + path.string()},
                              {{"HOME", (home_ / "home").string()}, {"XDG_RUNTIME_DIR", home_.path().string()},
                               {"XDG_DATA_HOME", (home_ / "data").string()}});
    }
    static nlohmann::json command(int id, const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
        return {{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}};
    }

    test::TempDir home_;
};

TEST_F(ProjectCommands, CursorPositionFollowsTheScriptedPointer) {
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

}  // namespace
}  // namespace zolmi::projects
