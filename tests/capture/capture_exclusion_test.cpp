// When the program's own windows may be left out of screen captures.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "capture/capture_exclusion.hpp"
#include "core/log.hpp"

namespace zolmi::capture {
namespace {

using platform::desktop::Desktop;
using platform::desktop::DesktopWindow;
using platform::desktop::RegistryRoot;
using platform::desktop::Scenario;

// Path below the local machine root under which the streamed computer test plants its maker and
// product values.
constexpr const char* kBios = "HARDWARE\\DESCRIPTION\\System\\BIOS";

// Holds the override variable in a chosen state for one scope. The environment belongs to the
// whole process, and the destructor unsets the variable instead of restoring an earlier value, so
// what the shell had set is gone after the first use.
class OverrideVariable {
public:
    // Null means "no override" and removes the variable, so that a value inherited from the shell
    // cannot decide a test that expects none.
    explicit OverrideVariable(const char* value) {
        if (value) {
            ::setenv(kCaptureExclusionVariable, value, 1);
        } else {
            ::unsetenv(kCaptureExclusionVariable);
        }
    }
    ~OverrideVariable() { ::unsetenv(kCaptureExclusionVariable); }
};

// Takes the built-in scenario and changes the Windows build alone, so the other exclusion checks
// see the same system in each row of the table.
Scenario with_build(std::string build) {
    Scenario s = Scenario::builtin();
    for (auto& entry : s.registry) {
        // Entries are matched by value name, without looking at the key path. The string is moved
        // into the entry, so this counts on one entry of that name.
        if (entry.name == "CurrentBuildNumber") entry.value = std::move(build);
    }
    return s;
}

// Creates the window that most tests ask about. It spans x 100 to 156 and y 100 to 496, which puts
// it on DISPLAY1 in the adapter test.
platform::desktop::WindowHandle overlay(Desktop& desktop) {
    DesktopWindow w;
    w.title = "Zolmi — Recording controls";
    w.rect = {100, 100, 56, 396};
    return desktop.create_window(w);
}

// One row of the policy table. A null env leaves the variable unset. An empty reason means the
// window may be left out of captures, while a text says why it stays visible.
struct ExclusionCase {
    const char* name;
    const char* env;
    std::string build;
    std::optional<std::string> reason;
};

TEST(CaptureExclusionPolicy, OverrideAndBuildTable) {
    // The rows fix the precedence: a recognised word beats the build number both ways, so "
    // Always " wins over build 18363 and "never" over 22631. Words are trimmed and compared
    // without regard to case. Any other word, such as "yes", falls through to the build check,
    // where 19040 is refused and 19041 passes.
    const std::vector<ExclusionCase> cases = {
        {"no override, current build", nullptr, "22631", std::nullopt},
        {"always with spaces forces exclusion on an old build", "  Always ", "18363", std::nullopt},
        {"on", "on", "18363", std::nullopt},
        {"1", "1", "18363", std::nullopt},
        {"never", "never", "22631", "ZOLMI_WINDOW_CAPTURE_EXCLUSION override"},
        {"OFF", "OFF", "22631", "ZOLMI_WINDOW_CAPTURE_EXCLUSION override"},
        {"0", "0", "22631", "ZOLMI_WINDOW_CAPTURE_EXCLUSION override"},
        {"another word is ignored", "sometimes", "22631", std::nullopt},
        {"another word, old build", "yes", "18363",
         "Windows build 18363 predates WDA_EXCLUDEFROMCAPTURE (19041)"},
        {"19041 is not old", nullptr, "19041", std::nullopt},
        {"19040 is old", nullptr, "19040", "Windows build 19040 predates WDA_EXCLUDEFROMCAPTURE (19041)"},
        {"plus sign and spaces", nullptr, " +19040 ", "Windows build 19040 predates WDA_EXCLUDEFROMCAPTURE (19041)"},
        {"unreadable build counts as unknown", nullptr, "19040a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the policy so that the variable is in place when the policy is built and
        // asked, and outlives it.
        OverrideVariable env(c.env);
        Desktop desktop(with_build(c.build));
        CaptureExclusionPolicy policy(desktop);
        EXPECT_EQ(policy.capture_exclusion_reason(overlay(desktop)), c.reason);
    }
}

// Each block changes one fact of the built-in scenario, except the first, which sets two to show
// which reason is named.
TEST(CaptureExclusionPolicy, SystemReasonsInOrder) {
    OverrideVariable env(nullptr);
    {
        Scenario s = Scenario::builtin();
        // Composition is off and the session is remote as well; the answer names composition, so
        // that check comes first.
        s.system.composition_enabled = false;
        s.system.remote_session = true;
        Desktop desktop(s);
        CaptureExclusionPolicy policy(desktop);
        EXPECT_EQ(policy.capture_exclusion_reason(overlay(desktop)), "desktop composition is off");
    }
    {
        Scenario s = Scenario::builtin();
        s.system.remote_session = true;
        Desktop desktop(s);
        CaptureExclusionPolicy policy(desktop);
        EXPECT_EQ(policy.capture_exclusion_reason(overlay(desktop)), "remote desktop session");
    }
    {
        // The console session differs from the process's own: a remote session too.
        Scenario s = Scenario::builtin();
        // The remote flag is left as the built-in scenario has it, so the answer has to come from
        // comparing session ids.
        s.system.session_id = 3;
        Desktop desktop(s);
        CaptureExclusionPolicy policy(desktop);
        EXPECT_TRUE(policy.is_remote_session());
    }
    {
        Scenario s = Scenario::builtin();
        s.system.session_id.reset();  // unknown session: not remote
        Desktop desktop(s);
        CaptureExclusionPolicy policy(desktop);
        EXPECT_FALSE(policy.is_remote_session());
    }
}

// Both BIOS values contain "shadow" in some letter case. The manufacturer is named although it is
// written second, so the order of the checks decides and not the order of the writes. The quoted
// value is trimmed but keeps its own capitals.
TEST(CaptureExclusionPolicy, StreamedComputerNamesTheFirstMatchingBiosValue) {
    OverrideVariable env(nullptr);
    Scenario s = Scenario::builtin();
    Desktop desktop(s);
    desktop.set_registry_value(RegistryRoot::local_machine, kBios, "SystemProductName", std::string("SHADOW PC"));
    desktop.set_registry_value(RegistryRoot::local_machine, kBios, "SystemManufacturer", std::string(" Blade ShAdOw "));
    CaptureExclusionPolicy policy(desktop);
    EXPECT_EQ(policy.capture_exclusion_reason(overlay(desktop)),
              "streamed computer (SystemManufacturer \"Blade ShAdOw\" matched \"shadow\")");
    // Found once per process: a later change of the value is not seen.
    desktop.set_registry_value(RegistryRoot::local_machine, kBios, "SystemManufacturer", std::string("Contoso"));
    // A fresh look would pass over "Contoso" and name SystemProductName, which still holds "SHADOW
    // PC". Getting the manufacturer again shows that the first result is kept.
    EXPECT_EQ(policy.detect_streamed_computer(), "SystemManufacturer \"Blade ShAdOw\" matched \"shadow\"");
}

TEST(CaptureExclusionPolicy, VirtualAdapterOfTheWindowsMonitor) {
    OverrideVariable env(nullptr);
    Scenario s = Scenario::builtin();
    platform::desktop::Monitor second;
    second.device_name = "\\\\.\\DISPLAY2";
    second.bounds = {1920, 0, 1920, 1080};
    s.monitors.push_back(second);
    // Only the adapter driving the window's monitor counts. The overlay at x 100 is on DISPLAY1,
    // whose adapter name has no keyword; the window at x 2000 is on DISPLAY2, which starts at
    // 1920.
    s.adapters = {{"\\\\.\\DISPLAY1", "Contoso Graphics", true},
                  {"\\\\.\\DISPLAY2", "Virtual Display driven by PARSEC", true},
                  {"\\\\.\\DISPLAY3", "spacedesk adapter", false}};
    Desktop desktop(s);
    CaptureExclusionPolicy policy(desktop);
    EXPECT_EQ(policy.capture_exclusion_reason(overlay(desktop)), std::nullopt);  // on DISPLAY1
    DesktopWindow far;
    far.rect = {2000, 100, 300, 300};
    auto on_second = desktop.create_window(far);
    // Both keywords appear; the earlier one in the keyword list wins.
    EXPECT_EQ(policy.capture_exclusion_reason(on_second),
              "virtual display adapter (\"Virtual Display driven by PARSEC\" matched \"parsec\")");
}

TEST(CaptureExclusionPolicy, LogsOnlyChangesOfTheDecision) {
    std::mutex records_mutex;  // any thread may log while the hook is set
    std::vector<core::log::Record> records;
    core::log::set_hook([&](const core::log::Record& r) {
        // Other parts of the program log through the same hook, and their records would upset the
        // count below.
        if (r.target != "zolmi_desktop_lib::capture_exclusion") return;
        std::lock_guard lock(records_mutex);
        records.push_back(r);
    });
    OverrideVariable env(nullptr);
    Desktop desktop;
    CaptureExclusionPolicy policy(desktop);
    auto window = overlay(desktop);
    (void)policy.capture_exclusion_reason(window);
    (void)policy.capture_exclusion_reason(window);
    // This is a copy, so a change reaches the desktop only through set_system.
    auto system = desktop.system();
    system.remote_session = true;
    desktop.set_system(system);
    (void)policy.capture_exclusion_reason(window);
    system.remote_session = false;
    desktop.set_system(system);
    (void)policy.capture_exclusion_reason(window);
    // Cleared before the first ASSERT, because a failing one returns from the test and would leave
    // a hook that refers to destroyed locals.
    core::log::set_hook(nullptr);
    // Four questions give three records: on, silence for the repeat, off when the session turns
    // remote, and on again.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "capture exclusion on: Zolmi's overlays are left out of recordings");
    EXPECT_EQ(records[1].message, "capture exclusion off: Zolmi's overlays stay visible and are recorded");
    // The reason travels as a field beside a fixed message. The size must hold before fields[0] is
    // read.
    ASSERT_EQ(records[1].fields.size(), 1u);
    EXPECT_EQ(records[1].fields[0].value, "remote desktop session");
    EXPECT_EQ(records[2].message, records[0].message);
}

}  // namespace
}  // namespace zolmi::capture
