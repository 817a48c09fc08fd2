/*
 * Drives one sign-in through the bridge and stops at the first step that fails, naming it in the
 * assertion result. The page the app opened goes to the fake auth, whose callback returns to the
 * app as a deep link. The session issued then supplies the token to look for in the service's
 * requests.
 */
#include "support/sign_in.hpp"

#include <string>

#include "support/eventually.hpp"

namespace zolmi::test {

testing::AssertionResult sign_in_through_bridge(AppChild& app, BridgeTranscript& bridge, FakeAuth& auth,
                                                const FakeService& service) {
    auto begun = bridge.call(app, {{"cmd", "begin_sign_in"}, {"window", "main"}, {"args", nlohmann::json::object()}});
    if (!begun.contains("ok")) return testing::AssertionFailure() << "begin_sign_in: " << begun.dump();
    auto opened = bridge.call(app, {{"sim", "opened_urls"}});
    if (!opened["ok"].is_array() || opened["ok"].empty()) {
        return testing::AssertionFailure() << "no sign-in page was opened: " << opened.dump();
    }
    // The newest page is the last entry, so URLs opened earlier do not matter.
    const std::string page = opened["ok"].back();
    bridge.call(app, {{"sim", "deep_link"}, {"args", {{"args", {auth.callback_for(page)}}}}});

    // Earlier changes (a sign-out) may still be unread: wait for this one.
    nlohmann::json changed;
    // A null event ends the loop before its payload is read, and the check below reports it.
    do {
        changed = bridge.wait_event(app, "auth-state-changed");
    } while (!changed.is_null() && changed["payload"]["signed_in"] != true);
    if (changed.is_null()) return testing::AssertionFailure() << "no \"auth-state-changed\" says signed in";

    const auto session = auth.last_session();
    if (!session) return testing::AssertionFailure() << "the service issued no session";
    const std::string bearer = "Bearer " + (*session)["token"].get<std::string>();
    // Matching the token keeps a ping from an earlier session from counting.
    const bool pinged = eventually([&] {
        for (const auto& request : service.requests("POST", kInstallRoute)) {
            if (request.header("Authorization") == bearer) return true;
        }
        return false;
    });
    if (!pinged) return testing::AssertionFailure() << "the sign-in never sent its install ping";
    return testing::AssertionSuccess();
}

}  // namespace zolmi::test
