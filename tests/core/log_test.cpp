/*
 * Checks that level text parses with info as the fallback, that a hook set through set_hook gets
 * the records the level lets through, and that one_line turns any text into a single printable
 * line. The level and the hook are set through free functions and outlast the call, so a test that
 * installs a hook has to take it out again.
 */
#include "core/log.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zolmi::core::log {
namespace {

TEST(Log, LevelFromEnvironmentText) {
    struct Case {
        const char* text;
        Level level;
    };
    for (auto [text, level] : {Case{"trace", Level::trace}, Case{"debug", Level::debug}, Case{"warn", Level::warn},
                               Case{"error", Level::error}, Case{"", Level::info}, Case{"loud", Level::info}}) {
        EXPECT_EQ(parse_level(text), level) << text;
    }
}

TEST(Log, HookSeesRecordsThatPassTheFilter) {
    std::vector<Record> seen;
    set_level(Level::info);
    set_hook([&](const Record& record) { seen.push_back(record); });
    debug("zolmi_desktop_lib::test", "hidden");
    warn("zolmi_desktop_lib::test", "dropped frame", {{"frame", 30}, {"muted", true}});
    // The hook holds a reference to the local seen, so it goes before the first ASSERT, which
    // could return early and destroy the vector.
    set_hook(nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "zolmi_desktop_lib::test");
    EXPECT_EQ(seen[0].message, "dropped frame");
    ASSERT_EQ(seen[0].fields.size(), 2u);
    EXPECT_EQ(seen[0].fields[0].value, "30");
    EXPECT_EQ(seen[0].fields[1].value, "true");
}

TEST(Log, EveryCallIsOneLineWhateverTheTextHolds) {
    struct Case {
        std::string text;
        std::string line;
    };
    // Backslashes and valid UTF-8 pass unchanged, control bytes become visible escapes, and the
    // lone byte 0xff becomes U+FFFD.
    const std::vector<Case> cases = {
        {"plain C:\\Users\\x", "plain C:\\Users\\x"},
        {"two\nlines\r\n", "two\\nlines\\r\\n"},
        {"tab\there\x1b[31m", "tab\\there\\x1b[31m"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(one_line(c.text), c.line) << c.text;
}

}  // namespace
}  // namespace zolmi::core::log
