// Answers written item by item through the bridge in-process (arrays
// element by element, objects member by member), spooled in the cache folder
// and, where there is none, written as they are made: the line equals the
// whole value's line byte for byte; a failure while the items are spooled,
// or before the first is written, is an ordinary rejection, one after that
// still leaves one whole JSON line that says it failed; lines written while
// the items are made go out at once when spooled, and after the line when not.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/app_fixture.hpp"
#include "platform/framework/bridge.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::platform::framework {
namespace {

using core::json::OrderedValue;

// Elements with keys out of alphabetical order, text that needs escaping and
// invalid UTF-8 (written as U+FFFD), as the writer gives them.
std::vector<OrderedValue> sample_elements() {
    OrderedValue first = {{"zeta", 1}, {"alpha", "line\nbreak \"quoted\""}, {"nested", {{"b", {1, 2.5, nullptr}}, {"a", true}}}};
    OrderedValue second = {{"name", std::string("bad \xff byte")}, {"empty", OrderedValue::object()}};
    OrderedValue third = OrderedValue::array({"x", OrderedValue::array()});
    return {first, second, third};
}

// The same elements as the members of an object, keys out of order.
const char* const kMemberKeys[] = {"zeta", "alpha", "m\u00e9"};
OrderedValue sample_object() {
    OrderedValue object = OrderedValue::object();
    const auto elements = sample_elements();
    for (std::size_t i = 0; i < elements.size(); ++i) object[kMemberKeys[i]] = elements[i];
    return object;
}

// "members" writes sample_object() member by member, each value's text
// handed over as held bytes (as a stored document's text is); "fail_at" N
// throws while making member N, "newline" makes a member of two lines.
void answer_members(Invoke& call) {
    const auto& args = call.payload();
    const int fail_at = args.value("fail_at", -1);
    auto made = std::make_shared<int>(0);
    call.responder().resolve_streamed(
        {StreamedAnswer::Shape::Object, [=]() -> std::optional<AnswerText> {
             const int at = (*made)++;
             if (at == fail_at) throw std::runtime_error("member " + std::to_string(at) + " could not be read");
             const auto elements = sample_elements();
             if (at >= static_cast<int>(elements.size())) return std::nullopt;
             AnswerText member(core::json::to_text(OrderedValue(kMemberKeys[at])) + ":");
             std::string text = args.value("newline", false) ? "[1,\n2]" : core::json::to_text(elements[at]);
             member.append(std::vector<std::uint8_t>(text.begin(), text.end()));
             return member;
         }});
}

// "whole" answers the elements as one value; "stream" writes them one at a
// time and, with "fail_at" N, throws while making element N (from 0); with
// "emit_at" N, emits an event while making element N.
bool answer_sample(Invoke& call) {
    const auto& args = call.payload();
    const auto elements = sample_elements();
    if (call.command() == "whole") {
        call.resolve(OrderedValue(elements));
        return true;
    }
    if (call.command() == "whole_object") {
        call.resolve(sample_object());
        return true;
    }
    if (call.command() == "members") {
        answer_members(call);
        return true;
    }
    if (call.command() != "stream") return false;
    const int fail_at = args.value("fail_at", -1);
    const int emit_at = args.value("emit_at", -1);
    const int count = args.value("count", static_cast<int>(elements.size()));
    auto made = std::make_shared<int>(0);
    AppHandle app = call.app();
    call.responder().resolve_streamed({StreamedAnswer::Shape::Array, [=]() -> std::optional<AnswerText> {
                                           const int at = (*made)++;
                                           if (at == fail_at) {
                                               throw std::runtime_error("element " + std::to_string(at) +
                                                                        " could not be read");
                                           }
                                           if (at == emit_at) (void)app.emit("while-streaming", OrderedValue(at));
                                           if (at >= count) return std::nullopt;
                                           if (args.value("newline", false)) return AnswerText("[1,\n2]");
                                           return core::json::to_text(elements[static_cast<std::size_t>(at)]);
                                       }});
    return true;
}

std::string call_line(int id, const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    return nlohmann::json{{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
}

enum class Output { Spooled, Direct };

class BridgeStreamedAnswers : public testing::Test {
protected:
    void SetUp() override {
        if (const char* cache = std::getenv("XDG_CACHE_HOME")) saved_cache_ = cache;
        std::ofstream(cache_ / "a-file") << "not a folder";
    }
    void TearDown() override {
        if (saved_cache_) {
            ::setenv("XDG_CACHE_HOME", saved_cache_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CACHE_HOME");
        }
    }

    // The lines the bridge writes for `input` (one call per line), once the
    // input's end has quit the program after every answer. Direct: the cache
    // folder cannot be made (a file stands where its parent should be).
    std::string run_bridge(const std::string& input, Output output_mode = Output::Spooled, bool with_events = false) {
        const auto cache = cache_ / (output_mode == Output::Spooled ? "cache" : "a-file");
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        auto app = Builder().invoke_handler(answer_sample).build(test::test_context());
        if (!app) return "the app was not built: " + app.error().to_string();
        test::LoopThread loop(std::move(*app));
        std::istringstream in(input);
        test::SharedOutput output;
        std::ostream out(&output);
        StdioBridge bridge(loop.handle(), in, out);
        bridge.start();
        if (!with_events) loop.handle().set_event_observer(nullptr);
        bridge.open_input();
        loop.join();
        return output.text();
    }

    // The files left in the program's cache folder.
    std::size_t cache_files() const {
        std::error_code ignored;
        const auto folder = cache_ / "cache" / test::test_context().identifier;
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder, ignored),
                                                      std::filesystem::directory_iterator()));
    }

    zolmi::test::TempDir cache_;
    std::optional<std::string> saved_cache_;
};

TEST_F(BridgeStreamedAnswers, TheLineIsTheWholeValuesLineByteForByte) {
    const std::string whole = run_bridge(call_line(7, "whole"));
    ASSERT_TRUE(whole.starts_with(R"({"id":7,"ok":[{"zeta":1,"alpha":)")) << whole;
    const std::string whole_object = run_bridge(call_line(7, "whole_object"));
    ASSERT_TRUE(whole_object.starts_with(R"({"id":7,"ok":{"zeta":{"zeta":1,"alpha":)")) << whole_object;
    for (const Output mode : {Output::Spooled, Output::Direct}) {
        SCOPED_TRACE(mode == Output::Spooled ? "spooled" : "direct");
        EXPECT_EQ(run_bridge(call_line(7, "stream"), mode), whole);
        EXPECT_EQ(run_bridge(call_line(8, "stream", {{"count", 0}}), mode), "{\"id\":8,\"ok\":[]}\n");
        EXPECT_EQ(run_bridge(call_line(7, "members"), mode), whole_object);
    }
    // The spool files went with their answers.
    ASSERT_TRUE(std::filesystem::is_directory(cache_ / "cache" / test::test_context().identifier));
    EXPECT_EQ(cache_files(), 0u);
}

TEST_F(BridgeStreamedAnswers, AFailureNeverLeavesAHalfLine) {
    struct Case {
        nlohmann::json args;
        std::string line;
        Output mode = Output::Direct;
    };
    const std::string second = core::json::to_text(sample_elements()[1]);
    const std::string first = core::json::to_text(sample_elements()[0]);
    const Case cases[] = {
        {{{"cmd", "members"}, {"fail_at", 0}}, R"({"id":3,"err":"Command members failed: member 0 could not be read"})"},
        // Half way through an object: its members so far, the object closed,
        // then the failure.
        {{{"cmd", "members"}, {"fail_at", 2}},
         R"({"id":3,"ok":{"zeta":)" + first + R"(,"alpha":)" + second +
             R"(},"err":"Command members failed: member 2 could not be read"})"},
        {{{"cmd", "members"}, {"newline", true}},
         R"({"id":3,"err":"Command members failed: an answer member is not one line of JSON"})"},
        // Before anything is written: an ordinary rejection.
        {{{"fail_at", 0}}, R"({"id":3,"err":"Command stream failed: element 0 could not be read"})"},
        // Half way: the elements made so far, the array closed, then the failure.
        {{{"fail_at", 2}},
         R"({"id":3,"ok":[)" + first + "," + second + R"(],"err":"Command stream failed: element 2 could not be read"})"},
        // An element that is not one line is never written.
        {{{"newline", true}}, R"({"id":3,"err":"Command stream failed: an answer element is not one line of JSON"})"},
        // Spooled: nothing is written before the last item is made.
        {{{"fail_at", 2}}, R"({"id":3,"err":"Command stream failed: element 2 could not be read"})", Output::Spooled},
        {{{"cmd", "members"}, {"fail_at", 2}}, R"({"id":3,"err":"Command members failed: member 2 could not be read"})",
         Output::Spooled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const std::string out =
            run_bridge(call_line(3, c.args.value("cmd", "stream"), c.args) + call_line(4, "no_such_command"), c.mode);
        EXPECT_EQ(out, c.line + "\n" + R"({"id":4,"err":"Command no_such_command not found"})" "\n");
        // Each line is one JSON object with "id" first.
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            auto parsed = core::json::parse_ordered(line);
            ASSERT_TRUE(parsed) << line;
            EXPECT_EQ(parsed->begin().key(), "id");
        }
    }
}

TEST_F(BridgeStreamedAnswers, LinesWrittenWhileItemsAreMadeGoOutAtOnceWhenSpooled) {
    const std::string whole = run_bridge(call_line(5, "whole"));
    const std::string event = R"({"event":"while-streaming","target":null,"payload":1})" "\n";
    const std::string spooled = run_bridge(call_line(5, "stream", {{"emit_at", 1}}), Output::Spooled, true);
    EXPECT_NE(spooled.find(event + whole), std::string::npos) << spooled;
    // Written as it is made, the open line keeps them behind it.
    const std::string direct = run_bridge(call_line(5, "stream", {{"emit_at", 1}}), Output::Direct, true);
    EXPECT_NE(direct.find(whole + event), std::string::npos) << direct;
}

TEST_F(BridgeStreamedAnswers, ACallerThatTakesNoStreamGetsTheGatheredValue) {
    auto app = Builder().invoke_handler(answer_sample).build(test::test_context());
    ASSERT_TRUE(app);
    test::LoopThread loop(std::move(*app));
    for (const std::string cmd : {"stream", "members"}) {
        for (const bool fails : {false, true}) {
            SCOPED_TRACE(cmd);
            InvokeRequest request;
            request.cmd = cmd;
            request.window_label = "main";
            if (fails) request.body = nlohmann::json{{"fail_at", 1}};
            auto answer = std::make_shared<std::promise<InvokeResponse>>();
            auto future = answer->get_future();
            loop.handle().invoke(std::move(request), [answer](InvokeResponse r) { answer->set_value(std::move(r)); });
            ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            const InvokeResponse response = future.get();
            const bool object = cmd == "members";
            if (fails) {
                EXPECT_EQ(response.kind, InvokeResponse::Kind::Rejected);
                EXPECT_EQ(response.value, object ? "Command members failed: member 1 could not be read"
                                                 : "Command stream failed: element 1 could not be read");
            } else {
                ASSERT_EQ(response.kind, InvokeResponse::Kind::Json);
                EXPECT_EQ(core::json::to_text(response.value),
                          core::json::to_text(object ? sample_object() : OrderedValue(sample_elements())));
            }
        }
    }
}

}  // namespace
}  // namespace zolmi::platform::framework
