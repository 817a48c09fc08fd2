/*
 * Sends the history commands to a running application and checks what they leave behind: the list
 * in memory, the saved file, the image folder, the stored setting and the shortcut calls. Most
 * tests first put a known list in place with seed(), which replaces whatever was there, and image
 * entries need their files written by stored_image() before that. Failures are provoked from
 * outside, by blocking a path, planting a link or making the store refuse to save, and the old
 * state must then still stand. The last test starts no application and only looks at the command
 * catalogue.
 */
#include <mutex>

#include <gtest/gtest.h>

#include "clipboard/clipboard_watcher.hpp"
#include "clipboard_fixture.hpp"
#include "commands/catalogue.hpp"
#include "core/encoding.hpp"
#include "core/log.hpp"
#include "support/checked.hpp"

namespace zolmi::clipboard::test {
namespace {

class HistoryCommandsTest : public ClipboardAppTest {
protected:
    void seed(std::vector<ClipEntry> entries) {
        // Held in a local so that the lock covers the whole commit.
        auto locked = history_->lock_entries();
        ASSERT_TRUE(commit_clip_entries(locked, std::move(entries)));
    }
    std::vector<ClipEntry> entries() { return list_clip_entries(*history_); }
    // The texts in list order, so a comparison checks the order as well; image entries give an
    // empty text.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& e : entries()) out.push_back(e.text);
        return out;
    }
    // An image entry stored as the watcher stores it.
    ClipEntry stored_image(std::uint64_t id, std::uint32_t w, std::uint32_t h) {
        auto candidate = make_image_candidate(png_of(test_image(w, h)), true);
        std::filesystem::create_directories(images_dir());
        EXPECT_TRUE(write_clip_file_atomic(*history_, images_dir() / (CHECKED_VALUE(candidate).hash + ".png"), CHECKED_VALUE(candidate).png));
        EXPECT_TRUE(write_clip_file_atomic(*history_, images_dir() / (candidate->hash + "-thumb.png"), candidate->thumbnail));
        return ClipEntry{id, "", ClipImage{candidate->hash, w, h, candidate->png.size()}, false, now_unix_ms()};
    }
    // Taken before the test body runs, so a time stamped by a later command is expected to be no
    // smaller.
    const std::int64_t now_ = now_unix_ms();
};

TEST_F(HistoryCommandsTest, ListAnswersTheFileForm) {
    seed({{2, "b", std::nullopt, true, now_}, {1, "a", std::nullopt, false, now_}});
    auto response = call("get_clipboard_history");
    ASSERT_EQ(response.kind, fw::InvokeResponse::Kind::Json);
    // Compared as text, so the order of the fields counts too.
    EXPECT_EQ(core::json::to_text(response.value), core::json::to_text(clip_entries_json(entries())));
    EXPECT_EQ(call("get_clipboard_history_enabled").value, true);
    EXPECT_EQ(call("get_clipboard_key_clash").value, nullptr);
}

TEST_F(HistoryCommandsTest, EditChecksMergesAndKeepsTheFavourite) {
    seed({{3, "three", std::nullopt, false, now_}, {2, "two", std::nullopt, true, now_},
          {1, "one", std::nullopt, false, now_}});
    // Only spaces counts as empty.
    EXPECT_EQ(rejection("edit_clipboard_entry", {{"id", 3}, {"text", "   "}}), "An item can't be empty. Delete it instead.");
    // One character over the limit; exactly 50,000 is accepted further down.
    EXPECT_EQ(rejection("edit_clipboard_entry", {{"id", 3}, {"text", std::string(50'001, 'x')}}),
              "That's too long to keep in the history.");
    EXPECT_EQ(rejection("edit_clipboard_entry", {{"id", 9}, {"text", "x"}}), "That item is no longer in the history");
    expect_ok("edit_clipboard_entry", {{"id", 1}, {"text", std::string(50'000, 'x')}});
    // Entry 3 now has the same text as entry 2, so the two become one: the edited id stays, and
    // the favourite mark comes over from the entry that goes.
    expect_ok("edit_clipboard_entry", {{"id", 3}, {"text", "two"}});
    auto list = entries();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, 3u);
    EXPECT_EQ(list[0].text, "two");
    EXPECT_TRUE(list[0].favorite);

    // Replaces the list with a single image entry, which has no text to edit.
    seed({stored_image(5, 4, 4)});
    EXPECT_EQ(rejection("edit_clipboard_entry", {{"id", 5}, {"text", "x"}}), "Only text items can be edited.");
}

TEST_F(HistoryCommandsTest, FavouriteDeleteAndClear) {
    // A hundred days in milliseconds is 8,640,000,000, more than 32 bits hold, hence the LL.
    const std::int64_t old = now_ - 100LL * 24 * 3600 * 1000;
    seed({{4, "d", std::nullopt, false, now_}, {3, "c", std::nullopt, true, old}, {2, "b", std::nullopt, false, now_},
          {1, "a", std::nullopt, true, now_}});
    expect_ok("set_clipboard_entry_favorite", {{"id", 3}, {"favorite", false}});
    // Index 1 is entry 3, seeded as a hundred days old. The check passes only if losing the mark
    // gave it a new time.
    EXPECT_GE(entries()[1].copiedAt, now_);  // kept: it counts as copied now
    EXPECT_EQ(rejection("set_clipboard_entry_favorite", {{"id", 9}, {"favorite", true}}),
              "That item is no longer in the history");
    expect_ok("set_clipboard_entry_favorite", {{"id", 3}, {"favorite", true}});
    // Deleting an unknown id succeeds, since the item is gone either way; marking an unknown id as
    // a favourite is an error.
    expect_ok("delete_clipboard_entry", {{"id", 99}});
    expect_ok("delete_clipboard_entry", {{"id", 4}});
    expect_ok("clear_clipboard_history");
    // Entry 4 was deleted by id and entry 2 went with the clear. Entries 3 and 1 stay because
    // clearing spares favourites.
    EXPECT_EQ(texts(), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(parse_clip_entries(zolmi::test::read_text(history_file()))->size(), 2u);

    // A failed save answers with its prefix and leaves the history.
    std::filesystem::remove(history_file());
    // A folder with something in it now stands where the file belongs, so the file can't be
    // written or removed there.
    std::filesystem::create_directories(history_file() / "blocked");
    EXPECT_TRUE(rejection("delete_clipboard_entry", {{"id", 1}}).starts_with("Could not update the saved history: "));
    EXPECT_TRUE(rejection("clear_clipboard_history").starts_with("Could not delete the saved history: "));
    EXPECT_EQ(entries().size(), 2u);
}

TEST_F(HistoryCommandsTest, SwitchingOffDeletesEverythingAndOnNeedsAKey) {
    // One image with files on disk and one favourite: switching off must take both, unlike
    // clearing.
    seed({stored_image(2, 8, 8), {1, "fav", std::nullopt, true, now_}});
    expect_ok("set_clipboard_history_enabled", {{"enabled", false}});
    EXPECT_FALSE(history_->enabled);
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(std::filesystem::exists(history_file()));
    EXPECT_FALSE(std::filesystem::exists(images_dir()));
    EXPECT_EQ(shortcuts_->unregistered, 1);
    auto store = fw::open_store(app(), "settings.json");
    EXPECT_EQ(CHECKED_VALUE((*store)->get("clipboard_history_enabled")), core::json::OrderedValue(false));

    // Without a key the command stops before it tries to register, so this attempt adds nothing to
    // the counters checked below.
    shortcuts_->key = false;
    EXPECT_EQ(rejection("set_clipboard_history_enabled", {{"enabled", true}}),
              "Set a key for Clipboard under Shortcuts first, then turn this on.");
    shortcuts_->key = true;
    shortcuts_->refuse = true;
    EXPECT_EQ(rejection("set_clipboard_history_enabled", {{"enabled", true}}),
              "That shortcut is already used by another Zolmi shortcut.");
    shortcuts_->refuse = false;
    // A store that cannot be saved: the shortcut is dropped again, nothing changes.
    app().state<fw::StoreCollection>().inject_save_failure(core::Error("disk full"));
    EXPECT_EQ(rejection("set_clipboard_history_enabled", {{"enabled", true}}), "disk full");
    // One call from switching off and one from undoing the registration after the failed save. The
    // refused attempt had nothing to undo.
    EXPECT_EQ(shortcuts_->unregistered, 2);
    // The refused attempt and the one undone after the failed save.
    EXPECT_EQ(shortcuts_->registered, 2);
    EXPECT_FALSE(history_->enabled);
    EXPECT_EQ(CHECKED_VALUE((*store)->get("clipboard_history_enabled")), core::json::OrderedValue(false));
    // The same request now succeeds, so the failed attempts left nothing behind that blocks it.
    app().state<fw::StoreCollection>().inject_save_failure(std::nullopt);
    expect_ok("set_clipboard_history_enabled", {{"enabled", true}});
    EXPECT_TRUE(history_->enabled);
    EXPECT_EQ(CHECKED_VALUE((*store)->get("clipboard_history_enabled")), core::json::OrderedValue(true));
}

TEST_F(HistoryCommandsTest, ImagesAndThumbnailsAreAnsweredRawAndRebuilt) {
    auto entry = stored_image(1, 1000, 250);
    seed({entry, {2, "text", std::nullopt, false, now_}});
    auto full = call("clipboard_image", {{"id", 1}});
    ASSERT_EQ(full.kind, fw::InvokeResponse::Kind::Raw);
    EXPECT_TRUE(decode_clip_png(full.bytes));
    // A text entry is answered like an id that doesn't exist.
    EXPECT_EQ(rejection("clipboard_image", {{"id", 2}}), "That item is no longer in the history");

    const auto thumb_path = images_dir() / (entry.image->hash + "-thumb.png");
    // With only the small picture gone, it is made again from the full one, 1000 pixels wide down
    // to 480, and written back to its place. The next call has to give the same bytes.
    std::filesystem::remove(thumb_path);
    auto rebuilt = call("clipboard_image_thumbnail", {{"id", 1}});
    ASSERT_EQ(rebuilt.kind, fw::InvokeResponse::Kind::Raw);
    EXPECT_EQ(decode_clip_png(rebuilt.bytes)->width, 480u);
    EXPECT_TRUE(std::filesystem::exists(thumb_path));
    EXPECT_EQ(call("clipboard_image_thumbnail", {{"id", 1}}).bytes, rebuilt.bytes);

    // A link planted in the folder is not followed.
    const auto full_path = images_dir() / (entry.image->hash + ".png");
    // The target is the same valid picture, so the refusal can come only from the link and not
    // from bad contents.
    std::filesystem::rename(full_path, dir_.path() / "outside.png");
    std::filesystem::create_symlink(dir_.path() / "outside.png", full_path);
    EXPECT_TRUE(rejection("clipboard_image", {{"id", 1}}).starts_with("read clipboard image: "));

    std::filesystem::remove(thumb_path);
    std::filesystem::remove(full_path);
    // Neither file is left to read or rebuild from. Asking twice shows that the first failure
    // doesn't change the second answer.
    EXPECT_EQ(rejection("clipboard_image_thumbnail", {{"id", 1}}), "read clipboard image: no thumbnail");
    EXPECT_EQ(rejection("clipboard_image_thumbnail", {{"id", 1}}), "read clipboard image: no thumbnail");
}

TEST_F(HistoryCommandsTest, AnImagesFolderThatIsALinkIsLeftAloneAndNeverAFailure) {
    // Not the history's own folder: neither followed, listed nor removed.
    const auto outside = dir_.path() / "outside";
    std::filesystem::create_directories(outside);
    zolmi::test::write_text(outside / "keep.png", "the user's");
    // The link needs an existing parent folder.
    std::filesystem::create_directories(app_data_);
    std::filesystem::create_directory_symlink(outside, images_dir());
    std::mutex warnings_mutex;  // the app's workers log too
    std::vector<std::string> warnings;
    // The hook refers to the two locals above, so it has to be taken off before they go out of
    // scope. Records below warning level or from another target are passed over.
    core::log::set_hook([&](const core::log::Record& record) {
        if (record.level < core::log::Level::warn || record.target != kLogTarget) return;
        std::lock_guard lock(warnings_mutex);
        warnings.push_back(record.message);
    });
    seed({{3, "c", std::nullopt, false, now_}, {2, "b", std::nullopt, true, now_}, {1, "a", std::nullopt, false, now_}});
    expect_ok("clear_clipboard_history");
    // An id that isn't listed still sends the delete command past the linked folder.
    expect_ok("delete_clipboard_entry", {{"id", 9}});
    EXPECT_EQ(texts(), std::vector<std::string>{"b"});

    // The next start reads, prunes and cleans without a word.
    start_app(false);
    setup_clipboard_history(app());
    // Entries are seen only once the start's prune and clean-up are done.
    EXPECT_EQ(list_clip_entries(app().state<ClipboardHistory>()).size(), 1u);
    core::log::set_hook({});
    EXPECT_EQ(warnings, std::vector<std::string>{});
    // The link itself must survive too, not just the file behind it.
    EXPECT_TRUE(std::filesystem::is_symlink(images_dir()));
    EXPECT_EQ(zolmi::test::read_text(outside / "keep.png"), "the user's");
}

TEST(ClipboardCatalogue, CommandsThatRewriteTheFileRunOffTheEventLoop) {
    // Every change rewrites a history file of up to tens of megabytes;
    // clearing or switching off may remove 20,000 image files.
    for (const char* name : {"clear_clipboard_history", "set_clipboard_history_enabled", "delete_clipboard_entry",
                             "edit_clipboard_entry", "set_clipboard_entry_favorite"}) {
        const auto* entry = commands::find_command(name);
        // Stops here on a name the catalogue doesn't know, before the pointer is used.
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->kind, commands::CommandKind::Asynchronous) << name;
    }
    // The counterpart: this query is expected to be answered inline.
    EXPECT_EQ(commands::find_command("get_clipboard_key_clash")->kind, commands::CommandKind::Inline);
}

}  // namespace
}  // namespace zolmi::clipboard::test
