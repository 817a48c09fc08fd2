// The fake service as a program of its own: it serves the endpoint sets of
// the test fakes, takes scripted delays and failures on its standard input
// and tells what it received.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/http.hpp"
#include "support/app_child.hpp"
#include "support/checked.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_local.hpp"
#include "support/fake_upload.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;

class FakeServiceProgram : public testing::Test {
protected:
    FakeServiceProgram()
        : program_({}, {}, home_ / "service.log", test::fake_service_program()),
          client_(CHECKED_VALUE(core::http::Client::build({.connect_timeout = 10s}))) {
        origin_ = program_.next_text(60s).value_or("");
    }

    // One command line and its answer line.
    std::string command(const std::string& line) {
        program_.send_text(line);
        return program_.next_text(60s).value_or("<no answer>");
    }

    int post(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) {
        auto answer = client_.send(core::http::Request::post(origin_ + path).json(body), core::CancelToken());
        return answer ? answer->status() : -1;
    }

    test::TempDir home_;
    test::AppChild program_;
    core::http::Client client_;
    std::string origin_;
};

TEST_F(FakeServiceProgram, ServesEveryEndpointSetWithScriptedDelaysAndFailures) {
    ASSERT_TRUE(origin_.starts_with("http://127.0.0.1:")) << origin_;

    // Sign-in, upload and local processing are all served.
    EXPECT_EQ(post(test::kExchangeRoute, {{"code", "unknown"}, {"code_verifier", "v"}}), 400);
    EXPECT_EQ(post(std::string(test::kInitiatePath), {{"videoId", "v1"}}), 200);
    EXPECT_EQ(post(test::kJobRoute, {{"storageKey", "audio-1"}}), 200);

    EXPECT_EQ(command("fail /api/videos/raw-upload/initiate 503"), "ok");
    EXPECT_EQ(command("delay /api/videos/:id 50"), "ok");
    EXPECT_EQ(post(std::string(test::kInitiatePath)), 503);
    EXPECT_EQ(command("clear"), "ok");
    EXPECT_EQ(post(std::string(test::kInitiatePath)), 200);

    for (const std::string bad : {"fail /api/x 42", "delay /api/x soon", "delay nowhere 5", "shout", "clear now"}) {
        EXPECT_TRUE(command(bad).starts_with("error: ")) << bad;
    }

    auto received = nlohmann::json::parse(command("requests"));
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[0]["path"], test::kExchangeRoute);
    EXPECT_EQ(received[1]["method"], "POST");
    EXPECT_EQ(received[1]["path"], test::kInitiatePath);
    EXPECT_EQ(nlohmann::json::parse(received[1]["body"].get<std::string>())["videoId"], "v1");

    // Standard input closing ends the service.
    program_.close_stdin();
    EXPECT_EQ(program_.wait_exit().code, 0);
}

}  // namespace
}  // namespace zolmi
