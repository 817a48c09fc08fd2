/*
 * Exercises the file layer in real temporary folders: atomic replacement of documents, capped
 * reading, metadata, listing and free space. An atomic write fills a temporary file beside the
 * target and then renames it into place, so a reader finds either the old document or the new one.
 * write_file_atomic does this in one call, while AtomicFileWriter takes the text in pieces and
 * needs a commit. The tests judge the outcome from outside, by reading the target, listing the
 * folder for leftovers and matching the kind of a returned error.
 */
#include "core/fs.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/checked.hpp"
#include "support/locked_folder.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::core {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;

// Reads through read_file itself, so the content checks of the write tests also depend on the
// reading side.
std::string get(const stdfs::path& path) { return CHECKED_VALUE(read_file(path)); }

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    const stdfs::path target = dir / "status.json";
    test::write_text(target, "old document");

    ASSERT_TRUE(write_file_atomic(target, "{\"stage\":\"ready\"}", "status.tmp"));
    EXPECT_EQ(get(target), "{\"stage\":\"ready\"}");
    EXPECT_EQ(test::entry_names(dir.path()), std::vector<std::string>{"status.json"});

    // The "<name>.tmp" form, beside a stale temporary file from an earlier
    // crash (not ours to remove: it could be another writer's).
    const stdfs::path history = dir / "clipboard-history.json";
    EXPECT_EQ(appended_tmp_name(history), "clipboard-history.json.tmp");
    test::write_text(dir / "clipboard-history.json.tmp", "half-written garbage that is longer than the new text");
    // The stale file is longer than the new text. If it were reused without being truncated, its
    // tail would show up behind "[]".
    ASSERT_TRUE(write_file_atomic(history, "[]"));
    EXPECT_EQ(get(history), "[]");
    EXPECT_EQ(test::entry_names(dir.path()),
              (std::vector<std::string>{"clipboard-history.json", "clipboard-history.json.tmp", "status.json"}));
}

// A file cannot be renamed over a folder, so the write gets as far as its last step and fails
// there. This shows that the temporary file is cleaned up even after it has been filled, and that
// the system error arrives without added context.
TEST(AtomicWrite, FailedRenameLeavesTargetAndNoTemporaryFile) {
    TempDir dir;
    const stdfs::path target = dir / "folder-in-the-way";
    stdfs::create_directory(target);
    test::write_text(target / "inside", "kept");

    auto result = write_file_atomic(target, "new", ".folder-in-the-way.zolmi-edit");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(has_io_kind(result.error(), IoErrorKind::IsADirectory)) << result.error().chain();
    EXPECT_EQ(result.error().to_string(), "Is a directory (os error 21)");
    EXPECT_TRUE(stdfs::is_directory(target));
    EXPECT_EQ(get(target / "inside"), "kept");
    EXPECT_EQ(test::entry_names(dir.path()), std::vector<std::string>{"folder-in-the-way"});
}

TEST(AtomicWrite, ForeignEntryAtTheTemporaryNameIsLeftAlone) {
    TempDir dir;
    const stdfs::path target = dir / "status.json";
    test::write_text(target, "old");
    // Something that is not ours sits at the temporary name: it must survive,
    // and it is no obstacle since every write picks a name of its own.
    stdfs::create_directory(dir / "status.tmp");

    ASSERT_TRUE(write_file_atomic(target, "new", "status.tmp"));
    EXPECT_EQ(get(target), "new");
    EXPECT_TRUE(stdfs::is_directory(dir / "status.tmp"));

    // A missing folder: NotFound, and nothing is created.
    auto missing = write_file_atomic(dir / "no-such-folder" / "x.json", "new");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(is_not_found(missing.error()));
    EXPECT_FALSE(stdfs::exists(dir / "no-such-folder"));
}

