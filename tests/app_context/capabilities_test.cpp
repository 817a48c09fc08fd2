/*
 * Checks which window may call which plug-in command, at two levels. CapabilityTableTest reads the
 * table directly and puts single questions to capability_allows, without a running app.
 * BridgeAdmissionTest builds the app and sends real calls through its handle, to see that the same
 * decisions reach the caller as answers. A decision depends on the command, the window label,
 * which may match a pattern, and whether the page is local.
 */
#include "app_context/capabilities.hpp"

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/app_fixture.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::app_context {
namespace {

namespace framework = platform::framework;

// A guard against silent changes to the table: adding or removing a command alters both the total
// and its group's count, so both must be updated here. The eighteen group counts add up to 138.
TEST(CapabilityTableTest, Shape) {
    auto table = capability_table();
    EXPECT_EQ(table.size(), 138u);
    std::map<std::string, int> per_group;
    for (const auto& [name, grants] : table) {
        // Must stop the test, since the substr below skips these seven characters without looking
        // at them.
        ASSERT_TRUE(name.starts_with("plugin:")) << name;
        // One grant per command is a rule of the table, and it also makes the grants[0] reads here
        // and below valid.
        ASSERT_EQ(grants.size(), 1u) << name;
        EXPECT_TRUE(grants[0].local) << name;
        // Takes the text between the prefix and the bar. For "plugin:event|emit" the bar is at
        // index 12, so 12 - 7 = 5 characters from index 7 give "event".
        ++per_group[name.substr(7, name.find('|') - 7)];
    }
    EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 7},
                                                     {"event", 4},
                                                     {"image", 5},
                                                     {"menu", 22},
                                                     {"path", 8},
                                                     {"resources", 1},
                                                     {"tray", 11},
                                                     {"webview", 5},
                                                     {"window", 33},
                                                     {"clipboard", 2},
                                                     {"deep-link", 1},
                                                     {"dialog", 2},
                                                     {"global-shortcut", 1},
                                                     {"notification", 16},
                                                     {"process", 1},
                                                     {"shell", 1},
                                                     {"store", 14},
                                                     {"updater", 4}}));
    EXPECT_EQ(application_windows().size(), 16u);
    // Stops before the two index reads below if the list is shorter. Those last two entries are
    // labels that get events but, as the next test shows, not window, store or app commands.
    ASSERT_EQ(event_windows().size(), 18u);
    EXPECT_EQ(event_windows()[16], "recording-hint");
    EXPECT_EQ(event_windows()[17], "window-select-*");
    EXPECT_EQ(table.at("plugin:event|listen")[0].windows, event_windows());
    // The whole list is compared, so no other window may be added to this grant unnoticed.
    EXPECT_EQ(table.at("plugin:global-shortcut|is_registered")[0].windows, std::vector<std::string>{"stop-controls"});
}

// Runs the matching rule over pairs of command and label, mixing exact labels, patterns and
// commands with no entry.
TEST(CapabilityTableTest, AdmissionsAndRefusals) {
    auto table = capability_table();
    struct Case {
        std::string command;
        std::string label;
        bool allowed;
    };
    // A refusal has one of two causes. Either the label is not granted, as with is_registered from
    // "main", or the command has no entry: the shell group holds one command and open is admitted,
    // so execute cannot be in the table. Patterns show at their edges: "window-select-*" also
    // takes "window-select-" with nothing after the hyphen, while "viewer-x" passes and plain
    // "viewer" does not.
    for (const Case& c : std::vector<Case>{
             {"plugin:global-shortcut|is_registered", "stop-controls", true},
             {"plugin:global-shortcut|is_registered", "main", false},
             {"plugin:global-shortcut|register", "stop-controls", false},
             {"plugin:event|emit", "recording-hint", true},
             {"plugin:event|emit_to", "window-select-3", true},
             {"plugin:event|listen", "window-select-", true},
             {"plugin:event|unlisten", "recording-hint", true},
             {"plugin:window|show", "recording-hint", false},
             {"plugin:store|get", "window-select-3", false},
             {"plugin:app|version", "window-select-3", false},
             {"plugin:window|show", "viewer-x", true},
             {"plugin:store|set", "viewer-x", true},
             {"plugin:event|emit", "viewer-x", true},
             {"plugin:window|show", "viewer", false},
             {"plugin:window|show", "notes-2", false},
             {"plugin:window|show", "whats-new", true},
             {"plugin:window|hide", "clipboard", true},
             {"plugin:window|set_focus", "editor", true},
             {"plugin:window|set_size", "cursor-trail", true},
             {"plugin:window|close", "onboarding", true},
             {"plugin:window|start_dragging", "webcam", true},
             {"plugin:window|set_position", "main", false},
             {"plugin:window|center", "main", false},
             {"plugin:window|set_always_on_top", "main", false},
             {"plugin:webview|create_webview_window", "main", true},
             {"plugin:webview|set_webview_size", "main", false},
             {"plugin:clipboard|read_text", "main", true},
             {"plugin:clipboard|read_image", "main", false},
             {"plugin:dialog|save", "main", true},
             {"plugin:dialog|open", "main", false},
             {"plugin:process|restart", "main", true},
             {"plugin:process|exit", "main", false},
             {"plugin:shell|open", "main", true},
             {"plugin:shell|execute", "main", false},
             {"plugin:deep-link|get_current", "main", true},
             {"plugin:deep-link|register", "main", false},
             {"plugin:updater|download_and_install", "main", true},
             {"plugin:notification|notify", "share", true},
             {"plugin:app|framework_version", "main", true},
             {"plugin:app|app_hide", "main", false},
         }) {
        // The last argument says that the page is local, so in this loop only command and label
        // decide.
        EXPECT_EQ(framework::capability_allows(table, c.command, c.label, true), c.allowed)
            << c.command << " from " << c.label;
    }
    // Pages of another origin reach nothing, whatever the window.
    EXPECT_FALSE(framework::capability_allows(table, "plugin:window|show", "main", false));
    // The loop above admits this same command and label for a local page, so the false at the end
    // is all that turns the answer round.
    EXPECT_FALSE(framework::capability_allows(table, "plugin:event|emit", "recording-hint", false));
}

