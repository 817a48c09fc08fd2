/*
 * Builds a complete in-process application around a loopback fake service, with its files under a
 * temporary folder and a manual clock. SetUp points the data folder at that place and calls
 * start(), which creates the application and registers the session host, the configuration and the
 * restored auth state with it. A test may call start() again to replace all of these, for instance
 * with another token; the fake service, the folder and the clock carry over. Calls to the host and
 * crash-user changes are recorded under locks for tests to read.
 */
#pragma once

// An application with what the service client needs registered (settings
// store, shell plug-in, Config pointing at a loopback fake service, an
// AuthState with its files in a temporary folder, a SessionHost double) for
// in-process tests of sign-in, telemetry and the install ping.

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_context/config.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/plugins/shell.hpp"
#include "platform/framework/plugins/store.hpp"
#include "service/auth_state.hpp"
#include "service/session_host.hpp"
#include "support/checked.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::service::test {

namespace fw = platform::framework;

// Notes each call as one line of text, in order. The interface's methods are const, so the list
// and its mutex are mutable, and the lock allows calls from several threads.
class RecordingSessionHost final : public SessionHost {
public:
    bool show_onboarding_if_open() const override {
        std::lock_guard lock(mutex_);
        calls_.push_back("show_onboarding_if_open");
        // Reports that no onboarding window was open, so a caller sees the case where it has to
        // show something else.
        return false;
    }
    void show_main() const override {
        std::lock_guard lock(mutex_);
        calls_.push_back("show_main");
    }
    core::Status open_local_viewer_window(std::string_view id, bool auto_opened) const override {
        std::lock_guard lock(mutex_);
        calls_.push_back("open_local_viewer_window " + std::string(id) + (auto_opened ? " auto" : " manual"));
        return {};
    }
    // Returns a copy made under the lock, so a test can inspect it while further calls are being
    // recorded.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
};

class ServiceFixture : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        start(service_.origin());
    }
    void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

    // A new application with a Config for `origin` and a fresh AuthState (no
    // session held).
    void start(const std::string& origin, std::optional<std::filesystem::path> session_path = std::nullopt,
               std::optional<std::string> development_token = std::nullopt) {
        fw::Builder builder;
        builder.plugin(std::make_shared<fw::ShellPlugin>()).plugin(std::make_shared<fw::StorePlugin>());
        fw::Context context;
        context.identifier = "com.zolmi.desktopapp";
        app_ = std::make_unique<fw::App>(CHECKED_VALUE(builder.build(std::move(context))));
        host_ = std::make_shared<RecordingSessionHost>();
        // The cast passes the double on as the SessionHost interface, while host_ keeps the
        // concrete type whose calls() the tests read.
        app().manage(std::static_pointer_cast<SessionHost>(host_));
        app().manage(std::make_shared<app_context::Config>(origin, development_token));
        auth_ = zolmi::test::checked(restore_auth_state(origin, dir_ / "pending-auth.json", session_path.value_or(session_path_),
                                   [this](std::optional<std::string> id) {
                                       // Locked because the callback may run on a thread other
                                       // than the test's.
                                       std::lock_guard lock(crash_mutex_);
                                       crash_users_.push_back(std::move(id));
                                   },
                                   clock_),
                    "the restored auth state");
        app().manage(auth_);
    }

    fw::AppHandle app() const { return app_->handle(); }
    std::vector<nlohmann::json> auth_events() const {
        std::vector<nlohmann::json> out;
        for (const auto& event : app().emitted_events()) {
            if (event.name == kAuthStateChangedEvent) out.push_back(event.payload);
        }
        return out;
    }

    // Members are built in this order and destroyed in reverse: session_path_ needs dir_,
    // fake_auth_ needs service_, and the application goes away before the service, the clock and
    // the folder it uses.
    zolmi::test::TempDir dir_;
    std::filesystem::path session_path_ = dir_ / "session.json";
    zolmi::test::FakeService service_;
    zolmi::test::FakeAuth fake_auth_{service_};
    zolmi::test::ManualClock clock_;
    std::unique_ptr<fw::App> app_;
    std::shared_ptr<RecordingSessionHost> host_ = std::make_shared<RecordingSessionHost>();
    std::shared_ptr<AuthState> auth_;
    std::mutex crash_mutex_;
    std::vector<std::optional<std::string>> crash_users_;
};

}  // namespace zolmi::service::test
