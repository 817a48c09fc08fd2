#pragma once

// An application with what the updater needs (store, updater, notification
// and dialog plug-ins, Config and the updater both pointing at a loopback
// fake service, a test signing key) and the fake's release endpoints.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_context/config.hpp"
#include "core/json.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/plugins/dialog.hpp"
#include "platform/framework/plugins/notification.hpp"
#include "platform/framework/plugins/store.hpp"
#include "platform/framework/plugins/updater.hpp"
#include "service/session_host.hpp"
#include "service/telemetry.hpp"
#include "service/update_state.hpp"
#include "support/checked.hpp"
#include "support/eventually.hpp"
#include "support/fake_releases.hpp"
#include "support/fake_service.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::service::test {

namespace fw = platform::framework;

class CountingSessionHost final : public SessionHost {
public:
    bool show_onboarding_if_open() const override { return false; }
    void show_main() const override { ++shown_main; }
    core::Status open_local_viewer_window(std::string_view, bool) const override { return {}; }
    mutable std::atomic<int> shown_main{0};
};

class UpdatesFixture : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        service_.set_default("POST", "/api/analytics/posthog-event", zolmi::test::FakeAnswer::json(200, {}));
        start();
    }
    void TearDown() override {
        app_.reset();
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CACHE_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
    }

    // A new application (a new start of the program) on the same folders.
    void start(std::string version = "1.1.82") {
        app_.reset();
        fw::Builder builder;
        builder.plugin(std::make_shared<fw::StorePlugin>())
            .plugin(std::make_shared<fw::UpdaterPlugin>())
            .plugin(std::make_shared<fw::NotificationPlugin>())
            .plugin(std::make_shared<fw::DialogPlugin>());
        fw::Context context;
        context.identifier = "com.zolmi.desktopapp";
        context.package.version = std::move(version);
        context.updater = app_context::updater_settings(service_.origin(), signer_.wrapped_public_key());
        app_ = std::make_unique<fw::App>(CHECKED_VALUE(builder.build(std::move(context))));
        app().manage(std::make_shared<app_context::Config>(service_.origin()));
        app().manage(std::static_pointer_cast<SessionHost>(host_));
        policy_ = std::make_shared<UpdatePolicyState>();
        ready_ = std::make_shared<UpdateReadyState>();
        app().manage(policy_);
        app().manage(ready_);
    }

    fw::AppHandle app() const { return app_->handle(); }

    void offer(const std::string& version, const std::string& package) {
        std::vector<std::uint8_t> bytes(package.begin(), package.end());
        releases_.offer(version, package, signer_.wrapped_signature(bytes), "Fixes");
    }

    std::vector<fw::EmittedEvent> events(std::string_view name) const {
        std::vector<fw::EmittedEvent> out;
        for (auto& event : app().emitted_events()) {
            if (event.name == name) out.push_back(event);
        }
        return out;
    }

    // The telemetry events of that name the service received: once `expected`
    // of them have arrived (the sends run on several workers, so a later event
    // can overtake an earlier one), and then once a marker sent after them has
    // arrived, so that an extra one sent with them is seen too.
    std::vector<nlohmann::json> telemetry(std::string_view name, std::size_t expected) {
        auto received = [&](std::string_view event) {
            std::vector<nlohmann::json> out;
            for (const auto& request : service_.requests("POST", "/api/analytics/posthog-event")) {
                auto body = request.json();
                if (body.value("event", "") == event) out.push_back(body);
            }
            return out;
        };
        const std::string marker = "marker_" + std::to_string(++markers_);
        (void)zolmi::test::eventually([&] { return received(name).size() >= expected; });
        track_event(app(), TelemetryEvent(marker));
        (void)zolmi::test::eventually([&] { return !received(marker).empty(); });
        return received(name);
    }

    std::vector<std::filesystem::path> staged_files() const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (auto& entry : std::filesystem::directory_iterator(dir_ / "cache" / "com.zolmi.desktopapp" / "pending-updates", ec)) {
            out.push_back(entry.path());
        }
        return out;
    }

    zolmi::test::TempDir dir_;
    zolmi::test::FakeService service_;
    zolmi::test::FakeReleases releases_{service_};
    zolmi::test::MinisignSigner signer_;
    std::unique_ptr<fw::App> app_;
    std::shared_ptr<CountingSessionHost> host_ = std::make_shared<CountingSessionHost>();
    std::shared_ptr<UpdatePolicyState> policy_;
    std::shared_ptr<UpdateReadyState> ready_;
    int markers_ = 0;
};

}  // namespace zolmi::service::test
