/*
 * Covers the settings and facts the program works out about itself: service addresses, the kind of
 * installer, the analytics client and the desktop session id. Config and installer_kind_in_folder
 * are tested on fresh input each time. The other three are found once and then kept for the life
 * of the process, so their tests depend on what has already run in it and compare a later answer
 * with the first.
 */
#include "app_context/config.hpp"

#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_context/deployment.hpp"
#include "platform/framework/paths.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::app_context {
namespace {

TEST(ConfigTest, ServiceAddressesHaveOneSlashBetweenOriginAndPath) {
    for (std::string origin : {"https://zolmi.test", "https://zolmi.test/", "https://zolmi.test//"}) {
        Config config(origin);
        EXPECT_EQ(config.origin(), origin);
        EXPECT_EQ(config.service_url("/api/analytics/posthog-event"), "https://zolmi.test/api/analytics/posthog-event");
        EXPECT_EQ(config.service_url("/api/releases/latest"), "https://zolmi.test/api/releases/latest");
    }
}

TEST(ConfigTest, DefaultIsTheBuildsOriginAndTheProgramsScheme) {
    Config config;
    EXPECT_EQ(config.origin(), service_origin_setting());
    EXPECT_FALSE(config.origin().ends_with("/"));
    EXPECT_TRUE(config.origin().starts_with("https://"));
    EXPECT_EQ(config.scheme(), "zolmi");
}

TEST(InstallerKindTest, FromTheFilesBesideTheExecutable) {
    struct Case {
        std::string name;
        bool uninstaller_file;
        bool uninstaller_folder;
        // No value means no README at all, whereas an empty string creates a file with no bytes;
        // both end as "msi".
        std::optional<std::string> readme;
        std::string kind;
    };
    // An uninstaller that is a regular file decides first, then a README that opens with the
    // portable phrase, and everything else is "msi". A byte-order mark and leading blanks are
    // skipped, and what follows the phrase does not matter, even if it is not valid UTF-8. Case
    // and completeness do matter: the "cut short" row has 25 of the 26 characters.
    for (const Case& c : std::vector<Case>{
             {"nothing", false, false, std::nullopt, "msi"},
             {"uninstaller", true, false, std::nullopt, "nsis"},
             {"uninstaller wins over readme", true, false, "Zolmi Portable for Windows", "nsis"},
             {"uninstaller that is a folder", false, true, std::nullopt, "msi"},
             {"portable readme", false, false, "Zolmi Portable for Windows", "portable"},
             {"portable readme with more", false, false, "Zolmi Portable for Windows\r\nVersion 1.1.82\r\n", "portable"},
             {"byte-order mark and blanks", false, false, "\xEF\xBB\xBF \n\tZolmi Portable for Windows  ", "portable"},
             {"invalid UTF-8 later", false, false, "Zolmi Portable for Windows \xFF\xFE", "portable"},
             {"other readme", false, false, "Zolmi for Windows", "msi"},
             {"lower case", false, false, "zolmi portable for windows", "msi"},
             {"cut short", false, false, "Zolmi Portable for Window", "msi"},
             {"empty readme", false, false, "", "msi"},
         }) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so files from one row cannot affect the next.
        zolmi::test::TempDir dir;
        if (c.uninstaller_file) std::ofstream(dir / "uninstall.exe") << "MZ";
        if (c.uninstaller_folder) std::filesystem::create_directory(dir / "uninstall.exe");
        // Binary mode writes the bytes as listed, including the byte-order mark and the line ends.
        if (c.readme) std::ofstream(dir / "README.txt", std::ios::binary) << *c.readme;
        EXPECT_EQ(installer_kind_in_folder(dir.path()), c.kind);
    }
}

