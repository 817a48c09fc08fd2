// The updater plug-in's front-end command through the executable's bridge.

#include <string>

#include <gtest/gtest.h>

#include "app_context/deployment.hpp"
#include "support/app_child.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using test::AppChild;

TEST(UpdaterApp, CheckFromTheMainWindowIsAnsweredAndOtherWindowsAreRefused) {
    test::TempDir home;
    // Whatever endpoint the build configured, no request leaves this machine:
    // every web request goes to a proxy that does not exist.
    const std::string nowhere = "http://127.0.0.1:9";
    AppChild app({"--bridge=stdio"}, test::profile_environment(home, {{"https_proxy", nowhere},
                                                                      {"HTTPS_PROXY", nowhere},
                                                                      {"http_proxy", nowhere},
                                                                      {"NO_PROXY", ""},
                                                                      {"no_proxy", ""}}));
    // Each answer is awaited before the next call: the check answers from
    // another thread, so answers may otherwise come in another order.
    app.send_text(R"({"id":1,"window":"main","cmd":"plugin:updater|check","args":{}})");
    auto line = app.answer_text(1);
    ASSERT_TRUE(line);
    auto check = nlohmann::json::parse(*line);
    ASSERT_EQ(check.size(), 2u) << *line;
    ASSERT_TRUE(check["err"].is_string()) << *line;
    const std::string text = check["err"];
    if (app_context::updater_public_key_setting().empty()) {
        // A build without the signing key cannot verify any update: the
        // check says so before asking the network.
        EXPECT_EQ(text,
                  "the updater's public key is not a minisign public key: minisign public key: expected a comment "
                  "line and a key line");
    } else {
        EXPECT_TRUE(text.starts_with("error sending request for url (")) << text;
    }

    app.send_text(R"({"id":2,"window":"recording-hint","cmd":"plugin:updater|check","args":{}})");
    EXPECT_EQ(app.answer_text(2), R"({"id":2,"err":"Command plugin:updater|check not allowed by ACL"})");
    app.send_text(R"({"id":3,"window":"main","cmd":"plugin:updater|download_and_install","args":{}})");
    EXPECT_EQ(app.answer_text(3), R"({"id":3,"err":"Command plugin:updater|download_and_install not found"})");
    app.close_stdin();
    EXPECT_EQ(app.wait_exit().code, 0);
}

}  // namespace
}  // namespace zolmi
