// Hostile lines through the real executable's front-end bridge: each is
// answered, the program keeps serving, and what it writes keeps the key order
// it was built with.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/app_child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using test::AppChild;

class BridgeInput : public testing::Test {
protected:
    test::Environment env() { return test::profile_environment(home_); }

    // The program still answers and ends normally.
    static void expect_alive_then_quit(AppChild& app) {
        app.send_text(R"({"id":9999,"window":"main","cmd":"ping","args":{}})");
        EXPECT_EQ(app.answer(9999)["ok"], "pong");
        app.close_stdin();
        auto exit = app.wait_exit();
        EXPECT_EQ(exit.signal, 0);
        EXPECT_EQ(exit.code, 0);
    }

    test::TempDir home_;
};

TEST_F(BridgeInput, MalformedCallsAreRefusedAndTheProgramKeepsServing) {
    AppChild app({"--bridge=stdio"}, env());
    const std::string deep_array(100'000, '[');
    const std::string deep_args = R"({"id":5,"window":"main","cmd":"ping","args":{"a":)" + std::string(100'000, '[');
    struct Case {
        std::string line;
        nlohmann::json id;
    };
    const std::vector<Case> cases = {
        {R"({"id":1,"cmd":"plugin:event|emit","window":"main","args":""})", 1},
        {R"({"id":2,"cmd":"plugin:event|emit_to","window":"main","args":[1,2]})", 2},
        {R"({"id":3,"cmd":"plugin:window|set_size","window":"main","args":7})", 3},
        {R"({"id":4,"cmd":"plugin:store|set","window":"main","args":"x"})", 4},
        {deep_array, nullptr},
        {deep_args, 5},
        {R"({"id":6,"sim":"move_pointer","args":{"x":1e300,"y":0}})", 6},
        {R"({"id":7,"sim":"click_tray_icon","args":{"x":"left"}})", 7},
    };
    for (const auto& c : cases) {
        app.send_text(c.line);
        auto line = app.answer(c.id);
        ASSERT_TRUE(line.is_object()) << c.line.substr(0, 80);
        EXPECT_TRUE(line.contains("err")) << line.dump();
    }
    expect_alive_then_quit(app);
}

TEST_F(BridgeInput, ARepeatedKeyInTheArgumentsRefusesTheCallWithTheDecoderText) {
    AppChild app({"--bridge=stdio"}, env());
    app.send_text(R"({"id":1,"window":"main","cmd":"update_recording_settings",)"
                  R"("args":{"settings":{"countdownSeconds":1,"countdownSeconds":2}}})");
    EXPECT_EQ(app.answer(1)["err"],
              "invalid args `settings` for command `update_recording_settings`: duplicate field `countdownSeconds`");
    app.send_text(R"({"id":2,"window":"main","cmd":"get_recording_settings","args":{}})");
    EXPECT_EQ(app.answer(2)["ok"]["countdownSeconds"], 3);  // nothing stored

    // In the envelope: the line is refused; an unknown "id" gets null.
    app.send_text(R"({"id":3,"window":"main","window":"x","cmd":"ping","args":{}})");
    EXPECT_EQ(app.answer(3)["err"], "invalid bridge line: duplicate field `window`");
    app.send_text(R"({"id":4,"id":5,"cmd":"ping"})");
    auto refused = app.answer(nullptr);
    ASSERT_TRUE(refused.is_object());
    EXPECT_EQ(refused["err"], "invalid bridge line: duplicate field `id`");
    expect_alive_then_quit(app);
}

TEST_F(BridgeInput, AnswersAndEventsKeepTheirKeyOrderOnTheWire) {
    AppChild app({"--bridge=stdio"}, env());
    app.send_text(R"({"id":1,"window":"main","cmd":"get_recording_settings","args":{}})");
    auto answer = app.answer_text(1);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with(R"({"id":1,"ok":{"sourceTab":"display","source":null,"windowAppName":null,)"))
        << *answer;
    const std::vector<std::string> order = {"\"sourceTab\"", "\"audio\"",         "\"video\"",
                                            "\"webcam\"",    "\"recordingMode\"", "\"countdownSeconds\"",
                                            "\"shareScope\"", "\"shareDomains\""};
    for (std::size_t k = 1; k < order.size(); ++k) {
        EXPECT_LT(answer->find(order[k - 1]), answer->find(order[k])) << *answer;
    }

    // A payload from the page comes back out as the page wrote it, a small
    // one and one of MBs alike.
    const std::string large(3 << 20, 'q');
    struct Case {
        int id;
        const char* event;
        std::string payload;
    };
    const Case cases[] = {{2, "probe", R"({"zeta":1,"alpha":{"y":2,"x":3}})"},
                          {3, "large-probe", R"({"zeta":")" + large + R"(","alpha":{"y":2,"x":3}})"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        app.send_text(fmt::format(R"({{"id":{},"window":"main","cmd":"plugin:event|emit","args":{{"event":"{}","payload":{}}}}})",
                                  c.id, c.event, c.payload));
        auto event = app.event_text(c.event);
        ASSERT_TRUE(event);
        EXPECT_EQ(*event, fmt::format(R"({{"event":"{}","target":null,"payload":{}}})", c.event, c.payload));
        EXPECT_EQ(app.answer(c.id)["ok"], nullptr);
    }
    expect_alive_then_quit(app);
}


// Every screen position or size from the front end is refused unless finite
// and within ±32767, before it becomes an integer anywhere.
TEST_F(BridgeInput, CoordinatesBeyondAnyScreenAreRefusedWhereverTheyEnter) {
    AppChild app({"--bridge=stdio"}, env());
    const nlohmann::json huge_area = {{"type", "area"}, {"display_id", 1}, {"x", 0}, {"y", 0},
                                      {"width", 1e300}, {"height", 100}};
    const nlohmann::json far_area = {{"type", "area"}, {"display_id", 1}, {"x", -40000}, {"y", 0},
                                     {"width", 100}, {"height", 100}};
    const std::vector<std::pair<std::string, nlohmann::json>> calls = {
        {"start_recording", {{"mode", "instant"}, {"countdownSeconds", 0}, {"source", huge_area}}},
        {"start_recording", {{"mode", "local"}, {"countdownSeconds", 0}, {"source", far_area}}},
        {"get_source_thumbnail", {{"source", huge_area}}},
        {"set_recording_hint_bounds", {{"bounds", {{"x", 0}, {"y", 4e9}, {"width", 10}, {"height", 10}}}}},
        {"show_source_highlight", {{"rect", {{"x", 32768}, {"y", 0}, {"width", 10}, {"height", 10}}}}},
    };
    int id = 0;
    for (const auto& [cmd, args] : calls) {
        app.send({{"id", ++id}, {"window", "main"}, {"cmd", cmd}, {"args", args}});
        auto answer = app.answer(id);
        ASSERT_TRUE(answer.contains("err")) << cmd << ": " << answer.dump();
        EXPECT_NE(answer["err"].dump().find("within"), std::string::npos) << cmd << ": " << answer.dump();
    }
    expect_alive_then_quit(app);
}

// A front end that sends its calls and goes away still gets every answer:
// input ending is a quit only once the calls in flight are answered, and no
// call reaches the program before its setup step has finished.
TEST_F(BridgeInput, CallsSentJustBeforeInputEndsAreAnsweredBeforeTheProgramQuits) {
    const std::vector<std::string> calls = {
        R"({"id":1,"window":"main","cmd":"list_local_recordings","args":{}})",
        R"({"id":1,"window":"main","cmd":"begin_sign_in","args":{}})",
        R"({"id":1,"window":"main","cmd":"start_recording","args":{"mode":"instant","countdownSeconds":0}})",
    };
    for (const auto& call : calls) {
        for (int run = 0; run < 3; ++run) {
            AppChild app({"--bridge=stdio"}, env());
            app.send_text(call);
            app.close_stdin();
            auto answer = app.answer(1);
            ASSERT_TRUE(answer.is_object()) << call << " (run " << run << ")";
            // Answered as a ready program answers it, not as one shutting down.
            if (answer.contains("err")) {
                EXPECT_EQ(answer["err"].dump().find("not available"), std::string::npos) << answer.dump();
                EXPECT_EQ(answer["err"].dump().find("shutting down"), std::string::npos) << answer.dump();
            }
            EXPECT_EQ(app.exit_line()["exit"], 0);
            EXPECT_EQ(app.wait_exit().code, 0);
        }
    }
}

// Schemes are case-insensitive: a link written "ZOLMI://" reaches the
// sign-in handler, lower-cased.
TEST_F(BridgeInput, ADeepLinkWithItsSchemeInCapitalsReachesTheHandler) {
    const auto log = home_ / "stderr.log";
    AppChild app({"--bridge=stdio"}, env(), log);
    app.send_text(R"({"id":1,"sim":"deep_link","args":{"args":["ZOLMI://auth?code=c&state=s"]}})");
    EXPECT_EQ(app.answer(1)["ok"], nlohmann::json::array({"zolmi://auth?code=c&state=s"}));
    EXPECT_EQ(app.wait_event("deep-link://new-url", std::chrono::seconds(30))["payload"],
              nlohmann::json::array({"zolmi://auth?code=c&state=s"}));
    app.send_text(R"({"id":2,"window":"main","cmd":"ping","args":{}})");
    EXPECT_EQ(app.answer(2)["ok"], "pong");
    // The handler compares the state with the sign-in in progress (none), on
    // a thread of its own: its word reaches the log in its own time.
    const auto logged = [&] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_TRUE(test::eventually([&] { return logged().find("unknown or already-consumed state") != std::string::npos; }))
        << logged();
    app.close_stdin();
    EXPECT_EQ(app.wait_exit().code, 0);
}

}  // namespace
}  // namespace zolmi