// The README is read beneath the folder with a cap: a link (to a portable
// README elsewhere), a FIFO (which would block the read for ever) or a huge
// file is not the portable build's README.
TEST(InstallerKindTest, AReadmeThatIsALinkAFifoOrHugeIsNotRead) {
    zolmi::test::TempDir outside;
    // A genuine portable README, so following the link would give "portable" and fail the test.
    std::ofstream(outside / "README.txt", std::ios::binary) << "Zolmi Portable for Windows";
    const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> cases = {
        {"link", [&](const std::filesystem::path& readme) { std::filesystem::create_symlink(outside / "README.txt", readme); }},
        {"fifo", [](const std::filesystem::path& readme) { ASSERT_EQ(::mkfifo(readme.c_str(), 0600), 0); }},
        {"huge", [](const std::filesystem::path& readme) {
             // The text starts with the right phrase, so size is the only ground for turning it
             // down: 1 << 20 adds 1,048,576 blanks.
             std::ofstream(readme, std::ios::binary) << "Zolmi Portable for Windows\n" << std::string(1 << 20, ' ');
         }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        zolmi::test::TempDir dir;
        make(dir / "README.txt");
        EXPECT_EQ(installer_kind_in_folder(dir.path()), "msi");
    }
}

TEST(InstallerKindTest, FoundOncePerProcess) {
    // Kept as a copy, and taken before the uninstaller exists, so the later comparison is with the
    // earlier answer itself.
    const std::optional<std::string> first = detect_installer_kind();
    ASSERT_TRUE(first);  // the test program's folder is known
    // If the answer were already "nsis", the new file could not show any difference.
    ASSERT_NE(*first, "nsis");
    // An uninstaller that appears beside the program later changes what the
    // folder says, but not the kind this process already found.
    auto folder = platform::framework::PathResolver(std::string(app_context::kIdentifier)).executable_dir();
    ASSERT_TRUE(folder);
    const auto uninstaller = *folder / "uninstall.exe";
    // The test creates and later deletes this file, so it must not touch one that was there
    // before.
    ASSERT_FALSE(std::filesystem::exists(uninstaller));
    std::ofstream(uninstaller) << "MZ";
    EXPECT_EQ(installer_kind_in_folder(*folder), "nsis");
    EXPECT_EQ(detect_installer_kind(), first);
    // Leaves the folder as it was; a leftover file would trip the checks above on the next run.
    std::filesystem::remove(uninstaller);
}

TEST(AnalyticsClientTest, BuiltOnceAndSharedByConcurrentFirstUsers) {
    // Each thread writes only its own slot and the slots are read after the joins, so no lock is
    // needed.
    const core::http::Client* seen[8] = {};
    std::vector<std::thread> threads;
    // The capture refers to the array element itself, which outlives the loop step that started
    // the thread.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = analytics_http_client(); });
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    // Equal addresses mean that all eight threads got one client, even when they raced to build
    // it.
    for (auto* client : seen) EXPECT_EQ(client, seen[0]);
    EXPECT_EQ(seen[0]->options().user_agent, "Zolmi-Desktop/1.1.82 (windows)");
    EXPECT_EQ(seen[0]->options().timeout, std::chrono::milliseconds(8000));
}

TEST(ProcessSessionIdTest, AskedOfTheDesktopOnce) {
    auto scenario = platform::desktop::Scenario::builtin();
    // The first desktop is made while the id is 3, and the second after it has been cleared, so
    // one answers and the other fails.
    scenario.system.session_id = 3;
    platform::desktop::Desktop first(scenario);
    scenario.system.session_id = std::nullopt;
    platform::desktop::Desktop failing(scenario);

    auto id = query_process_session_id(first);
    EXPECT_TRUE(id.ok);
    EXPECT_EQ(id.id, 3u);
    EXPECT_FALSE(query_process_session_id(failing).ok);

    // This should be the first use of process_session_id in the process, because whatever desktop
    // is passed first settles the answer.
    const auto& kept = process_session_id(first);
    EXPECT_TRUE(kept.ok);
    EXPECT_EQ(kept.id, 3u);
    // The same address shows that the kept result is returned; the failing desktop was just seen
    // to give ok = false when asked directly.
    EXPECT_EQ(&process_session_id(failing), &kept);
    EXPECT_TRUE(process_session_id(failing).ok);
}

}  // namespace
}  // namespace zolmi::app_context
