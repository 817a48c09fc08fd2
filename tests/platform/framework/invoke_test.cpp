/*
 * Runs an app on its own loop thread and sends it commands the way a page would, checking who is
 * admitted, where a command goes and what comes back. The fixture sets up a capability table, one
 * plug-in and a handler for unprefixed commands. Its `call` helper sends one request and blocks
 * for the single answer. An answer is JSON, raw bytes or a rejection carrying a message, and the
 * tests tell the stages apart by that message: "not allowed by ACL" for a refused caller, "not
 * found" for a name nobody takes.
 */
#include "platform/framework/invoke.hpp"

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/framework/app.hpp"
#include "platform/framework/app_fixture.hpp"
#include "support/checked.hpp"

namespace zolmi::platform::framework {
namespace {

using test::LoopThread;

// A plug-in with one command, answering with the calling window's label.
struct Probe : Plugin {
    std::string_view name() const override { return "probe"; }
    // Returning false means the command is not this plug-in's, and the caller then sees "not
    // found". A window without a label would read as the empty string.
    bool invoke(std::string_view command, Invoke& call) override {
        if (command != "whoami") return false;
        call.resolve(call.request().window_label.value_or(""));
        return true;
    }
};

class InvokeTest : public ::testing::Test {
protected:
    InvokeTest() {
        Context context = test::test_context();
        // "missing" is granted although Probe does not know it, so a call gets past the table and
        // fails later as "not found". The "viewer-*" pattern admits a whole family of labels, here
        // "viewer-abc123".
        context.capabilities["plugin:probe|whoami"] = {Grant{true, {"stop-controls", "viewer-*"}}};
        context.capabilities["plugin:probe|missing"] = {Grant{true, {"main"}}};
        context.capabilities["plugin:event|emit"] = {Grant{true, {"main", "recording-hint"}}};
        context.capabilities["plugin:window|set_size"] = {Grant{true, {"main"}}};
        Builder builder;
        // The handler's result says whether the command was taken, not whether it was answered:
        // true without an answer is legal here ("forgotten"), and false becomes "not found".
        builder.plugin(std::make_shared<Probe>()).invoke_handler([this](Invoke& call) {
            if (call.command() == "ping") {
                call.resolve("pong");
                return true;
            }
            if (call.command() == "read_image") {
                call.resolve_raw({1, 2, 3});
                return true;
            }
            if (call.command() == "finish_screenshot") {
                nlohmann::json out;
                // Headers are asked for once in mixed case and once in lower case, while the test
                // stores lower-case keys, so the first lookup must ignore case. A JSON body has no
                // raw body, which is why the size is guarded.
                out["id"] = call.header("X-Zolmi-Screenshot-Id").value_or("missing");
                out["action"] = call.header("x-zolmi-screenshot-action").value_or("missing");
                out["bytes"] = call.raw_body() ? call.raw_body()->bytes.size() : 0;
                call.resolve(out);
                return true;
            }
            if (call.command() == "later") {
                // Moved into a task and answered from another thread, which
                // the fixture joins (started under the lock, so it is listed
                // before its answer can arrive).
                std::lock_guard lock(answerers_mutex_);
                // The call is moved out because the handler's reference ends when it returns,
                // while the answer comes later from the new thread.
                answerers_.emplace_back([moved = std::make_shared<Invoke>(std::move(call))] { moved->resolve(true); });
                return true;
            }
            if (call.command() == "forgotten") return true;  // taken, never answered
            return false;
        });
        auto app = builder.build(std::move(context));
        loop_.emplace(CHECKED_VALUE(std::move(app)));
    }

    InvokeResponse call(std::string cmd, std::optional<std::string> label = "main", std::string origin = {},
                        std::variant<nlohmann::json, RawBody> body = nlohmann::json::object()) {
        // The promise is shared with the callback, so it stays alive until the answering thread
        // has finished with it, even if this function has already returned.
        auto answer = std::make_shared<std::promise<InvokeResponse>>();
        auto answered = answer->get_future();
        InvokeRequest request;
        request.cmd = std::move(cmd);
        request.window_label = std::move(label);
        request.origin = std::move(origin);
        request.body = std::move(body);
        loop_->handle().invoke(std::move(request), [answer](InvokeResponse r) { answer->set_value(std::move(r)); });
        EXPECT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return answered.get();
    }

