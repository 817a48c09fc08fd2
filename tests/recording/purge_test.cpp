// The purge of unfinished recordings on real files, dated with utimensat.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <optional>
#include <string_view>

#include "recording/purge.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::recording {
namespace {

using namespace std::chrono_literals;

const std::string kA = "11111111-1111-4111-8111-111111111111";
const std::string kB = "22222222-2222-4222-8222-222222222222";
const std::string kC = "33333333-3333-4333-8333-333333333333";
const std::string kD = "44444444-4444-4444-8444-444444444444";
const std::string kE = "55555555-5555-4555-8555-555555555555";
const std::string kF = "66666666-6666-4666-8666-666666666666";

class Purge : public ::testing::Test {
protected:
    // Writes a file of `bytes` bytes last written at `when`: an MP4 of one
    // media box (from 9 bytes on), or `content` as given.
    void file(const std::string& name, core::SystemTime when, std::size_t bytes = 10, std::string content = {}) {
        const auto path = dir / name;
        if (content.empty() && bytes >= 9) content = box("mdat", std::string(bytes - 8, 'x'));
        if (content.empty()) content = std::string(bytes, 'x');
        std::ofstream(path, std::ios::binary) << content;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        timespec times[2];
        for (auto& t : times) {
            t.tv_sec = static_cast<time_t>(ns / 1000000000);
            t.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    static std::string box(std::string_view type, const std::string& payload, std::optional<std::uint32_t> size = {}) {
        const std::uint32_t n = size.value_or(static_cast<std::uint32_t>(payload.size() + 8));
        std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
        return out + std::string(type) + payload;
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(dir / name); }

    // `recorder`: whether the recorder can tell which recordings it is
    // making (those in `in_use`).
    core::Result<std::vector<RecoverableRecordingDto>> purge(bool recorder = true) {
        RecordingInUse asked;
        if (recorder) asked = [this](std::string_view id) { return in_use.contains(std::string(id)); };
        return purge_expired_recordings(
            dir.path(), now,
            [this](const std::filesystem::path& mp4) -> core::Status {
                deleted.push_back(mp4.filename().string());
                std::filesystem::remove(mp4);
                const std::string stem = mp4.stem().string();
                for (const auto& entry : std::filesystem::directory_iterator(mp4.parent_path())) {
                    if (entry.path().filename().string().starts_with(stem + ".")) std::filesystem::remove(entry.path());
                }
                return {};
            },
            asked);
    }

    zolmi::test::TempDir dir;
    const core::SystemTime now = core::SystemTime(std::chrono::seconds(1'800'000'000));
    std::vector<std::string> deleted;
    std::set<std::string> in_use;
};

TEST_F(Purge, SevenDaysOldGoesYoungerIsListedNewestFirst) {
    file(kA + ".mp4", now - 604800s);                  // exactly 7 days: purged
    file(kA + ".cursor.json", now - 604800s);
    file(kB + ".mp4", now - 604799s, 1234);            // a second younger: listed
    file(kC + ".mp4", now - 10s, 99);                  // newest
    auto rows = purge();
    ASSERT_TRUE(rows) << rows.error().chain();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].recording_id, kC);
    EXPECT_EQ((*rows)[1].recording_id, kB);
    const std::uint64_t b_ms = static_cast<std::uint64_t>(1'800'000'000 - 604799) * 1000;
    EXPECT_EQ((*rows)[1], (RecoverableRecordingDto{kB, 1234, b_ms, b_ms + 604800000}));
    EXPECT_FALSE(exists(kA + ".mp4"));
    EXPECT_FALSE(exists(kA + ".cursor.json"));
}

TEST_F(Purge, StudioRecordingsOthersAndFolderOddities) {
    file(kA + ".mp4", now - 30 * 86400s);  // studio: kept whatever its age
    file(kA + ".studio.json", now - 30 * 86400s);
    file("notes.txt", now - 30 * 86400s);
    file("not-a-uuid.mp4", now - 30 * 86400s);
    std::filesystem::create_directory(dir / kB);
    file(kC + ".cursor.json", now - 8 * 86400s);  // orphaned side file: purged
    file(kD + ".cursor.json", now - 8 * 86400s);  // its recording is still there: kept
    file(kD + ".mp4", now + 3600s);                // dated in the future: age 0
    auto rows = purge();
    ASSERT_TRUE(rows) << rows.error().chain();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].recording_id, kD);
    EXPECT_TRUE(exists(kA + ".mp4"));
    EXPECT_TRUE(exists("notes.txt"));
    EXPECT_TRUE(exists("not-a-uuid.mp4"));
    EXPECT_TRUE(exists(kB));
    EXPECT_FALSE(exists(kC + ".cursor.json"));
    EXPECT_TRUE(exists(kD + ".cursor.json"));
    EXPECT_EQ(deleted, std::vector<std::string>{kC + ".mp4"});
}

// A recording killed in its first second is only its header (1252 bytes
// here): nothing in it can be recovered, so it is not offered, and it goes
// with its side files at once, unless the recorder is making it still.
TEST_F(Purge, AnMp4WithoutMediaGoesUnlessTheRecorderIsMakingIt) {
    const std::string header = box("ftyp", std::string(24, 'f')) + box("moov", std::string(1252 - 32 - 8, 'm'));
    ASSERT_EQ(header.size(), 1252u);
    auto lay_out = [&] {
        file(kA + ".mp4", now - 10s, 0, header);
        file(kA + ".cursor.json", now - 10s);
        // Cut inside its first media box: what reached the file is recoverable.
        file(kB + ".mp4", now - 10s, 0,
             header + box("moof", std::string(100, 'o')) + box("mdat", std::string(300, 'd'), 5000));
        file(kC + ".mp4", now - 10s, 0, header + box("moof", std::string(100, 'o')) + box("mdat", ""));  // empty media box
        file(kD + ".mp4", now - 10s, 0, header + box("moov", "", 4));  // no box after the header
        file(kE + ".mp4", now - 10s, 0);                               // empty
        file(kF + ".mp4", now, 0, header);                             // the recording being started
    };
    lay_out();
    in_use = {kF};
    auto rows = purge();
    ASSERT_TRUE(rows) << rows.error().chain();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].recording_id, kB);
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<std::string>{kA + ".mp4", kC + ".mp4", kD + ".mp4", kE + ".mp4"}));
    EXPECT_FALSE(exists(kA + ".cursor.json"));
    EXPECT_TRUE(exists(kF + ".mp4"));
    EXPECT_TRUE(exists(kB + ".mp4"));

    // Where nothing tells what the recorder makes, they all stay (until 7 days old).
    deleted.clear();
    lay_out();
    rows = purge(/*recorder=*/false);
    ASSERT_TRUE(rows) << rows.error().chain();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_TRUE(deleted.empty());
    EXPECT_TRUE(exists(kA + ".mp4"));
}

TEST(PurgeFolder, AMissingFolderIsEmpty) {
    auto rows = purge_expired_recordings("/nonexistent/zolmi/recordings", core::SystemTime{},
                                         [](const std::filesystem::path&) -> core::Status { return {}; });
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
}

}  // namespace
}  // namespace zolmi::recording