// The same rule as the stand-in bridge applies it to calls from pages.
class BridgeAdmissionTest : public ::testing::Test {
protected:
    // As in the other fixture, the data folder variable comes before the build. The handler is
    // registered before it too, so the app starts with its one command in place.
    BridgeAdmissionTest() {
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        framework::Builder builder;
        // The return value tells the framework whether the command was taken. Returning false for
        // everything but "ping" leaves other names unclaimed, and a claimed call is answered
        // through resolve first.
        builder.invoke_handler([](framework::Invoke& call) {
            if (call.command() != "ping") return false;
            call.resolve("pong");
            return true;
        });
        auto app = builder.build(build_app_context({}).framework);
        loop_.emplace(CHECKED_VALUE(std::move(app)));
    }

    // Turns the callback style of invoke into a plain return value by waiting on a future. An
    // empty origin, the default, stands for the app's own pages; the cases below use another
    // site's address to get the opposite.
    framework::InvokeResponse call(std::string cmd, std::string label, std::string origin = {}) {
        // A promise cannot be copied, so capturing it directly would make the callback move-only.
        // The shared pointer keeps the callback copyable and the promise alive for as long as
        // either side holds it.
        auto answer = std::make_shared<std::promise<framework::InvokeResponse>>();
        auto answered = answer->get_future();
        framework::InvokeRequest request;
        request.cmd = std::move(cmd);
        request.window_label = std::move(label);
        request.origin = std::move(origin);
        loop_->handle().invoke(std::move(request),
                               [answer](framework::InvokeResponse r) { answer->set_value(std::move(r)); });
        EXPECT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return answered.get();
    }

    // Outlives loop_, because members are destroyed in reverse order of declaration.
    zolmi::test::TempDir dir_;
    std::optional<framework::test::LoopThread> loop_;
};

// Sends allowed and refused calls through the bridge and then shows that the application's own
// command is not subject to the table.
TEST_F(BridgeAdmissionTest, RefusedCallsGetTheAclTextAndOwnCommandsPassEverywhere) {
    struct Case {
        std::string command;
        std::string label;
        std::string origin;
        bool refused;
    };
    // The label alone is judged, so "viewer-x" passes although no such window is declared, and
    // "unknown" is refused because no grant matches it. The last two rows repeat calls whose label
    // would be admitted locally and change only the origin.
    for (const Case& c : std::vector<Case>{
             {"plugin:event|emit", "window-select-3", "", false},
             {"plugin:event|emit", "recording-hint", "", false},
             {"plugin:window|is_visible", "viewer-x", "", false},
             {"plugin:app|version", "main", "", false},
             {"plugin:window|is_visible", "window-select-3", "", true},
             {"plugin:app|version", "recording-hint", "", true},
             {"plugin:window|set_position", "main", "", true},
             {"plugin:global-shortcut|is_registered", "main", "", true},
             {"plugin:window|is_visible", "unknown", "", true},
             {"plugin:window|is_visible", "main", "https://elsewhere.example", true},
             {"plugin:app|version", "viewer-x", "https://elsewhere.example", true},
         }) {
        SCOPED_TRACE(c.command + " from " + c.label + " " + c.origin);
        auto answer = call(c.command, c.label, c.origin);
        // The caller sees this exact text, for instance "Command plugin:window|set_position not
        // allowed by ACL".
        std::string refusal = "Command " + c.command + " not allowed by ACL";
        if (c.refused) {
            EXPECT_EQ(answer.kind, framework::InvokeResponse::Kind::Rejected);
            EXPECT_EQ(answer.value, refusal);
        } else {
            // Only the refusal text is ruled out. An admitted command may still fail for its own
            // reasons, such as a missing window or argument, and that is no concern of this test.
            EXPECT_NE(answer.value, refusal);
        }
    }
    // One admitted call is followed to its result: the version from the context comes back through
    // the app plug-in.
    EXPECT_EQ(call("plugin:app|version", "main").value, "1.1.82");
    // Includes "unknown", which was refused a plug-in command above. "ping" has no plug-in prefix
    // and is answered by the handler from the constructor whatever the label.
    for (std::string label : {"main", "recording-hint", "window-select-3", "viewer-x", "unknown"}) {
        auto answer = call("ping", label);
        EXPECT_EQ(answer.kind, framework::InvokeResponse::Kind::Json) << label;
        EXPECT_EQ(answer.value, "pong") << label;
    }
}

}  // namespace
}  // namespace zolmi::app_context