    ~InvokeTest() override {
        // Destroying a thread that is still joinable ends the process, so each one is joined here,
        // while the loop member still exists. The answering threads do not take this lock, so
        // joining under it cannot deadlock.
        std::lock_guard lock(answerers_mutex_);
        for (auto& answerer : answerers_) answerer.join();
    }

    std::optional<LoopThread> loop_;
    std::mutex answerers_mutex_;
    std::vector<std::thread> answerers_;  // threads answering "later"; joined before the loop stops
};

TEST_F(InvokeTest, CapabilityTableAdmitsGrantedLabelsOnly) {
    auto allowed = call("plugin:probe|whoami", "stop-controls");
    EXPECT_EQ(allowed.kind, InvokeResponse::Kind::Json);
    EXPECT_EQ(allowed.value, "stop-controls");
    EXPECT_EQ(call("plugin:probe|whoami", "viewer-abc123").value, "viewer-abc123");

    struct Case {
        std::string cmd;
        std::optional<std::string> label;
        std::string expected;
    };
    // The first three fail on the label: not listed, lacking the hyphen the pattern needs, or
    // absent. The fourth has no grant at all. The last is granted to "main", so its message
    // changes to "not found".
    for (const Case& c : std::vector<Case>{
             {"plugin:probe|whoami", "main", "Command plugin:probe|whoami not allowed by ACL"},
             {"plugin:probe|whoami", "viewer", "Command plugin:probe|whoami not allowed by ACL"},
             {"plugin:probe|whoami", std::nullopt, "Command plugin:probe|whoami not allowed by ACL"},
             {"plugin:store|get", "main", "Command plugin:store|get not allowed by ACL"},
             {"plugin:probe|missing", "main", "Command plugin:probe|missing not found"},
         }) {
        auto refused = call(c.cmd, c.label);
        EXPECT_EQ(refused.kind, InvokeResponse::Kind::Rejected) << c.cmd;
        EXPECT_EQ(refused.value, c.expected);
    }
}

TEST_F(InvokeTest, PagesOfAnotherOriginAreRefusedForEveryCommand) {
    for (std::string cmd : {"ping", "plugin:probe|whoami", "plugin:event|emit", "unknown"}) {
        // "stop-controls" is granted `whoami`, so only the origin can explain that refusal.
        // "unknown" gets the ACL message too, which shows that the origin is judged before the
        // name is looked up. The other tests mostly leave the origin empty, which is accepted.
        auto refused = call(cmd, "stop-controls", "https://evil.example");
        EXPECT_EQ(refused.kind, InvokeResponse::Kind::Rejected) << cmd;
        EXPECT_EQ(refused.value, "Command " + cmd + " not allowed by ACL");
    }
    // The app's own origin, named explicitly, is accepted.
    EXPECT_EQ(call("ping", "main", "http://zolmi.localhost").value, "pong");
}

TEST_F(InvokeTest, OwnCommandsGoToTheHandlerAndUnknownNamesAreNotFound) {
    EXPECT_EQ(call("ping", std::nullopt).value, "pong");  // every window, even none
    // Names match exactly: case and surrounding spaces count, and an empty name is simply not
    // found.
    for (std::string name : {"Ping", " ping", "ping ", ""}) {
        auto missing = call(name);
        EXPECT_EQ(missing.kind, InvokeResponse::Kind::Rejected);
        EXPECT_EQ(missing.value, "Command " + name + " not found");
    }
    auto raw = call("read_image");
    EXPECT_EQ(raw.kind, InvokeResponse::Kind::Raw);
    EXPECT_EQ(raw.bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(call("later").value, true);
    auto forgotten = call("forgotten");
    EXPECT_EQ(forgotten.kind, InvokeResponse::Kind::Rejected);  // still answered
}

TEST_F(InvokeTest, RawCallsCarryBytesAndLowerCaseHeaders) {
    RawBody body;
    body.bytes = {9, 9, 9, 9};
    body.headers["x-zolmi-screenshot-id"] = "17";
    body.headers["x-zolmi-screenshot-action"] = "copy\x01";  // not visible ASCII: reads as missing
    auto answer = call("finish_screenshot", "screenshot-editor", {}, body);
    EXPECT_EQ(answer.value["id"], "17");
    EXPECT_EQ(answer.value["action"], "missing");
    EXPECT_EQ(answer.value["bytes"], 4);
}

TEST_F(InvokeTest, BuiltInEventCommandsEmit) {
    auto emitted = call("plugin:event|emit", "recording-hint", {},
                        nlohmann::json{{"event", "area-select-done"}, {"payload", {{"x", 1}}}});
    EXPECT_EQ(emitted.kind, InvokeResponse::Kind::Json);
    // Read before the malformed call below, so it holds exactly the one event emitted above.
    auto journal = loop_->handle().emitted_events();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].name, "area-select-done");
    EXPECT_EQ(journal[0].payload["x"], 1);
    auto bad = call("plugin:event|emit", "main", {}, nlohmann::json{{"event", "no spaces"}});
    EXPECT_EQ(bad.kind, InvokeResponse::Kind::Rejected);
}

TEST_F(InvokeTest, WindowSizesNoWindowCanHaveAreRefused) {
    auto window = WindowBuilder(loop_->handle(), "main", "index.html").inner_size(200, 100).visible(false).build();
    ASSERT_TRUE(window);
    const std::string range = "set_size needs a width and a height from 1 to 32767";
    struct Case {
        nlohmann::json size;
        std::string refusal;  // empty: accepted
    };
    // The range applies to whole pixels after rounding: 0.2 and -0.4 both come to 0 and are
    // refused, and 32768 is one past the top. 1e300 and the largest unsigned 64-bit number fit no
    // pixel count, so they must be refused before a narrowing conversion could turn them into
    // something plausible. A string or a missing height gets the shorter message, since there is
    // no number to compare with the range.
    for (const Case& c : std::vector<Case>{
             {{{"width", 0}, {"height", 100}}, range},
             {{{"width", 300}, {"height", -5}}, range},
             {{{"width", -0.4}, {"height", 100}}, range},
             {{{"width", 0.2}, {"height", 100}}, range},
             {{{"width", 1e300}, {"height", 100}}, range},
             {{{"width", 32768}, {"height", 100}}, range},
             {{{"width", 18446744073709551615ULL}, {"height", 100}}, range},
             {{{"width", "300"}, {"height", 100}}, "set_size needs a width and a height"},
             {{{"width", 300}}, "set_size needs a width and a height"},
             {{{"width", 32767}, {"height", 1}}, ""},
             {{{"width", 320.5}, {"height", 240}}, ""},  // logical sizes may fall between pixels
         }) {
        auto answer = call("plugin:window|set_size", "main", {}, nlohmann::json{{"value", c.size}});
        if (c.refusal.empty()) {
            EXPECT_EQ(answer.kind, InvokeResponse::Kind::Json) << c.size.dump() << " " << answer.value.dump();
        } else {
            EXPECT_EQ(answer.kind, InvokeResponse::Kind::Rejected) << c.size.dump();
            EXPECT_EQ(answer.value, c.refusal) << c.size.dump();
        }
    }
    // The last size accepted is the one the window has; the refused ones left no trace.
    EXPECT_EQ(CHECKED_VALUE(window->inner_size()), (PhysicalSize{321, 240}));
}

TEST(Capability, LabelPatterns) {
    EXPECT_TRUE(label_matches("viewer-*", "viewer-"));
    EXPECT_TRUE(label_matches("viewer-*", "viewer-1"));
    // The star may stand for nothing, as in "viewer-", but the text before it must be there in
    // full, hyphen included.
    EXPECT_FALSE(label_matches("viewer-*", "viewer"));
    EXPECT_TRUE(label_matches("main", "main"));
    EXPECT_FALSE(label_matches("main", "main2"));
    EXPECT_TRUE(label_matches("window-select-*", "window-select-0"));
}

}  // namespace
}  // namespace zolmi::platform::framework
