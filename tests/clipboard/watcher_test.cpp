/*
 * Drives the clipboard watcher by hand: a test puts content on the fixture's clipboard, calls
 * tick() once for each poll, and reads the resulting list from the shared history. The watcher
 * takes what is on the clipboard when it is built as already seen, so content counts only if it is
 * copied after that. The cases cover merging of repeated content, what is refused, size limits on
 * texts and images, and retries when the clipboard or the disk does not cooperate. Several of them
 * also check the saved file or the image folder, because a tick records and saves in one go.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "clipboard/clipboard_watcher.hpp"
#include "clipboard/clipboard_window.hpp"
#include "clipboard_fixture.hpp"
#include "support/checked.hpp"

namespace zolmi::clipboard::test {
namespace {

class WatcherTest : public ClipboardAppTest {
protected:
    // The base set-up must run first, since the watcher is built from the app and the history it
    // provides.
    void SetUp() override {
        ClipboardAppTest::SetUp();
        watcher_.emplace(app(), history_);
    }
    void tick() { watcher_->tick(app()); }
    std::vector<ClipEntry> entries() { return list_clip_entries(*history_); }
    // Counts from the start of the test, not since the last call; each comparison adds 0 or 1.
    std::size_t changed_events() {
        std::size_t count = 0;
        for (const auto& e : app().emitted_events()) count += e.name == "clipboard-history-changed";
        return count;
    }
    // Optional so that a test can replace it with emplace(), which acts as a fresh start of the
    // watcher.
    std::optional<ClipboardWatcher> watcher_;
};

TEST_F(WatcherTest, ContentAtStartIsNotRecorded) {
    copy_text("before start");
    // The watcher from the set-up saw an empty start. Building a second one after the copy makes
    // the text its starting content.
    watcher_.emplace(app(), history_);
    tick();
    EXPECT_TRUE(entries().empty());
}

TEST_F(WatcherTest, SameTextRefreshesAndRepeatMovesToFrontKeepingFavourite) {
    ASSERT_TRUE(open_clipboard_window(app()));  // the event goes to it
    copy_text("A");
    tick();
    ASSERT_EQ(entries().size(), 1u);
    const auto first = entries()[0];
    {
        auto locked = history_->lock_entries();
        // Back-dating takes the place of a sleep. If the second copy did not refresh the time, it
        // would still be 1000 ms below the first value and the check below would fail.
        locked.entries()[0].copiedAt -= 1000;  // copied a second ago
        locked.entries()[0].favorite = true;
    }
    copy_text("A");
    tick();
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].id, first.id);
    EXPECT_GE(entries()[0].copiedAt, first.copiedAt);
    // One event for the new entry and one for the refresh: a merge changes the list too, and the
    // window has to hear of it.
    EXPECT_EQ(changed_events(), 2u);

    copy_text("B");
    tick();
    copy_text("A");
    tick();
    auto list = entries();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].text, "A");
    EXPECT_TRUE(list[0].favorite);
    // Unlike the refresh at the front, which keeps its id, an entry brought back from further down
    // gets an id above all others, so ids stay in the same order as the list.
    EXPECT_GT(list[0].id, list[1].id);
    EXPECT_EQ(list[1].text, "B");
    // Saved as it stands.
    EXPECT_EQ(CHECKED_VALUE(parse_clip_entries(zolmi::test::read_text(history_file()))), list);
}

TEST_F(WatcherTest, WhatIsNotRecorded) {
    copy_text(std::string(60'000, 'x'));
    tick();
    copy_text("   \n\t");
    tick();
    auto exclude = CHECKED_VALUE(clip().register_format("ExcludeClipboardContentFromMonitorProcessing"));
    // The marker format carries no data; its mere presence is enough to keep the text out.
    copy_formats({{desktop::kFormatUnicodeText, desktop::encode_clipboard_text("secret")}, {exclude, {}}});
    tick();
    auto include = CHECKED_VALUE(clip().register_format("CanIncludeInClipboardHistory"));
    // This format is decided by its value, a little-endian 32-bit number: four zero bytes forbid
    // recording, and 1 further down allows it.
    copy_formats({{desktop::kFormatUnicodeText, desktop::encode_clipboard_text("password")}, {include, {0, 0, 0, 0}}});
    tick();
    EXPECT_TRUE(entries().empty());
    copy_formats({{desktop::kFormatUnicodeText, desktop::encode_clipboard_text("allowed")}, {include, {1, 0, 0, 0}}});
    tick();
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].text, "allowed");

    // Without a live shortcut, or switched off, nothing is recorded.
    shortcuts_->live = false;
    copy_text("no key");
    tick();
    shortcuts_->live = true;
    history_->enabled = false;
    copy_text("off");
    tick();
    history_->enabled = true;
    // Nothing new was copied since "off", so this tick shows that content seen while recording was
    // disabled is not picked up later.
    tick();
    EXPECT_EQ(entries().size(), 1u);
}

TEST_F(WatcherTest, TextLengthIsTheTextsUpToItsTerminatorInUtf8Bytes) {
    // Blocks are what another program put there: often larger than the text.
    auto block = [](const std::string& text, std::size_t size) {
        Bytes bytes = desktop::encode_clipboard_text(text);
        // The filler makes non-zero units, so a reader that ran past the terminator would add
        // characters and fail the comparison. A size of 0 leaves the block as encoded.
        if (bytes.size() < size) bytes.resize(size, 0x41);  // after the terminator: anything
        return bytes;
    };
    const std::string euro = "\xe2\x82\xac";  // three bytes, one unit
    std::string euros_over;
    // This text is far below 50,000 when counted in UTF-16 units or as a block, and is refused
    // only if the length is taken in UTF-8.
    for (int i = 0; i < 16'667; ++i) euros_over += euro;  // 50,001 bytes in 16,667 units
    std::string emoji_max;
    for (int i = 0; i < 12'500; ++i) emoji_max += "\xf0\x9f\x98\x80";  // 50,000 bytes in 25,000 units
    struct Case {
        std::string text;
        std::size_t block_bytes;
        bool recorded;
    };
    // An ASCII text of 50,000 characters needs 100,000 bytes plus a 2-byte terminator, hence
    // 100,002. The same length in a 300,000-byte block must pass too, so block size alone cannot
    // decide.
    const std::vector<Case> cases = {
        {"short text", 120'000, true},
        {std::string(50'000, 'a'), 100'002, true},   // the largest text, its block exactly
        {std::string(50'000, 'b'), 300'000, true},
        {std::string(50'001, 'c'), 100'004, false},
        {std::string(50'001, 'd'), 300'000, false},
        {euros_over, 0, false},
        {emoji_max, 200'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 12) + " " + std::to_string(c.text.size()));
        // Recorded cases pile up in one history, so each is measured against the count before it.
        // Every text differs, or a merge would hide a missing entry.
        const std::size_t before = entries().size();
        copy_formats({{desktop::kFormatUnicodeText, block(c.text, c.block_bytes)}});
        tick();
        auto list = entries();
        if (c.recorded) {
            ASSERT_EQ(list.size(), before + 1);
            EXPECT_EQ(list[0].text, c.text);
        } else {
            EXPECT_EQ(list.size(), before);
        }
    }
    // A block with no terminator in reach is over the limit, whatever follows.
    copy_formats({{desktop::kFormatUnicodeText, Bytes(400'000, 0x41)}});
    const std::size_t before = entries().size();
    tick();
    EXPECT_EQ(entries().size(), before);
}

TEST_F(WatcherTest, ImageShapesAreCheckedIn64BitsAndAgainstWhatPngCanHold) {
    // DIB headers another program wrote: sizes in signed 32 bits, rows of
    // 24-bit pixels. Each goes with a caption so the change still counts.
    auto dib = [](std::int32_t w, std::int32_t h, bool with_pixels) { return dib24_block(w, h, with_pixels); };
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    struct Case {
        std::int32_t w, h;
        bool with_pixels;
        bool image;
    };
    // Two limits apply. 1 x 40,000,000 is within the pixel count but its side is too long, so it
    // must be refused for its shape. It is sent without pixels, since its padded rows would take
    // 160 MB.
    const std::vector<Case> cases = {
        {kMin, 2, false, false},  // 2^32 pixels: 0 in 32 bits
        {2, kMin, false, false},
        {65536, 65536, false, false},
        {1'000'001, 1, true, false},  // PNG cannot hold a side this long
        {1, 1'000'001, true, false},
        {1, 40'000'000, false, false},
        {1, 1'000'000, true, true},   // the longest side it can
        {3, -2, true, true},          // top-down rows
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        // A fresh caption for each case keeps the entries from merging, and finding it at the
        // front proves that the change was handled even when its image was refused.
        const std::string caption = "caption " + std::to_string(n++);
        copy_formats({{desktop::kFormatDib, dib(c.w, c.h, c.with_pixels)},
                      {desktop::kFormatUnicodeText, desktop::encode_clipboard_text(caption)}});
        tick();
        auto list = entries();
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list[0].text, caption);
        EXPECT_EQ(list[0].image.has_value(), c.image);
        if (c.image) {
            // Widened before the sign is dropped; a height of -2 is recorded as 2.
            EXPECT_EQ(list[0].image->width, std::uint32_t(std::llabs(c.w)));
            EXPECT_EQ(list[0].image->height, std::uint32_t(std::llabs(c.h)));
        }
    }
    // The shape refused is what the encoder refuses.
    EXPECT_FALSE(core::encode_png(test_image(1'000'001, 1)));
    EXPECT_TRUE(core::encode_png(test_image(1'000'000, 1)));
    // The reader must refuse this shape too, although its pixels are present, or an image would be
    // accepted that cannot be stored as PNG.
    EXPECT_FALSE(decode_clip_dib(dib(1'000'001, 1, true)));
}

TEST_F(WatcherTest, LongTextWithImageKeepsTheImageAndOneHashForPngOrDib) {
    auto image = test_image(40, 30);
    copy_formats({{desktop::kFormatUnicodeText, desktop::encode_clipboard_text(std::string(60'000, 'y'))},
                  {png_format(), png_of(image)}});
    tick();
    auto list = entries();
    ASSERT_EQ(list.size(), 1u);
    ASSERT_TRUE(list[0].image);
    EXPECT_EQ(list[0].text, "");
    EXPECT_EQ(list[0].image->width, 40u);
    // The recorded size is that of the PNG, which is also what the image budget counts.
    EXPECT_EQ(list[0].image->bytes, png_of(image).size());
    auto images = images_dir();
    EXPECT_TRUE(std::filesystem::exists(images / (list[0].image->hash + ".png")));
    EXPECT_TRUE(std::filesystem::exists(images / (list[0].image->hash + "-thumb.png")));
    struct stat info {};
    ASSERT_EQ(::stat(images.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The same picture as a bitmap is the same content: merged, not added.
    copy_formats({{desktop::kFormatDib, core::encode_dib32(image)},
                  {desktop::kFormatUnicodeText, desktop::encode_clipboard_text("caption")}});
    tick();
    list = entries();
    ASSERT_EQ(list.size(), 1u);
    // The merge takes over the text of the later copy, so the caption fills what was empty before.
    EXPECT_EQ(list[0].text, "caption");
}

TEST_F(WatcherTest, OversizedImageFallsBackToText) {
    Bytes dib(40, 0);
    dib[0] = 40;
    const std::uint32_t w = 8000, h = 5001;
    // Writes the width at offset 4 and the height at offset 8, least significant byte first, as a
    // DIB header has them. 8000 x 5001 is 40,008,000 pixels, just over the limit.
    for (int i = 0; i < 4; ++i) {
        dib[4 + i] = static_cast<std::uint8_t>(w >> (8 * i));
        dib[8 + i] = static_cast<std::uint8_t>(h >> (8 * i));
    }
    copy_formats({{desktop::kFormatDib, dib}, {desktop::kFormatUnicodeText, desktop::encode_clipboard_text("label")}});
    tick();
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_FALSE(entries()[0].image);
}

TEST_F(WatcherTest, HeldClipboardIsRetriedThreeTimesThenGivenUp) {
    const std::uint32_t files_format = CHECKED_VALUE(clip().register_format("FileNameW"));
    copy_formats({{files_format, {1, 2, 3}}});  // neither text nor image
    const auto sequence = clip().sequence_number();
    tick();
    tick();
    // Two ticks without usable content must leave the change open; the third marks it as handled
    // so that it is not tried for ever.
    EXPECT_NE(watcher_->handled(), sequence);
    tick();
    EXPECT_EQ(watcher_->handled(), sequence);

    copy_text("held");
    // One failed tick is within the three allowed. The count must start again for new content, as
    // the previous change used up all its tries.
    clip().hold_by_other_program(true);
    tick();
    clip().hold_by_other_program(false);
    tick();
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].text, "held");
}

TEST_F(WatcherTest, FailedSaveKeepsTheEntryInMemoryUntilTheNextSave) {
    std::filesystem::create_directories(history_file());  // a folder where the file goes: saves fail
    copy_text("one");
    tick();
    EXPECT_EQ(entries().size(), 1u);
    // The folder is empty, so remove() can take it away and free the path for the next save.
    std::filesystem::remove(history_file());
    copy_text("two");
    tick();
    // Each save writes the whole list, which is how "one" reaches the disk along with "two".
    EXPECT_EQ(parse_clip_entries(zolmi::test::read_text(history_file()))->size(), 2u);
}

}  // namespace
}  // namespace zolmi::clipboard::test