TEST(AtomicWrite, NeverWritesThroughALinkAtTheTemporaryNameAndKeepsPermissions) {
    TempDir dir;
    const stdfs::path target = dir / "settings.json";
    const stdfs::path victim = dir / "victim";
    test::write_text(victim, "precious");
    // A writer that opened this exact name would follow the link and overwrite the victim. The
    // rename must also put a plain file at the target, not the link.
    stdfs::create_symlink(victim, dir / "settings.json.tmp");
    ASSERT_TRUE(write_file_atomic(target, "new"));
    EXPECT_EQ(get(victim), "precious");
    EXPECT_EQ(get(target), "new");
    EXPECT_FALSE(stdfs::is_symlink(target));
    // This removes the link and not the victim, so that the stale file written next is a plain
    // file at this name.
    stdfs::remove(dir / "settings.json.tmp");

    // A private document stays private; a stale temporary file is no obstacle.
    ::chmod(target.c_str(), 0600);
    test::write_text(dir / "settings.json.tmp", "left by a crash");
    ::chmod((dir / "settings.json.tmp").c_str(), 0644);
    // The target has mode 0600 and the stale file 0644, so the mode checked below shows which of
    // the two the new document follows.
    ASSERT_TRUE(write_file_atomic(target, "newer"));
    EXPECT_EQ(get(target), "newer");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and keeps the permission bits with setuid,
    // setgid and sticky.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Creating the temporary file needs write permission on the folder, so the attempt fails before
// there is anything to rename. The superuser may pass such permission checks, in which case the
// test has nothing to show and is skipped.
TEST(AtomicWrite, ReadOnlyFolderFailsWithoutTouchingTheTarget) {
    TempDir dir;
    const stdfs::path folder = dir / "locked";
    stdfs::create_directory(folder);
    test::write_text(folder / "status.json", "old");
    test::LockedFolder locked(folder);
    if (!locked.locked()) GTEST_SKIP() << "this file system cannot lock a folder against the superuser";

    auto result = write_file_atomic(folder / "status.json", "new", "status.tmp");
    // The folder is opened again before the checks below read the document and list the entries.
    locked.unlock();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(has_io_kind(result.error(), IoErrorKind::PermissionDenied));
    EXPECT_EQ(get(folder / "status.json"), "old");
    EXPECT_EQ(test::entry_names(folder), std::vector<std::string>{"status.json"});
}

// The temporary name must be a plain, non-empty file name different from the target's own. A
// folder part is refused because the temporary file has to sit beside the target: a rename cannot
// cross file systems.
TEST(AtomicWrite, RefusesTemporaryNamesOutsideTheTargetFolder) {
    TempDir dir;
    for (const char* bad : {"", "sub/status.tmp", "status.json"}) {
        auto result = write_file_atomic(dir / "status.json", "x", bad);
        ASSERT_FALSE(result.has_value()) << bad;
        EXPECT_TRUE(has_io_kind(result.error(), IoErrorKind::InvalidInput));
    }
    EXPECT_TRUE(test::entry_names(dir.path()).empty());
}

TEST(AtomicFileWriter, PiecesAppearOnlyAtCommit) {
    TempDir dir;
    const stdfs::path target = dir / "big.json";
    test::write_text(target, "old");
    ::chmod(target.c_str(), 0640);
    {
        auto writer = AtomicFileWriter::create(target);
        ASSERT_TRUE(writer) << writer.error().chain();
        // The pieces run from "0," to "999,": 10 of two bytes, 90 of three and 900 of four, 3890
        // bytes in total. Their order matters, as the committed text is compared as a whole.
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(writer->write(std::to_string(i) + ","));
        EXPECT_EQ(get(target), "old");
        const auto names = test::entry_names(dir.path());
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0], "big.json");
        // The temporary name is only a prefix. The writer adds a dot and a part of its own, which
        // keeps it clear of files that already carry the plain ".tmp" name.
        EXPECT_TRUE(names[1].starts_with("big.json.tmp.")) << names[1];
        ASSERT_TRUE(writer->commit());
        // A commit ends the writer's life: later writes are refused and cannot reach the published
        // document. The writer's destruction at the end of the block must leave that document in
        // place as well.
        EXPECT_FALSE(writer->write("late"));
    }
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += std::to_string(i) + ",";
    EXPECT_EQ(get(target), expected);
    EXPECT_EQ(test::entry_names(dir.path()), std::vector<std::string>{"big.json"});
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    // Dropped before commit: the old document stays and the piece is gone.
    {
        auto writer = AtomicFileWriter::create(target, "big.partial");
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write("half"));
        // The move hands over the duty to remove the temporary file. The listing below shows that
        // moving does not delete it early; at the end of the block both the new owner and the
        // emptied writer are destroyed, and the file must be gone.
        auto moved = std::move(*writer);
        const auto names = test::entry_names(dir.path());
        ASSERT_EQ(names.size(), 2u);
        EXPECT_TRUE(names[1].starts_with("big.partial.")) << names[1];
    }
    EXPECT_EQ(get(target), expected);
    EXPECT_EQ(test::entry_names(dir.path()), std::vector<std::string>{"big.json"});

    EXPECT_TRUE(has_io_kind(AtomicFileWriter::create(target, "sub/x.tmp").error(), IoErrorKind::InvalidInput));
}

