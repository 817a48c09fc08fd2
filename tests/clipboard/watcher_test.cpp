#include <sys/stat.h>

#include <gtest/gtest.h>

#include "clipboard/clipboard_watcher.hpp"
#include "clipboard/clipboard_window.hpp"
#include "clipboard_fixture.hpp"

namespace zolmi::clipboard::test {
namespace {

class WatcherTest : public ClipboardAppTest {
protected:
    void SetUp() override {
        ClipboardAppTest::SetUp();
        watcher_.emplace(app(), history_);
    }
    void tick() { watcher_->tick(app()); }
    std::vector<ClipEntry> entries() { return list_clip_entries(*history_); }
    std::size_t changed_events() {
        std::size_t count = 0;
        for (const auto& e : app().emitted_events()) count += e.name == "clipboard-history-changed";
        return count;
    }
    std::optional<ClipboardWatcher> watcher_;
};

TEST_F(WatcherTest, ContentAtStartIsNotRecorded) {
    copy_text("before start");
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
        locked.entries()[0].copiedAt -= 1000;  // copied a second ago
        locked.entries()[0].favorite = true;
    }
    copy_text("A");
    tick();
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].id, first.id);
    EXPECT_GE(entries()[0].copiedAt, first.copiedAt);
    EXPECT_EQ(changed_events(), 2u);

    copy_text("B");
    tick();
    copy_text("A");
    tick();
    auto list = entries();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].text, "A");
    EXPECT_TRUE(list[0].favorite);
    EXPECT_GT(list[0].id, list[1].id);
    EXPECT_EQ(list[1].text, "B");
    // Saved as it stands.
    EXPECT_EQ(*parse_clip_entries(zolmi::test::read_text(history_file())), list);
}

TEST_F(WatcherTest, WhatIsNotRecorded) {
    copy_text(std::string(60'000, 'x'));
    tick();
    copy_text("   \n\t");
    tick();
    auto exclude = clip().register_format("ExcludeClipboardContentFromMonitorProcessing").value();
    copy_formats({{desktop::kFormatUnicodeText, desktop::encode_clipboard_text("secret")}, {exclude, {}}});
    tick();
    auto include = clip().register_format("CanIncludeInClipboardHistory").value();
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
    tick();
    EXPECT_EQ(entries().size(), 1u);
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
    EXPECT_EQ(list[0].text, "caption");
}

TEST_F(WatcherTest, OversizedImageFallsBackToText) {
    Bytes dib(40, 0);
    dib[0] = 40;
    const std::uint32_t w = 8000, h = 5001;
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
    const std::uint32_t files_format = clip().register_format("FileNameW").value();
    copy_formats({{files_format, {1, 2, 3}}});  // neither text nor image
    const auto sequence = clip().sequence_number();
    tick();
    tick();
    EXPECT_NE(watcher_->handled(), sequence);
    tick();
    EXPECT_EQ(watcher_->handled(), sequence);

    copy_text("held");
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
    std::filesystem::remove(history_file());
    copy_text("two");
    tick();
    EXPECT_EQ(parse_clip_entries(zolmi::test::read_text(history_file()))->size(), 2u);
}

}  // namespace
}  // namespace zolmi::clipboard::test
