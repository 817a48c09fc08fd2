#include "commands/dispatcher.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "commands/catalogue.hpp"

namespace zolmi::commands {
namespace {

using Kind = fw::InvokeResponse::Kind;
using test::BridgeTest;

// ---- through the bridge, with the program's catalogue ----

TEST_F(BridgeTest, PingAnswersPongWhateverThePayloadHolds) {
    fw::RawBody raw{{1, 2, 3}, {{"x-zolmi-screenshot-id", "7"}}};
    for (const auto& body : std::vector<std::variant<nlohmann::json, fw::RawBody>>{
             nlohmann::json::object(), nlohmann::json{{"x", 1}, {"app", "main"}}, nlohmann::json(42),
             nlohmann::json(nullptr), raw}) {
        auto response = call_with("ping", body);
        EXPECT_EQ(response.kind, Kind::Json);
        EXPECT_EQ(response.value, "pong");
    }
}

TEST_F(BridgeTest, NamesOutsideTheCatalogueAreNotFoundExactlyAsSent) {
    for (std::string name : {"Ping", " ping", "ping ", "PING", "pin", "pingg", "", "get_recording_setting",
                             "stop_recording_now", "ping\n"}) {
        EXPECT_EQ(rejection(name, nlohmann::json::object()), "Command " + name + " not found") << name;
    }
}

TEST_F(BridgeTest, PluginCallsNeverReachTheHandler) {
    // The table admits the plug-in calls, so only the plug-in lookup stands
    // between them and the program's handler, which counts what it is given.
    auto context = fw::test::test_context();
    for (const char* name : {"plugin:ping|ping", "plugin:store|ping"}) {
        context.capabilities[name] = {fw::Grant{true, {"main"}}};
    }
    std::atomic<int> handled{0};
    start([&handled](fw::Invoke& call) {
        ++handled;
        return invoke_handler(call);
    }, context);

    EXPECT_EQ(rejection("plugin:ping|ping", nlohmann::json::object()), "Command plugin:ping|ping not found");
    EXPECT_EQ(rejection("plugin:store|ping", nlohmann::json::object()), "Command plugin:store|ping not found");
    EXPECT_EQ(rejection("plugin:ping", nlohmann::json::object()), "Command plugin:ping not allowed by ACL");
    EXPECT_EQ(handled.load(), 0);
    // The same handler takes the program's own commands.
    EXPECT_EQ(call("ping").value, "pong");
    EXPECT_EQ(handled.load(), 1);
}

TEST(CatalogueTest, NamesAreUniqueSnakeCaseAndFoundExactly) {
    std::set<std::string_view> seen;
    for (const CommandEntry& entry : command_catalogue()) {
        EXPECT_TRUE(seen.insert(entry.name).second) << entry.name;
        EXPECT_GE(entry.name.size(), 4u);
        EXPECT_LE(entry.name.size(), 33u);
        for (char c : entry.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << entry.name;
        EXPECT_EQ(find_command(entry.name), &entry);
        switch (entry.kind) {
            case CommandKind::Synchronous:
            case CommandKind::Inline: EXPECT_NE(entry.handler, nullptr) << entry.name; break;
            case CommandKind::Asynchronous: EXPECT_NE(entry.task, nullptr) << entry.name; break;
            case CommandKind::AsynchronousWithoutArguments: EXPECT_NE(entry.answer_task, nullptr) << entry.name; break;
        }
    }
    EXPECT_TRUE(seen.contains("ping"));
    EXPECT_EQ(find_command("Ping"), nullptr);
    EXPECT_EQ(find_command("ping "), nullptr);
}

// ---- the four kinds, with a table of test commands ----

// What the test commands saw; reset by each test.
struct Seen {
    std::atomic<bool> released_gate{false};
    std::thread::id ran_on;
    std::promise<void> task_started;
};
Seen* seen = nullptr;
std::latch* gate = nullptr;

void sync_handler(fw::Invoke& call) {
    seen->ran_on = std::this_thread::get_id();
    auto id = read_arg(call, "id", args::count());
    if (!id) return reject(call, id.error());
    answer_value(call, *id * 2);
}

void async_task(fw::Invoke call) {
    seen->ran_on = std::this_thread::get_id();
    seen->task_started.set_value();
    gate->wait();
    auto id = read_arg(call, "id", args::count());
    if (!id) return reject(call, id.error());
    answer_value(call, *id);
}

void no_args_task(fw::AppHandle /*app*/, fw::Responder answer) {
    seen->ran_on = std::this_thread::get_id();
    seen->task_started.set_value();
    gate->wait();
    answer_json(answer, {1, 2});
}

constexpr CommandEntry kTestTable[] = {
    synchronous("double_it", sync_handler),
    asynchronous("copy_clipboard_entry", async_task),
    asynchronous_without_arguments("list_audio_input_devices", no_args_task),
    inline_steps("ping", ping),
};

class KindsTest : public ::testing::Test {
protected:
    KindsTest() {
        seen = &seen_;
        gate = &gate_;
    }
    ~KindsTest() override {
        if (!gate_released_) gate_.count_down();
        // Tasks may still be finishing on the runtime's workers.
        EXPECT_TRUE(fw::test::eventually([&] { return done_.load() >= expected_; }));
        seen = nullptr;
        gate = nullptr;
    }

    // A call as the bridge hands it over; the answer is recorded.
    fw::Invoke make_call(std::string cmd, nlohmann::json body) {
        fw::InvokeRequest request;
        request.cmd = cmd;
        request.body = std::move(body);
        ++expected_;
        return fw::Invoke(nullptr, std::move(request), fw::Responder(cmd, [this](fw::InvokeResponse response) {
                              std::lock_guard lock(mutex_);
                              answers_.push_back(std::move(response));
                              ++done_;
                          }));
    }
    std::vector<fw::InvokeResponse> answers() {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    void release() {
        gate_released_ = true;
        gate_.count_down();
    }

    Seen seen_;
    std::latch gate_{1};
    bool gate_released_ = false;
    std::mutex mutex_;
    std::vector<fw::InvokeResponse> answers_;
    std::atomic<int> done_{0};
    int expected_ = 0;
};

TEST_F(KindsTest, SynchronousCommandsAnswerOnTheDeliveringThreadBeforeReturning) {
    auto good = make_call("double_it", {{"id", 21}});
    EXPECT_TRUE(dispatch(kTestTable, good));
    EXPECT_EQ(seen_.ran_on, std::this_thread::get_id());
    auto bad = make_call("double_it", {{"id", -1}});
    EXPECT_TRUE(dispatch(kTestTable, bad));
    auto got = answers();  // both answered already
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, Kind::Json);
    EXPECT_EQ(got[0].value, 42);
    EXPECT_EQ(got[1].kind, Kind::Rejected);
    EXPECT_EQ(got[1].value, "invalid args `id` for command `double_it`: invalid value: integer `-1`, expected u64");
}

TEST_F(KindsTest, AsynchronousCommandsRunAsDetachedTasksThatAnswerLater) {
    auto call = make_call("copy_clipboard_entry", {{"id", -1}});
    EXPECT_TRUE(dispatch(kTestTable, call));  // returns while the task waits
    seen_.task_started.get_future().wait();
    EXPECT_NE(seen_.ran_on, std::this_thread::get_id());
    EXPECT_TRUE(answers().empty());
    release();
    ASSERT_TRUE(fw::test::eventually([&] { return answers().size() == 1; }));
    EXPECT_EQ(answers()[0].kind, Kind::Rejected);
    EXPECT_EQ(answers()[0].value,
              "invalid args `id` for command `copy_clipboard_entry`: invalid value: integer `-1`, expected u64");
}

TEST_F(KindsTest, CommandsWithoutArgumentsTakeOnlyTheAnswerSlot) {
    auto call = make_call("list_audio_input_devices", {{"ignored", true}});
    EXPECT_TRUE(dispatch(kTestTable, call));
    // The slot has moved into the task: the call left behind holds no answer.
    EXPECT_TRUE(call.responder().answered());
    EXPECT_TRUE(call.payload().contains("ignored"));
    seen_.task_started.get_future().wait();
    EXPECT_NE(seen_.ran_on, std::this_thread::get_id());
    release();
    ASSERT_TRUE(fw::test::eventually([&] { return answers().size() == 1; }));
    EXPECT_EQ(answers()[0].kind, Kind::Json);
    EXPECT_EQ(answers()[0].value, nlohmann::json({1, 2}));
}

TEST_F(KindsTest, UnknownNamesAreLeftUnanswered) {
    auto call = make_call("double_it ", {{"id", 1}});
    EXPECT_FALSE(dispatch(kTestTable, call));
    EXPECT_FALSE(call.responder().answered());
    call.reject("Command double_it  not found");  // what the bridge does next
    ASSERT_EQ(answers().size(), 1u);
}

}  // namespace
}  // namespace zolmi::commands

namespace zolmi::commands {
namespace {

void throwing_handler(fw::Invoke&) { throw std::runtime_error("boom"); }
void throwing_task(fw::Invoke) { throw std::runtime_error("boom"); }
void reads_settings(fw::Invoke& call) {
    auto settings = read_arg(call, "settings", args::json_value());
    if (!settings) return reject(call, settings.error());
    answer_null(call.responder());
}

constexpr CommandEntry kThrowingTable[] = {
    synchronous("throws_at_once", throwing_handler),
    asynchronous("throws_later", throwing_task),
    synchronous("reads_settings", reads_settings),
    inline_steps("ping", ping),
};

TEST(DispatchFaults, ThrowsAndRepeatedArgumentKeysBecomeRejections) {
    struct Case {
        std::string cmd;
        std::optional<fw::ArgsFault> fault;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"throws_at_once", std::nullopt, "Command throws_at_once failed: boom"},
        {"throws_later", std::nullopt, "Command throws_later returned no answer"},
        {"reads_settings", fw::ArgsFault{"settings", "duplicate field `countdownSeconds`"},
         "invalid args `settings` for command `reads_settings`: duplicate field `countdownSeconds`"},
        // A command that reads no argument never meets the repeated key.
        {"throws_at_once", fw::ArgsFault{"settings", "duplicate field `countdownSeconds`"},
         "Command throws_at_once failed: boom"},
    };
    for (const auto& c : cases) {
        auto answer = std::make_shared<std::promise<fw::InvokeResponse>>();
        fw::InvokeRequest request;
        request.cmd = c.cmd;
        request.args_fault = c.fault;
        fw::Invoke call(nullptr, std::move(request),
                        fw::Responder(c.cmd, [answer](fw::InvokeResponse response) { answer->set_value(response); }));
        EXPECT_TRUE(dispatch(kThrowingTable, call));
        auto future = answer->get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.cmd;
        auto response = future.get();
        EXPECT_EQ(response.kind, fw::InvokeResponse::Kind::Rejected);
        EXPECT_EQ(response.value, c.text);
    }

    // `ping` reads nothing: a repeated key changes nothing about its answer.
    auto answer = std::make_shared<std::promise<fw::InvokeResponse>>();
    fw::InvokeRequest request;
    request.cmd = "ping";
    request.args_fault = fw::ArgsFault{"a", "duplicate field `a`"};
    fw::Invoke call(nullptr, std::move(request),
                    fw::Responder("ping", [answer](fw::InvokeResponse response) { answer->set_value(response); }));
    EXPECT_TRUE(dispatch(kThrowingTable, call));
    auto response = answer->get_future().get();
    EXPECT_EQ(response.kind, fw::InvokeResponse::Kind::Json);
    EXPECT_EQ(response.value, "pong");
}

}  // namespace
}  // namespace zolmi::commands
