/*
 * Checks file access that is held beneath one root folder: reads with a size cap, atomic writes,
 * copies, listing and removal, all by relative path. Each test gets a fresh root beside an outside
 * folder, and links from one to the other serve to show that no operation reaches across. Refusals
 * are told apart by error kind, and the outside files are read back afterwards to prove they were
 * not touched.
 */
#include "core/confined_dir.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::core {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;

// Members are initialised in the order they are declared, and dir's initialiser builds its files
// from root and outside, which in turn need tmp. Keep this order; it also makes tmp the last to be
// destroyed.
struct Confined : ::testing::Test {
    TempDir tmp;
    stdfs::path root = tmp / "root";
    stdfs::path outside = tmp / "outside";
    ConfinedDir dir = [this] {
        stdfs::create_directories(root / "sub");
        stdfs::create_directories(outside);
        test::write_text(outside / "secret.json", "{\"access_token\":\"other\"}");
        test::write_text(root / "settings.json", "{\"a\":1}");
        test::write_text(root / "sub" / "inner.txt", "inner");
        return CHECKED_VALUE(ConfinedDir::open(root));
    }();
};

TEST_F(Confined, ReadsFilesBeneathTheRootWithinTheCap) {
    EXPECT_EQ(CHECKED_VALUE(dir.read_file("settings.json", 1024)), "{\"a\":1}");
    EXPECT_EQ(CHECKED_VALUE(dir.read_file("sub/./inner.txt", 5)), "inner");
    // "inner" has 5 bytes: a cap of 5 is still enough above, while 4 refuses the file instead of
    // returning a shortened text.
    auto large = dir.read_file("sub/inner.txt", 4);
    ASSERT_FALSE(large);
    EXPECT_TRUE(has_io_kind(large.error(), IoErrorKind::FileTooLarge));
    EXPECT_EQ(large.error().to_string(), "file is larger than 4 bytes");
    EXPECT_TRUE(is_not_found(dir.read_file("missing.json", 10).error()));
}

TEST_F(Confined, RefusesEscapesLinksAndSpecialFiles) {
    stdfs::create_symlink(outside / "secret.json", root / "session.json");
    stdfs::create_symlink(outside, root / "linked-folder");
    stdfs::create_symlink("/dev/zero", root / "zero.png");
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here, so
    // a plain open would hang the test.
    ASSERT_EQ(::mkfifo((root / "fifo.json").c_str(), 0600), 0);

    struct Case {
        const char* path;
        IoErrorKind kind;
    };
    for (const Case& c : {Case{"session.json", IoErrorKind::FilesystemLoop},
                          Case{"linked-folder/secret.json", IoErrorKind::FilesystemLoop},
                          Case{"zero.png", IoErrorKind::FilesystemLoop},
                          Case{"fifo.json", IoErrorKind::InvalidInput},  // returns at once, never waits on a writer
                          Case{"sub", IoErrorKind::InvalidInput},
                          Case{"../outside/secret.json", IoErrorKind::InvalidFilename},
                          Case{"/etc/passwd", IoErrorKind::InvalidFilename},
                          Case{"", IoErrorKind::InvalidFilename}}) {
        // The cap of 1 MiB is far above the size of the real files, so a refusal here comes from
        // the path or the file type and not from the length.
        auto read = dir.read_file(c.path, 1 << 20);
        ASSERT_FALSE(read) << c.path;
        EXPECT_TRUE(has_io_kind(read.error(), c.kind)) << c.path << ": " << read.error().chain();
    }
    EXPECT_EQ(dir.read_file("session.json", 100).error().to_string(),
              "\"session.json\" is a symbolic link, which is not followed");
    EXPECT_EQ(dir.read_file("fifo.json", 100).error().to_string(), "\"fifo.json\" is not a regular file");

    // Writes never go through a link: a link on the way is refused, a link at
    // the name is replaced by the new document.
    EXPECT_FALSE(dir.write_file_atomic("linked-folder/secret.json", "x"));
    ASSERT_TRUE(dir.write_file_atomic("session.json", "mine"));
    EXPECT_FALSE(stdfs::is_symlink(root / "session.json"));
    EXPECT_EQ(CHECKED_VALUE(dir.read_file("session.json", 100)), "mine");
    EXPECT_EQ(test::read_text(outside / "secret.json"), "{\"access_token\":\"other\"}");
    EXPECT_FALSE(dir.create_dirs("linked-folder/deeper"));
    EXPECT_FALSE(stdfs::exists(outside / "deeper"));
}