// After a failed commit the writer keeps its first error and returns it again from write, so a
// caller who checks late still learns the original cause. The temporary file is already gone while
// the writer still exists.
TEST(AtomicFileWriter, FailedCommitRemovesTheTemporaryFileAndSticks) {
    TempDir dir;
    const stdfs::path target = dir / "folder-in-the-way";
    stdfs::create_directory(target);
    test::write_text(target / "inside", "kept");
    auto writer = AtomicFileWriter::create(target);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write("new"));
    auto committed = writer->commit();
    ASSERT_FALSE(committed);
    EXPECT_TRUE(has_io_kind(committed.error(), IoErrorKind::IsADirectory));
    auto again = writer->write("more");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain(), committed.error().chain());
    EXPECT_EQ(get(target / "inside"), "kept");
    EXPECT_EQ(test::entry_names(dir.path()), std::vector<std::string>{"folder-in-the-way"});
}

TEST(AtomicFileWriter, FailedWriteRemovesTheTemporaryFile) {
    TempDir dir;
    const stdfs::path target = dir / "doc.json";
    test::write_text(target, "old");
    auto writer = AtomicFileWriter::create(target);
    ASSERT_TRUE(writer);
    // A file size limit stands in for a full disk.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the system call returns an error that the writer can report.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, because a process without
    // privileges could not raise it again. The text written below has 21 bytes, well over the 8
    // allowed.
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = writer->write("more than eight bytes");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The limit and the signal handler apply to the whole process, so both are restored before the
    // next assertion can leave the test and affect the tests that follow.
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(written);
    // A commit after a failed write must fail too, otherwise a truncated document would replace
    // the old one.
    EXPECT_FALSE(writer->commit());
    EXPECT_EQ(get(target), "old");
    EXPECT_EQ(test::entry_names(dir.path()), std::vector<std::string>{"doc.json"});
}

TEST(AtomicWrite, ConcurrentReaderSeesOnlyWholeDocuments) {
    TempDir dir;
    const stdfs::path target = dir / "doc.json";
    // The two documents differ in letter and in length, so a mixed, shortened or empty read equals
    // neither of them.
    const std::string a(256 * 1024, 'a');
    const std::string b(128 * 1024, 'b');
    ASSERT_TRUE(write_file_atomic(target, a));

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            auto text = read_file(target);
            // A failed read counts as torn as well: the target must exist at each moment, which
            // rules out deleting it before the new file is put in place.
            if (!text || (*text != a && *text != b)) ++torn;
        }
    });
    // Even rounds write b and odd rounds write a. As the file starts with a, each round really
    // changes the content.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(write_file_atomic(target, i % 2 ? a : b));
    done = true;
    // The join must come before the count is checked and before the variables that the thread uses
    // by reference go out of scope.
    reader.join();
    EXPECT_EQ(torn, 0);
}

