/*
 * Checks the storage side of the clipboard history at three levels. Plain functions are called on
 * lists built in memory, to pin down retention, the JSON form, id choice and image sizes. The
 * image tests pass small generated pictures and hand-edited headers through the PNG and DIB
 * readers. The fixture tests then work on real files: entries are committed under the lock from
 * lock_entries(), and the test looks at what is on disk, or files are put in place first and
 * loaded. Lists run newest first throughout, and retention depends on that order.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "clipboard/clip_entry.hpp"
#include "clipboard/clip_files.hpp"
#include "clipboard/clip_images.hpp"
#include "clipboard/clipboard_history.hpp"
#include "clipboard_fixture.hpp"
#include "core/json.hpp"
#include "support/address_space.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::clipboard::test {
namespace {

// A fixed clock in milliseconds, handed to retention so that age limits can be tested to the exact
// millisecond. It also appears literally in the saved text that the first store test expects.
constexpr std::int64_t kNow = 10'000'000'000'000;


ClipEntry text_entry(std::uint64_t id, std::string text, std::int64_t copied = kNow, bool favorite = false) {
    return ClipEntry{id, std::move(text), std::nullopt, favorite, copied};
}

// Only the record is made, no image file, so a claimed size of 300 MB costs nothing. The digit is
// repeated 64 times to form a well-formed hash, and different digits stand for different pictures.
ClipEntry image_entry(std::uint64_t id, std::uint64_t bytes, char hash_digit = 'a') {
    return ClipEntry{id, "", ClipImage{std::string(64, hash_digit), 10, 10, bytes}, false, kNow};
}

// Keeps list order, so comparing the result checks both which entries survived and how they are
// sorted.
std::vector<std::uint64_t> ids(const std::vector<ClipEntry>& entries) {
    std::vector<std::uint64_t> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

TEST(ClipRetention, CountAgeTextAndImageBudgets) {
    // 10,001 texts keep the newest 10,000; favourites beyond stay.
    std::vector<ClipEntry> many;
    // Ids count down because the list is newest first: index 0 holds 10,001 and index 9,999 holds
    // 2. Dropping only the oldest text, id 1, leaves 10,000 texts plus the favourite, hence 10,001
    // entries in all.
    for (std::uint64_t i = 10'001; i >= 1; --i) many.push_back(text_entry(i, "t"));
    many.push_back(text_entry(20'000, "fav", kNow, true));
    apply_clip_retention(many, kNow);
    ASSERT_EQ(many.size(), 10'001u);
    EXPECT_EQ(many[9'999].id, 2u);
    EXPECT_EQ(many.back().id, 20'000u);

    // Exactly 90 days stays, one millisecond more goes; the future stays.
    std::vector<ClipEntry> aged = {text_entry(3, "future", kNow + 5'000), text_entry(2, "edge", kNow - kMaxClipAgeMs),
                                   text_entry(1, "old", kNow - kMaxClipAgeMs - 1)};
    // With 90 days as the limit, the entry at exactly kNow - kMaxClipAgeMs must pass, so the age
    // comparison has to be inclusive. The entry dated 5 seconds ahead has a negative age, which
    // must not be taken for a huge unsigned one.
    apply_clip_retention(aged, kNow);
    EXPECT_EQ(ids(aged), (std::vector<std::uint64_t>{3, 2}));

    // Images of 300 M and 250 M: the older goes, and so does a smaller third.
    std::vector<ClipEntry> images = {image_entry(3, 300'000'000, 'a'), image_entry(2, 250'000'000, 'b'),
                                     image_entry(1, 1'000, 'c')};
    // A retention that skipped the second image and went on filling the room left could keep the
    // 1,000-byte third. The expected list rules that out: nothing older than the first image that
    // does not fit is kept.
    apply_clip_retention(images, kNow);
    EXPECT_EQ(ids(images), (std::vector<std::uint64_t>{3}));

    // The newest text stays even over the text budget; the next one goes.
    std::vector<ClipEntry> texts = {text_entry(2, std::string(kMaxClipTextBytes + 1, 'x')), text_entry(1, "small")};
    // The first text is one byte over the whole budget, so a plain sum check would empty the list
    // and lose what was just copied.
    apply_clip_retention(texts, kNow);
    EXPECT_EQ(ids(texts), (std::vector<std::uint64_t>{2}));
}

TEST(ClipEntries, JsonFormKeepsKeyOrderAndLeavesOutDefaults) {
    std::vector<ClipEntry> entries = {text_entry(2, "hi", 5, true), image_entry(1, 42)};
    entries[1].copiedAt = 6;
    // An absent image and a false favourite are left out, but an empty text is still written. The
    // comparison is on exact text, so moving a key or adding a space fails here even though the
    // result would still parse.
    EXPECT_EQ(core::json::to_text(clip_entries_json(entries)),
              R"([{"id":2,"text":"hi","favorite":true,"copiedAt":5},)"
              R"({"id":1,"text":"","image":{"hash":")" + std::string(64, 'a') +
                  R"(","width":10,"height":10,"bytes":42},"copiedAt":6}])");
    // The second half of the contract: fields left out on writing must come back with their
    // default values.
    auto back = parse_clip_entries(core::json::to_text(clip_entries_json(entries)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, entries);
}

TEST(ClipEntries, ReadingIsStrict) {
    const std::string hash(64, 'b');
    // A case states only whether the whole text is accepted. There is no partial result: one bad
    // entry makes the parser return nothing for the list.
    struct Case {
        std::string text;
        bool ok;
    };
    // The number rows sit on type limits: 9223372036854775808 is 2^63, one past the largest signed
    // 64-bit value, while its negative is the smallest and passes; 4294967296 is 2^32, one past a
    // 32-bit width. Hashes must be 64 lower-case hex digits, which matters because they become
    // file names, and "../../x" would otherwise point outside the image folder. Unknown keys are
    // skipped but still checked for repeated keys and depth: 100 nested arrays pass, 200 do not.
    const Case cases[] = {
        {R"([{"id":1,"copiedAt":2}])", true},
        {R"([{"id":1,"copiedAt":-2,"other":[1]}])", true},
        {R"([{"id":1}])", false},
        {R"([{"copiedAt":1}])", false},
        {R"([{"id":-1,"copiedAt":1}])", false},
        {R"([{"id":1,"id":2,"copiedAt":1}])", false},
        {R"([{"id":1,"copiedAt":1,"image":{"hash":")" + hash + R"(","width":1,"height":1}}])", false},
        {R"([{"id":1,"copiedAt":1,"image":{"hash":"../../x","width":1,"height":1,"bytes":1}}])", false},
        {R"([{"id":1,"copiedAt":1,"image":{"hash":")" + std::string(64, 'B') + R"(","width":1,"height":1,"bytes":1}}])", false},
        {R"([{"id":1,"copiedAt":1,"image":{"hash":")" + hash + R"(","width":1,"height":1,"bytes":1}}])", true},
        {R"({"id":1})", false},
        {R"([{"id":1,"copiedAt":1)", false},
        {R"([])", true},
        {R"([1])", false},
        {R"([{"id":1,"copiedAt":1}] x)", false},
        {R"([{"id":1.0,"copiedAt":1}])", false},
        {R"([{"id":1,"copiedAt":9223372036854775808}])", false},
        {R"([{"id":1,"copiedAt":-9223372036854775808}])", true},
        {R"([{"id":1,"copiedAt":1,"text":5}])", false},
        {R"([{"id":1,"copiedAt":1,"favorite":"yes"}])", false},
        {R"([{"id":1,"copiedAt":1,"image":[]}])", false},
        {R"([{"id":1,"copiedAt":1,"image":null}])", false},
        {R"([{"id":1,"copiedAt":1,"image":{"hash":")" + hash + R"(","width":4294967296,"height":1,"bytes":1}}])", false},
        // A repeated key counts inside a value that is otherwise skipped.
        {R"([{"id":1,"copiedAt":1,"other":{"a":1,"a":2}}])", false},
        {R"([{"id":1,"copiedAt":1,"other":)" + std::string(200, '[') + std::string(200, ']') + "}]", false},
        {R"([{"id":1,"copiedAt":1,"other":)" + std::string(100, '[') + std::string(100, ']') + "}]", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_clip_entries(c.text).has_value(), c.ok) << c.text;
}

TEST(ClipEntries, TheFileTextIsTheRecordsCompactForm) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Extreme values on purpose. The largest unsigned 64-bit id has no exact double, so a reader
    // that went through floating point would return another number and fail the round trip.
    const std::vector<ClipEntry> entries = {
        text_entry(max, "quote \" backslash \\ line\n tab\t bell\x07 del\x7f", std::numeric_limits<std::int64_t>::min(), true),
        text_entry(2, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
        ClipEntry{3, "caption", ClipImage{std::string(64, 'c'), 4294967295u, 1, max}, true, -5},
        image_entry(4, 0),
    };
    const std::string text = clip_entries_text(entries);
    // Two ways of writing the same records must agree byte for byte: the direct text writer and
    // the one that goes through a document tree. A change to escaping or key order in one has to
    // be made in the other.
    EXPECT_EQ(text, core::json::to_text(clip_entries_json(entries)));
    EXPECT_EQ(CHECKED_VALUE(parse_clip_entries(text)), entries);
    EXPECT_EQ(clip_entries_text({}), "[]");
    // Bytes that are not UTF-8 are written as the document writer writes them.
    const std::vector<ClipEntry> broken = {text_entry(1, "a\xff\xc3" "b")};
    // The literal above is split before the b because a hex escape takes every hex digit that
    // follows, and \xc3b would be one oversized escape. 0xff never occurs in UTF-8, and 0xc3 lacks
    // its continuation byte.
    EXPECT_EQ(clip_entries_text(broken), core::json::to_text(clip_entries_json(broken)));
}

TEST(ClipEntries, ADenseFileWithinItsCapLoadsUnderATightAddressLimit) {
    // The shape that grows most as a document tree: thousands of empty
    // objects (three bytes of text, some eighty of tree each), here in a key
    // the history does not know. Read in a child whose address space leaves
    // room for the text, not for a tree of it.
    zolmi::test::TempDir dir;
    const auto file = dir.path() / kHistoryFileName;
    std::string text = R"([{"id":1,"copiedAt":1,"padding":[{})";
    // Adds 5,592,405 empty objects, about 16 MB of text. At some eighty bytes each a tree would
    // need over 400 MB, far beyond the 160 MB the child is given.
    for (std::size_t i = 0; i < (16u << 20) / 3; ++i) text += ",{}";
    text += R"(]},{"id":2,"text":"after","copiedAt":1}])";
    zolmi::test::write_text(file, text);
    text = {};
    // The limit cannot be undone easily, so it is set in the child process that EXPECT_EXIT starts
    // and ends with it. Exit code 3 marks a wrong result, and a child that dies for want of memory
    // does not exit with 0 either. Checking the text "after" proves that reading went on past the
    // padding.
    EXPECT_EXIT(
        {
            zolmi::test::limit_own_address_space_to_current_plus(160ULL << 20);
            auto loaded = load_clip_history(file);
            std::_Exit(!loaded.unreadable && loaded.entries.size() == 2 && loaded.entries[1].text == "after" ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ClipEntries, LargestIdDoesNotWrapToZero) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(next_clip_id({}), 1u);
    EXPECT_EQ(next_clip_id({text_entry(7, "a"), text_entry(3, "b")}), 8u);
    // One more than the largest id would wrap to 0 here. The expected answer is the first id not
    // in use: 1 and 2 are taken, so 3.
    EXPECT_EQ(next_clip_id({text_entry(max, "a"), text_entry(1, "b"), text_entry(2, "c")}), 3u);
}

TEST(ClipImages, ThumbnailSizesHashAndLimits) {
    struct Case {
        std::uint32_t w, h, tw, th;
    };
    // Small pictures are not enlarged. 4000x1000 is scaled by 480/4000 to 480x120, and 10000x1
    // would get a height of 0.048, which has to be raised to 1 so that the thumbnail is not empty.
    for (const Case c : {Case{100, 50, 100, 50}, Case{4000, 1000, 480, 120}, Case{10000, 1, 480, 1}}) {
        EXPECT_EQ(clip_thumbnail_size(c.w, c.h), (core::ImageSize{c.tw, c.th})) << c.w << "x" << c.h;
    }
    auto image = test_image(9, 7);
    auto from_png = decode_clip_png(png_of(image));
    auto from_dib = decode_clip_dib(core::encode_dib32(image));
    ASSERT_TRUE(from_png && from_dib);
    // The same pixels arrive in two encodings and must hash alike, so the hash has to depend on
    // the decoded picture and not on the block it came in.
    EXPECT_EQ(clip_image_hash(*from_png), clip_image_hash(*from_dib));
    EXPECT_TRUE(is_clip_hash(clip_image_hash(*from_png)));

    auto thumb = make_clip_thumbnail(test_image(1000, 250));
    ASSERT_TRUE(thumb);
    auto decoded = decode_clip_png(*thumb);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 480u);
    EXPECT_EQ(decoded->height, 120u);

    // A width past the generic decoder's 16384 is fine; the pixel count rules.
    EXPECT_TRUE(decode_clip_png(png_of(test_image(20000, 2))));
    Bytes header = png_of(test_image(1, 1));
    // Overwrites the width at offset 16 and the height at offset 20, both big-endian, after the
    // 8-byte signature and the length and type of the first chunk. Huge sizes can thus be claimed
    // by a file that holds one pixel.
    auto claim = [&](std::uint32_t w, std::uint32_t h) {
        Bytes b = header;
        for (int i = 0; i < 4; ++i) {
            b[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
            b[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
        }
        return b;
    };
    // 8000x5000 and 20000x2000 are both exactly 40,000,000 pixels and pass; one more row of 8000
    // is refused. The shape does not matter to this check, only the product.
    EXPECT_TRUE(png_block_size(claim(8000, 5000)));
    EXPECT_TRUE(png_block_size(claim(20000, 2000)));
    EXPECT_FALSE(png_block_size(claim(8000, 5001)));
    EXPECT_FALSE(png_block_size(claim(0, 5)));
    EXPECT_FALSE(decode_clip_png(claim(8000, 5001)));
}

TEST(ClipImages, DibHeadersAreReadIn64Bits) {
    auto dib = [](std::int32_t w, std::int32_t h) { return dib24_block(w, h, false); };
    EXPECT_FALSE(dib_block_size(dib(1, std::numeric_limits<std::int32_t>::min())));
    // 2^31 x 2 pixels: 0 when the absolute value and the product are taken in 32 bits.
    EXPECT_FALSE(dib_block_size(dib(std::numeric_limits<std::int32_t>::min(), 2)));
    // The smallest 32-bit integer has no positive counterpart in 32 bits, so the sign must be
    // dropped after widening. It is tried on both sides.
    EXPECT_FALSE(dib_block_size(dib(2, std::numeric_limits<std::int32_t>::min())));
    // 65536 x 65536 is 2^32, which is 0 in 32 bits and would look like a tiny picture.
    EXPECT_FALSE(dib_block_size(dib(65536, -65536)));
    // A negative height marks rows stored top-down; the reported size is its absolute value.
    EXPECT_EQ(dib_block_size(dib(3, -2)), (core::ImageSize{3, 2}));
    EXPECT_FALSE(dib_block_size(Bytes{40, 0, 0}));
    // Header plus 12-byte rows, plus the margin: not the whole of a padded block.
    EXPECT_EQ(dib_block_needed_bytes(dib(3, 2)), 40u + 24u + 4096u);
    // Three pixels of 3 bytes make 9, padded to 12 per row; two rows and the 40-byte header give
    // 64.
    EXPECT_EQ(build_dib24(test_image(3, 2)).size(), 64u);
}

class ClipStoreTest : public ClipboardAppTest {};

TEST_F(ClipStoreTest, SaveWritesOwnerOnlyFileAndEmptyHistoryLeavesNone) {
    {
        // The inner block ends the life of this lock before another is taken further down.
        auto locked = history_->lock_entries();
        ASSERT_TRUE(commit_clip_entries(locked, {text_entry(1, "a")}));
    }
    struct stat info {};
    ASSERT_EQ(::stat(history_file().c_str(), &info), 0);
    // The mask strips the file type bits from st_mode, leaving the permissions alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(zolmi::test::read_text(history_file()), R"([{"id":1,"text":"a","copiedAt":10000000000000}])");
    auto locked = history_->lock_entries();
    ASSERT_TRUE(commit_clip_entries(locked, {}));
    EXPECT_FALSE(std::filesystem::exists(history_file()));
    EXPECT_TRUE(commit_clip_entries(locked, {}));  // nothing there: still fine
}

TEST_F(ClipStoreTest, OrphanImagesGoAndTheFolderWithTheLast) {
    std::filesystem::create_directories(images_dir());
    const std::string keep(64, 'a');
    for (const std::string& name : std::vector<std::string>{keep + ".png", keep + "-thumb.png", std::string(64, 'b') + ".png", keep + ".tmp"}) {
        std::ofstream(images_dir() / name) << "x";
    }
    auto locked = history_->lock_entries();
    // The entry's default hash digit is 'a', so it names the two kept files. The .tmp file goes
    // although its name starts with the same hash, because a match on the prefix alone is not
    // enough.
    ASSERT_TRUE(commit_clip_entries(locked, {image_entry(1, 1)}));
    EXPECT_EQ(files_in(images_dir()), 2u);
    ASSERT_TRUE(commit_clip_entries(locked, {}));
    EXPECT_FALSE(std::filesystem::exists(images_dir()));
}

TEST_F(ClipStoreTest, UnreadableHistoryIsMovedAsideNotOverwritten) {
    std::filesystem::create_directories(app_data_);
    // Appending with += puts the suffix on the file name itself; /= would make it a child path.
    auto aside = [&](const char* suffix) {
        auto path = history_file();
        path += suffix;
        return path;
    };
    // A file cut short, then another, then one past the cap: each keeps its
    // own moved-aside copy, never one over another.
    const std::string cut = R"([{"id":1,"text":"precious","favorite":true,"copiedAt":1},{"id":2,"te)";
    const std::string second = R"([{"id":7,"text":"also kept","favorite":true,"copiedAt":1},{)";
    const std::string too_large = R"([{"id":9,"copiedAt":1}])";
    // Pointers are used so that the oversized case can be recognised by address. Each round puts a
    // bad file over the good one saved by the round before.
    for (const std::string* content : std::initializer_list<const std::string*>{&cut, &second, &too_large}) {
        zolmi::test::write_text(history_file(), *content);
        // Past the cap without writing it all: the rest is a hole in the file.
        if (content == &too_large) std::filesystem::resize_file(history_file(), files::kMaxHistoryFileBytes + 1);
        auto loaded = load_clip_history(history_file());
        EXPECT_TRUE(loaded.entries.empty());
        ASSERT_TRUE(loaded.unreadable);
        // A new history each round, so nothing remembered from an earlier round helps. The commit
        // has to move the bad file out of the way before it writes.
        ClipboardHistory history(history_file(), {}, true, true);
        auto locked = history.lock_entries();
        ASSERT_TRUE(commit_clip_entries(locked, {text_entry(5, "new")}));
    }
    EXPECT_EQ(zolmi::test::read_text(aside(".bad")), cut);
    EXPECT_EQ(zolmi::test::read_text(aside(".bad-2")), second);
    EXPECT_EQ(std::filesystem::file_size(aside(".bad-3")), files::kMaxHistoryFileBytes + 1);
    EXPECT_TRUE(parse_clip_entries(zolmi::test::read_text(history_file())));
}

// Whatever the history saves loads again. Its text budget filled with
// recorded texts of control characters (six bytes each when written) makes
// the largest file the budgets allow, and it reads back whole; a save that
// could not be read back (favourites, which no budget bounds, past the cap)
// is refused and leaves the file and the list as they were.
TEST_F(ClipStoreTest, TheLargestHistoryTheBudgetsAllowReadsBackWhole) {
    std::filesystem::create_directories(app_data_);
    const std::string controls(kMaxRecordedTextBytes, '\x01');
    std::vector<ClipEntry> entries;
    // Stops before the text that would pass the budget. Inserting at the front keeps the newest id
    // first.
    for (std::uint64_t id = 1; (entries.size() + 1) * controls.size() <= kMaxClipTextBytes; ++id) {
        entries.insert(entries.begin(), text_entry(id, controls));
    }
    // Proves that retention would drop nothing, so this is a list the history can really hold.
    std::vector<ClipEntry> retained = entries;
    apply_clip_retention(retained, kNow);
    ASSERT_EQ(retained.size(), entries.size());

    auto locked = history_->lock_entries();
    ASSERT_TRUE(commit_clip_entries(locked, entries));
    const auto saved_bytes = std::filesystem::file_size(history_file());
    EXPECT_GT(saved_bytes, 5 * kMaxClipTextBytes);
    ASSERT_LE(saved_bytes, files::kMaxHistoryFileBytes);
    auto loaded = load_clip_history(history_file());
    ASSERT_FALSE(loaded.unreadable);
    // Compared inside EXPECT_TRUE, so a failure does not print every text in full.
    EXPECT_TRUE(loaded.entries == entries);
    loaded.entries.clear();

    std::vector<ClipEntry> more = entries;
    // Favourites are added until their escaped size, six bytes per character, exceeds the room
    // left under the cap by at least one whole text. The save is then over the limit whatever the
    // remaining JSON adds.
    for (std::uint64_t id = entries.size() + 1; (more.size() - entries.size()) * 6 * controls.size() <
                                                files::kMaxHistoryFileBytes - saved_bytes + 6 * controls.size();
         ++id) {
        more.insert(more.begin(), text_entry(id, controls, kNow, true));
    }
    auto refused = commit_clip_entries(locked, std::move(more));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "the clipboard history would be larger than " + std::to_string(files::kMaxHistoryFileBytes) +
                  " bytes and was not saved");
    EXPECT_EQ(std::filesystem::file_size(history_file()), saved_bytes);
    // The list under the lock must still be the old one, so the size check has to come before
    // either the file or the memory is changed.
    EXPECT_EQ(locked.entries().size(), entries.size());
}

TEST_F(ClipStoreTest, StartRemovesFilesNoEntryNames) {
    std::filesystem::create_directories(images_dir());
    const std::string hash(64, 'e');
    // Marked as a favourite because its copy time is close to 1970: setup prunes by age, and an
    // ordinary entry would be dropped along with its image.
    ClipEntry entry{1, "", ClipImage{hash, 1, 1, 3}, true, 1};
    zolmi::test::write_text(history_file(), clip_entries_text({entry}));
    for (const char* name : {"eeee.png", "left-by-a-cut-write.tmp"}) zolmi::test::write_text(images_dir() / name, "x");
    zolmi::test::write_text(images_dir() / (hash + ".png"), "png");
    start_app(false);
    setup_clipboard_history(app());
    EXPECT_EQ(list_clip_entries(app().state<ClipboardHistory>()), std::vector<ClipEntry>{entry});
    EXPECT_EQ(files_in(images_dir()), 1u);
    EXPECT_TRUE(std::filesystem::exists(images_dir() / (hash + ".png")));
}

TEST_F(ClipStoreTest, SetupLoadsAndPrunesExpiredEntries) {
    std::filesystem::create_directories(app_data_);
    // Setup takes no clock from the test, so the fresh entry needs the real time.
    const std::int64_t now = now_unix_ms();
    std::vector<ClipEntry> entries = {text_entry(3, "fresh", now), text_entry(2, "old fav", 1, true),
                                      text_entry(1, "old", 1)};
    std::ofstream(history_file()) << core::json::to_text(clip_entries_json(entries));
    start_app(false);
    setup_clipboard_history(app());
    auto& history = app().state<ClipboardHistory>();
    EXPECT_EQ(ids(list_clip_entries(history)), (std::vector<std::uint64_t>{3, 2}));
    // The file is read again to show that pruning at start is also saved, not just applied in
    // memory.
    auto saved = parse_clip_entries(zolmi::test::read_text(history_file()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), 2u);
}

}  // namespace
}  // namespace zolmi::clipboard::test