TEST_F(Confined, WritesAtomicallyAndPrivately) {
    ASSERT_TRUE(dir.create_dirs("a/b/c"));
    ASSERT_TRUE(dir.write_private_file_atomic("a/b/c/session.json", "secret"));
    struct stat info {};
    // The mask keeps the set-id and sticky bits as well as the permissions, so the file must be
    // exactly 0600 with nothing extra set.
    ASSERT_EQ(::stat((root / "a/b/c/session.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    {
        auto writer = dir.create_writer("a/big.bin");
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write("one,"));
        ASSERT_TRUE(writer->write("two"));
        // The final name does not exist until commit, so a reader never sees the half-written
        // "one,".
        EXPECT_FALSE(dir.exists("a/big.bin"));
        ASSERT_TRUE(writer->commit());
    }
    EXPECT_EQ(CHECKED_VALUE(dir.read_file("a/big.bin", 100)), "one,two");
    // An exact listing also shows that no temporary file was left beside the finished one.
    EXPECT_EQ(test::entry_names(root / "a"), (std::vector<std::string>{"b", "big.bin"}));

    auto source = dir.open_read("a/big.bin");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->size, 7u);
    ASSERT_TRUE(dir.copy_in(source->fd.get(), "copy.bin", 100));
    EXPECT_EQ(CHECKED_VALUE(dir.read_file("copy.bin", 100)), "one,two");
    // A new descriptor starts at the beginning of the file, whatever the first copy did to the
    // position of the old one.
    auto again = dir.open_read("a/big.bin");
    ASSERT_HAS_VALUE(again);
    // The source has 7 bytes and the cap is 3. The copy fails as a whole, and the next line checks
    // that no cut-off file stays behind.
    EXPECT_FALSE(dir.copy_in(again->fd.get(), "copy2.bin", 3));
    EXPECT_FALSE(dir.exists("copy2.bin"));
    ASSERT_TRUE(dir.rename("copy.bin", "a/moved.bin"));
    EXPECT_EQ(CHECKED_VALUE(dir.read_file("a/moved.bin", 100)), "one,two");
}

TEST_F(Confined, ListsAndRemovesWithoutFollowingLinks) {
    test::write_text(outside / "keep.mp4", "video");
    stdfs::create_directories(root / "rec1");
    test::write_text(root / "rec1" / "a.mp4", "a");
    stdfs::create_symlink(outside, root / "rec1" / "link-to-outside");
    stdfs::create_symlink(outside, root / "rec2");

    auto entries = CHECKED_VALUE(dir.list_dir());
    // The system lists a folder in no fixed order. Sorted, the four names are rec1, rec2,
    // settings.json and sub, which puts the link at index 1.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].name, "rec2");
    EXPECT_EQ(entries[1].metadata->kind, FileKind::Symlink);
    EXPECT_EQ(entries[1].path, root / "rec2");
    EXPECT_FALSE(dir.list_dir("rec2"));  // a linked folder is not listed through
    EXPECT_EQ(CHECKED_VALUE(dir.list_dir("rec1")).size(), 2u);

    ASSERT_TRUE(dir.remove_all("rec1"));
    // rec2 is a link, so only the link goes and the folder it points to keeps its files. A name
    // that is not there counts as removed.
    ASSERT_TRUE(dir.remove_all("rec2"));
    ASSERT_TRUE(dir.remove_all("never-there"));
    // The root itself and anything above it are refused, so a wrong relative path cannot empty the
    // whole folder.
    EXPECT_FALSE(dir.remove_all("."));
    EXPECT_FALSE(dir.remove_all("../outside"));
    EXPECT_EQ(test::read_text(outside / "keep.mp4"), "video");
    EXPECT_EQ(test::entry_names(root), (std::vector<std::string>{"settings.json", "sub"}));

    EXPECT_FALSE(dir.remove_file("sub"));  // a folder is not a file
    ASSERT_TRUE(dir.remove_file("settings.json"));
    EXPECT_TRUE(is_not_found(dir.remove_file("settings.json").error()));
    ASSERT_TRUE(dir.subdir("sub"));
    EXPECT_EQ(CHECKED_VALUE(dir.subdir("sub")->read_file("inner.txt", 10)), "inner");
}

TEST_F(Confined, AcceptsStoredPathsOnlyInsideTheRoot) {
    EXPECT_EQ(dir.relative_inside(root / "sub" / "inner.txt"), stdfs::path("sub/inner.txt"));
    EXPECT_EQ(dir.relative_inside(root / "sub" / ".." / "settings.json"), stdfs::path("settings.json"));
    EXPECT_EQ(dir.relative_inside("sub/inner.txt"), stdfs::path("sub/inner.txt"));
    // If the temporary folder is itself reached through a link, the canonical spelling differs
    // from root, and a stored path in that form must still be accepted.
    EXPECT_EQ(dir.relative_inside(stdfs::canonical(root) / "settings.json"), stdfs::path("settings.json"));
    // "root-sibling" begins with the same letters as the root, so comparing paths as plain text
    // would let it in; the comparison has to go by whole components. The root itself names no file
    // inside it and is refused too.
    for (const stdfs::path& bad :
         {outside / "secret.json", root / ".." / "outside" / "secret.json", stdfs::path("../outside/secret.json"),
          stdfs::path("/etc/passwd"), stdfs::path(""), root, tmp / "root-sibling" / "x"}) {
        EXPECT_FALSE(dir.relative_inside(bad)) << bad;
    }
}

}  // namespace
}  // namespace zolmi::core