TEST(AtomicWrite, ConcurrentWritersOfOneDocumentAllSucceed) {
    // Many sign-ins at once each write the pending document: no writer may
    // take or remove another's temporary file.
    TempDir dir;
    const stdfs::path target = dir / "pending-auth.json";
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 32; ++i) {
        // The index is captured by value, since the loop changes it while the threads run; the
        // target and the failure counter are shared by reference. In total 32 threads make 10
        // writes each, 320 on one target.
        writers.emplace_back([&, i] {
            for (int round = 0; round < 10; ++round) {
                const std::string text = std::string(4096, static_cast<char>('a' + i % 26));
                if (!write_private_file_atomic(target, text)) ++failures;
            }
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0);
    // Which thread writes last is not determined, so the letter is left open and only the common
    // length is checked.
    EXPECT_EQ(get(target).size(), 4096u);
    EXPECT_EQ(test::entry_names(dir.path()), std::vector<std::string>{"pending-auth.json"});
}

TEST(ReadFile, ReadsWholeFilesWithinTheCapAndReportsKinds) {
    TempDir dir;
    // The explicit length of 8 is needed because the text begins with a zero byte; without it the
    // string would end there and be empty.
    const std::string bytes("\0binary\xff", 8);
    test::write_text(dir / "data", bytes);
    EXPECT_EQ(CHECKED_VALUE(read_file(dir / "data")), bytes);
    EXPECT_EQ(CHECKED_VALUE(read_file(dir / "data", 8)), bytes);
    test::write_text(dir / "empty", "");
    EXPECT_EQ(CHECKED_VALUE(read_file(dir / "empty")), "");

    // The cap is inclusive: a limit of 8 accepted these 8 bytes above, and 7 refuses them instead
    // of returning a shortened text.
    auto too_big = read_file(dir / "data", 7);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_TRUE(has_io_kind(too_big.error(), IoErrorKind::FileTooLarge));
    EXPECT_EQ(too_big.error().to_string(), "file is larger than 7 bytes");

    auto missing = with_context(read_file(dir / "session.json"), "read session file");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(is_not_found(missing.error()));
    EXPECT_EQ(missing.error().chain(), "read session file: No such file or directory (os error 2)");

    auto folder = read_file(dir.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_TRUE(has_io_kind(folder.error(), IoErrorKind::IsADirectory));
}

// symlink_metadata describes the entry itself, metadata what a link leads to. A dangling link
// therefore exists for the first and is not found for the second. Something that is neither file,
// folder nor link, such as the device /dev/null, is reported as Other.
TEST(Metadata, ReportsKindsWithAndWithoutFollowingLinks) {
    TempDir dir;
    test::write_text(dir / "file", "12345");
    stdfs::create_directory(dir / "dir");
    stdfs::create_symlink(dir / "file", dir / "link");
    stdfs::create_symlink(dir / "gone", dir / "dangling");

    const Metadata file = CHECKED_VALUE(symlink_metadata(dir / "file"));
    EXPECT_EQ(file.kind, FileKind::File);
    EXPECT_EQ(file.size, 5u);
    const auto age = std::chrono::system_clock::now() - file.modified;
    // The absolute value allows for a file time slightly ahead of the system clock, and the wide
    // margin for a slow run.
    EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));

    EXPECT_EQ(symlink_metadata(dir / "dir")->kind, FileKind::Dir);
    EXPECT_EQ(symlink_metadata(dir / "link")->kind, FileKind::Symlink);
    EXPECT_EQ(metadata(dir / "link")->kind, FileKind::File);
    EXPECT_EQ(metadata(dir / "link")->size, 5u);
    EXPECT_EQ(symlink_metadata(dir / "dangling")->kind, FileKind::Symlink);
    EXPECT_TRUE(is_not_found(metadata(dir / "dangling").error()));
    EXPECT_TRUE(is_not_found(symlink_metadata(dir / "nothing").error()));
    EXPECT_EQ(symlink_metadata("/dev/null")->kind, FileKind::Other);

    // Modification times come through with sub-second precision.
    const auto stamp = std::chrono::sys_seconds(std::chrono::seconds(1'740'819'907)) + std::chrono::milliseconds(250);
    // The time has to be converted to the file clock, whose epoch may differ from that of the
    // system clock. A time cut to whole seconds would end in 907000 instead of 907250 below.
    stdfs::last_write_time(dir / "file", stdfs::file_time_type::clock::from_sys(stamp));
    EXPECT_EQ(unix_ms(symlink_metadata(dir / "file")->modified), 1'740'819'907'250u);
}

TEST(ListDir, ListsEntriesWithTheirOwnMetadata) {
    TempDir dir;
    test::write_text(dir / "a.json", "{}");
    test::write_text(dir / "b.wav", std::string(20, 'x'));
    stdfs::create_directory(dir / "audio");
    stdfs::create_symlink(dir / "b.wav", dir / "link");

    auto entries = CHECKED_VALUE(list_dir(dir.path()));
    // Directory order is not defined, so the entries are sorted before they are checked by index.
    // '.' sorts before 'u', which puts "a.json" ahead of "audio".
    std::sort(entries.begin(), entries.end(), [](const DirEntry& x, const DirEntry& y) { return x.name < y.name; });
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "a.json");
    EXPECT_EQ(entries[0].path, dir / "a.json");
    EXPECT_EQ(entries[0].metadata->kind, FileKind::File);
    EXPECT_EQ(entries[0].metadata->size, 2u);
    EXPECT_EQ(entries[1].name, "audio");
    EXPECT_EQ(entries[1].metadata->kind, FileKind::Dir);
    EXPECT_EQ(entries[2].metadata->size, 20u);
    EXPECT_EQ(entries[3].name, "link");
    // The entry describes the link and not the file of 20 bytes behind it, so a listing does not
    // follow links.
    EXPECT_EQ(entries[3].metadata->kind, FileKind::Symlink);

    EXPECT_TRUE(is_not_found(list_dir(dir / "missing").error()));
    EXPECT_TRUE(has_io_kind(list_dir(dir / "a.json").error(), IoErrorKind::NotADirectory));
}

// The amount of free space depends on the machine, so the test asks only for more than zero. A
// missing path is an error, not a volume with nothing free.
TEST(FreeSpace, ReadsTheVolumeOfAPath) {
    TempDir dir;
    auto free = free_space(dir.path());
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0u);
    EXPECT_TRUE(is_not_found(free_space(dir / "missing").error()));
}

}  // namespace
}  // namespace zolmi::core
