// The front-end bridge through a real child process of the executable.

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_child.hpp"
#include "support/temp_dir.hpp"

namespace {

using Child = zolmi::test::AppChild;

// One child serves the whole session, and each request waits for its answer before the next is
// sent, so later steps build on earlier ones: request 9 reads the clipboard text that 8 set, and
// 15 closes the window that 12 moved. An id only has to be unused so far, not rising, which is why
// 11 can follow the polling ids.
TEST(Bridge, ScriptedSessionThroughTheExecutable) {
    zolmi::test::TempDir dir;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the child is started with its path.
    std::ofstream(dir / "desktop.json") << R"({
      "monitors": [{"device_name": "\\\\.\\DISPLAY1", "width": 1920, "height": 1080, "primary": true},
                   {"device_name": "\\\\.\\DISPLAY2", "x": 1920, "width": 2560, "height": 1440, "scale": 1.5}],
      "windows": [{"title": "Quarterly report - Word", "app_name": "WINWORD.EXE", "process_id": 77,
                   "x": 10, "y": 10, "width": 800, "height": 600}]
    })";
    Child child({"--bridge=stdio", "--desktop=" + (dir / "desktop.json").string()});

    child.send({{"id", 1}, {"window", "main"}, {"cmd", "no_such_command"}, {"args", nlohmann::json::object()}});
    // The whole object is compared, so an extra member beside "id" and "err" would fail too; the
    // order of the keys is not checked here.
    EXPECT_EQ(child.answer(1), (nlohmann::json{{"id", 1}, {"err", "Command no_such_command not found"}}));

    child.send({{"id", 2}, {"sim", "windows"}});
    auto windows = child.answer(2);
    // This has to stop the test: indexing a missing "ok" on a non-const value inserts null, and
    // the loops below would then run over nothing.
    ASSERT_TRUE(windows.contains("ok")) << windows.dump();
    // The declared windows (a fresh profile may also have its setup window).
    std::set<std::string> labels;
    for (const auto& window : windows["ok"]["app"]) labels.insert(window["label"].get<std::string>());
    for (const char* declared : {"main", "countdown", "share", "webcam", "webcam-controls", "stop-controls",
                                 "recording-hint", "source-highlight", "area-select", "cursor-trail"}) {
        EXPECT_TRUE(labels.contains(declared)) << declared;
    }
    bool word_listed = false;
    for (const auto& window : windows["ok"]["desktop"]) word_listed |= window["title"] == "Quarterly report - Word";
    EXPECT_TRUE(word_listed);

    child.send({{"id", 3}, {"sim", "tray"}});
    auto trays = child.answer(3)["ok"];
    ASSERT_EQ(trays.size(), 1u);
    EXPECT_EQ(trays[0]["id"], "zolmi-tray");
    child.send({{"id", 4}, {"sim", "monitors"}});
    // One entry for each of the two monitors declared in desktop.json.
    EXPECT_EQ(child.answer(4)["ok"].size(), 2u);

    // Plug-in commands go through the capability table; pages of another
    // origin are refused outright.
    child.send({{"id", 5}, {"window", "not-a-window"}, {"cmd", "plugin:store|get"}, {"args", {{"rid", 1}}}});
    EXPECT_EQ(child.answer(5)["err"], "Command plugin:store|get not allowed by ACL");
    child.send({{"id", 6}, {"window", "main"}, {"cmd", "ping"}, {"origin", "https://evil.example"}});
    EXPECT_EQ(child.answer(6)["err"], "Command ping not allowed by ACL");
    // This call carries headers and a base64 body in place of "args". The expected answer is the
    // ordinary one for an unknown command, so a line of this shape must get as far as the command
    // lookup.
    child.send({{"id", 7},
                {"window", "screenshot-editor"},
                {"cmd", "finish_screenshot"},
                {"headers", {{"X-Zolmi-Screenshot-Id", "3"}}},
                {"body_base64", "iVBORw0KGgo="}});
    EXPECT_EQ(child.answer(7)["err"], "Command finish_screenshot not found");

    child.send({{"id", 8}, {"sim", "set_clipboard"}, {"args", {{"text", "from another program"}}}});
    EXPECT_TRUE(child.answer(8).contains("ok"));
    child.send({{"id", 9}, {"sim", "read_clipboard"}});
    EXPECT_EQ(child.answer(9)["ok"], "from another program");

    child.send({{"id", 10}, {"sim", "deep_link"}, {"args", {{"args", {"zolmi://auth?code=abc"}}}}});
    EXPECT_EQ(child.answer(10)["ok"], nlohmann::json::array({"zolmi://auth?code=abc"}));
    // Calling back() on an empty container is undefined, so the test stops here if no event has
    // been collected.
    ASSERT_FALSE(child.events().empty());
    EXPECT_EQ(child.events().back(), (nlohmann::json{{"event", "deep-link://new-url"},
                                                     {"target", nullptr},
                                                     {"payload", {"zolmi://auth?code=abc"}}}));
    // A person drags a window by its title bar and closes it there.
    child.send({{"id", 12}, {"sim", "drag_window"}, {"args", {{"label", "share"}, {"x", 300}, {"y", 200}, {"width", 400}}}});
    EXPECT_EQ(child.answer(12)["ok"], nullptr);
    child.send({{"id", 13}, {"sim", "windows"}});
    bool moved = false;
    // Kept in a local so that the loop's reference into it stays valid; before C++23 a range-for
    // does not extend the life of a temporary inside a longer expression.
    const auto listed = child.answer(13);
    for (const auto& window : listed["ok"]["app"]) {
        // The drag gave no height, so none is checked. If "share" is not listed at all, moved
        // stays false and the test fails.
        if (window["label"] == "share") moved = window["x"] == 300 && window["y"] == 200 && window["width"] == 400;
    }
    EXPECT_TRUE(moved);
    child.send({{"id", 14}, {"sim", "drag_window"}, {"args", {{"label", "nope"}, {"x", 1}, {"y", 1}}}});
    EXPECT_EQ(child.answer(14)["err"], "no window with that label");
    child.send({{"id", 15}, {"sim", "close_window"}, {"args", {{"label", "share"}}}});
    EXPECT_EQ(child.answer(15)["ok"], nullptr);
    // Not kept by the program: gone once the close request has run.
    bool gone = false;
    // The close is answered before the window has to be gone, so the list is asked for again, up
    // to 200 times with a fresh id each. Every round starts from true and a window still labelled
    // "share" clears it: listed in 16 and absent in 17, the loop ends after 17 with gone true.
    for (int id = 16; id < 216 && !gone; ++id) {
        child.send({{"id", id}, {"sim", "windows"}});
        gone = true;
        const auto now = child.answer(id);
        for (const auto& window : now["ok"]["app"]) gone &= window["label"] != "share";
    }
    EXPECT_TRUE(gone);
    child.send({{"id", 11}, {"sim", "no_such_verb"}});
    EXPECT_EQ(child.answer(11)["err"], "unknown sim verb: no_such_verb");

    // Closing standard input quits like the tray's quit.
    child.close_stdin();
    // The exit is checked twice, as the bridge's last report and as the process's own exit code.
    EXPECT_EQ(child.exit_line(), (nlohmann::json{{"exit", 0}, {"restart", false}}));
    EXPECT_EQ(child.wait_exit().code, 0);
}

// Each child lives in its own block, so the first is destroyed before the second starts.
TEST(Bridge, QuitVerbAndBadScenario) {
    {
        Child child({"--bridge=stdio"});
        child.send({{"id", 1}, {"sim", "quit"}});
        EXPECT_EQ(child.answer(1)["ok"], nullptr);
        // Start-up events may still be on their way: the exit line is the one looked for.
        EXPECT_EQ(child.exit_line(), (nlohmann::json{{"exit", 0}, {"restart", false}}));
        EXPECT_EQ(child.wait_exit().code, 0);
    }
    {
        Child child({"--bridge=stdio", "--desktop=/nonexistent/desktop.json"});
        // An unreadable desktop file has to end the program before it writes a single line, with
        // exit code 2 instead of an exit line.
        EXPECT_TRUE(child.next().is_null());
        EXPECT_EQ(child.wait_exit().code, 2);
    }
}

}  // namespace
