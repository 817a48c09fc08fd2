// The whole sign-in through the program and its front-end bridge, against
// the loopback fake service.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/url.hpp"
#include "support/app_child.hpp"
#include "support/checked.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::service {
namespace {

using zolmi::test::AppChild;

using ::zolmi::test::read_text;

// Waits (20 s at most) until the file holds `text`.
bool wait_for_text(const std::filesystem::path& path, std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_text(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Runs the real program as a child process and talks to it in JSON messages, while the fake
// service answers its requests in the test's own process.
class SignInThroughTheProgram : public testing::Test {
protected:
    std::unique_ptr<AppChild> launch(const std::string& log_name) {
        // Every launch uses the same home_, so a second one finds the session the first one saved.
        // Separate log names keep their output apart.
        return zolmi::test::launch_in_profile_with(home_, {"--service-origin=" + service_.origin()}, {}, home_ / log_name);
    }
    static nlohmann::json wait_event(AppChild& app, std::string_view name) { return app.wait_event(name); }
    // The answer is matched to the message by its id, so ids must not repeat within one launch; a
    // new launch may start again at 1.
    nlohmann::json call(AppChild& app, const nlohmann::json& message) {
        app.send(message);
        return app.answer(message["id"].get<int>());
    }
    std::filesystem::path data_file(const std::string& name) const {
        return home_ / "data" / "com.zolmi.desktopapp" / name;
    }

    zolmi::test::TempDir home_;
    zolmi::test::FakeService service_;
    zolmi::test::FakeAuth fake_auth_{service_};
};

TEST_F(SignInThroughTheProgram, SignsInKeepsTheSessionAcrossARestartAndSignsOut) {
    const nlohmann::json signed_out = {{"signed_in", false}, {"user", nullptr}};
    const nlohmann::json user = {{"id", "user-1"}, {"email", "ann@example.com"}, {"name", "Ann"}, {"avatar_url", nullptr}};
    const nlohmann::json signed_in = {{"signed_in", true}, {"user", user}};
    std::string link;
    {
        auto app = launch("first.log");
        EXPECT_EQ(call(*app, {{"id", 1}, {"cmd", "get_auth_state"}})["ok"], signed_out);
        EXPECT_EQ(call(*app, {{"id", 2}, {"cmd", "begin_sign_in"}})["ok"], nullptr);
        auto opened = call(*app, {{"id", 3}, {"sim", "opened_urls"}})["ok"];
        ASSERT_EQ(opened.size(), 1u);
        std::string page = opened[0];
        ASSERT_TRUE(page.starts_with(service_.origin() + "/desktop-login?code_challenge=")) << page;
        // The state in the page's query must also be in the pending file, which is what lets the
        // program recognise the callback as belonging to this sign-in.
        auto state = core::form_decode_map(*CHECKED_VALUE(core::parse_url(page)).query)["state"];
        EXPECT_NE(read_text(data_file("pending-auth.json")).find(state), std::string::npos);

        // The browser signs in; the service sends it back to the program.
        link = fake_auth_.callback_for(page);
        call(*app, {{"id", 4}, {"sim", "deep_link"}, {"args", {{"args", {link}}}}});
        // The exchange goes over the network after the link is delivered, so the event, not the
        // answer to the call, marks the end of the sign-in.
        auto changed = wait_event(*app, "auth-state-changed");
        EXPECT_EQ(changed["payload"], signed_in);
        EXPECT_EQ(call(*app, {{"id", 5}, {"cmd", "get_auth_state"}})["ok"], signed_in);

        auto session = CHECKED_VALUE(fake_auth_.last_session());
        EXPECT_EQ(read_text(data_file("session.json")),
                  R"({"token":")" + session["token"].get<std::string>() +
                      R"(","expires_at":"2999-01-01T00:00:00Z","user":{"id":"user-1","email":"ann@example.com","name":"Ann","avatar_url":null}})");
        struct stat info {};
        ASSERT_EQ(::stat(data_file("session.json").c_str(), &info), 0);
        // The mask drops the file-type bits and leaves the permissions: read and write for the
        // owner, nothing for others, because the file holds the token.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(read_text(data_file("pending-auth.json")), "{}");

        // The same link again: one exchange in all.
        call(*app, {{"id", 6}, {"sim", "deep_link"}, {"args", {{"args", {link}}}}});
        // Only once this line is logged has the second delivery been dealt with; counting the
        // exchanges earlier could miss a second request.
        ASSERT_TRUE(wait_for_text(home_ / "first.log",
                                  "ignoring repeated delivery of an already-redeemed sign-in callback"));
        EXPECT_EQ(service_.requests("POST", zolmi::test::kExchangeRoute).size(), 1u);

        // The sign-in's forced install ping carries the new token.
        auto with_token = [&] {
            for (const auto& ping : service_.requests("POST", zolmi::test::kInstallRoute)) {
                if (ping.header("Authorization") == "Bearer " + session["token"].get<std::string>()) return true;
            }
            return false;
        };
        // Waits for one more ping each time round until one has the token. If the ping sent at
        // launch, without a token, is the first, it satisfies a count of 1 and the loop goes on to
        // wait for a second. A wait that times out ends the loop, and the check below then fails.
        for (std::size_t count = 1; !with_token() && service_.wait_for_requests("POST", zolmi::test::kInstallRoute, count);) {
            ++count;
        }
        EXPECT_TRUE(with_token());
        // Closing its input makes the program exit, and waiting for that ensures the log is
        // complete before it is searched for the code.
        app->close_stdin();
        EXPECT_EQ(app->wait_exit().code, 0);
    }
    // Nothing the program logged holds the one-time code.
    auto code = core::form_decode_map(*CHECKED_VALUE(core::parse_url(link)).query)["code"];
    EXPECT_EQ(read_text(home_ / "first.log").find(code), std::string::npos);

    auto app = launch("second.log");
    // The program is signed in before any new sign-in has begun, so the state can only come from
    // the saved session file.
    EXPECT_EQ(call(*app, {{"id", 1}, {"cmd", "get_auth_state"}})["ok"], signed_in);
    EXPECT_TRUE(wait_for_text(home_ / "second.log", "restored desktop auth session user_id=user-1"));
    EXPECT_EQ(call(*app, {{"id", 2}, {"cmd", "sign_out"}})["ok"], nullptr);
    EXPECT_EQ(wait_event(*app, "auth-state-changed")["payload"], signed_out);
    EXPECT_FALSE(std::filesystem::exists(data_file("session.json")));
    EXPECT_EQ(call(*app, {{"id", 3}, {"cmd", "get_auth_state"}})["ok"], signed_out);
}

TEST_F(SignInThroughTheProgram, RefusedExchangeIsLoggedAndLeavesTheUserSignedOut) {
    // Queued before the launch so that the first exchange request receives this refusal instead of
    // the fake's normal answer.
    service_.enqueue("POST", zolmi::test::kExchangeRoute, zolmi::test::FakeAnswer::text(400, "bad code"));
    auto app = launch("refused.log");
    call(*app, {{"id", 1}, {"cmd", "begin_sign_in"}});
    std::string page = call(*app, {{"id", 2}, {"sim", "opened_urls"}})["ok"][0];
    call(*app, {{"id", 3}, {"sim", "deep_link"}, {"args", {{"args", {fake_auth_.callback_for(page)}}}}});
    // The exchange fails some time after the link is delivered. Waiting for the logged error makes
    // the checks below look at the state after the failure, not before the attempt.
    EXPECT_TRUE(wait_for_text(home_ / "refused.log",
                              "ERROR zolmi_desktop_lib: deep link handler failed: exchange failed (400 Bad Request): bad code"));
    EXPECT_EQ(call(*app, {{"id", 4}, {"cmd", "get_auth_state"}})["ok"]["signed_in"], false);
    EXPECT_FALSE(std::filesystem::exists(data_file("session.json")));
}

}  // namespace
}  // namespace zolmi::service
