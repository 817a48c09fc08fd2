#pragma once

// Signs the program in through its bridge as a person would: the panel asks
// for the sign-in, the browser's callback comes back as a deep link, and the
// call returns once the whole sign-in is over. "auth-state-changed" comes
// before the sign-in shows the panel, so the helper waits for the install
// ping the sign-in sends last, with the new session's token; a test that
// hides the panel next is then never undone by a late show.

#include <gtest/gtest.h>

#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"

namespace zolmi::test {

testing::AssertionResult sign_in_through_bridge(AppChild& app, BridgeTranscript& bridge, FakeAuth& auth,
                                                const FakeService& service);

}  // namespace zolmi::test
