#pragma once

// An application on its own event loop with the store plug-in and the
// program's command handler, driven through the framework's command bridge
// the way a web view calls it. Each test gets a fresh profile folder.

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/app_fixture.hpp"
#include "platform/framework/plugins/store.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::commands::test {

namespace fw = platform::framework;

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    // Replaces a running application (its profile folder stays).
    void start(fw::InvokeHandler handler = invoke_handler, fw::Context context = fw::test::test_context()) {
        loop_.reset();
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        fw::Builder builder;
        builder.plugin(std::make_shared<fw::StorePlugin>()).invoke_handler(std::move(handler));
        auto app = builder.build(std::move(context));
        ASSERT_TRUE(app);
        loop_.emplace(std::move(*app));
    }

    fw::AppHandle& app() { return loop_->handle(); }

    // One call from the window "main"; waits (generously) for its answer.
    fw::InvokeResponse call(std::string cmd, nlohmann::json body = nlohmann::json::object()) {
        return call_with(std::move(cmd), std::move(body));
    }
    fw::InvokeResponse call_with(std::string cmd, std::variant<nlohmann::json, fw::RawBody> body) {
        fw::InvokeRequest request;
        request.cmd = std::move(cmd);
        request.body = std::move(body);
        request.window_label = "main";
        auto answer = std::make_shared<std::promise<fw::InvokeResponse>>();
        auto future = answer->get_future();
        app().invoke(std::move(request), [answer](fw::InvokeResponse response) { answer->set_value(response); });
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return future.get();
    }

    // The rejection text of a call that must be rejected.
    std::string rejection(std::string cmd, nlohmann::json body) {
        auto response = call(std::move(cmd), std::move(body));
        EXPECT_EQ(response.kind, fw::InvokeResponse::Kind::Rejected) << response.value.dump();
        return response.value.is_string() ? response.value.get<std::string>() : response.value.dump();
    }

    zolmi::test::TempDir dir_;
    std::optional<fw::test::LoopThread> loop_;
};

}  // namespace zolmi::commands::test
