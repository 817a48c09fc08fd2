#pragma once

// The fixture of a test that drives the program through its bridge, in a
// profile of its own, against the fake service, and signs in as a person
// would. A test adds the fakes of the endpoints it needs after these
// members, so they are made with the service and go before it.

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::test {

class ProgramTest : public testing::Test {
protected:
    nlohmann::json call(AppChild& app, nlohmann::json message) { return bridge_.call(app, std::move(message)); }
    void sign_in(AppChild& app) { ASSERT_TRUE(sign_in_through_bridge(app, bridge_, auth_, service_)); }
    // The program past its first-use flow, with its cache in the profile
    // too, its log in "<name>.log".
    std::unique_ptr<AppChild> launch_onboarded(const std::string& name) {
        finish_onboarding_in_profile(home_ / "data");
        bridge_.clear();
        return launch_in_profile_with(home_, {"--service-origin=" + service_.origin()},
                                      {{"XDG_CACHE_HOME", (home_ / "cache").string()}}, home_ / (name + ".log"));
    }

    TempDir home_;
    FakeService service_;
    FakeAuth auth_{service_};
    BridgeTranscript bridge_;
};

}  // namespace zolmi::test
