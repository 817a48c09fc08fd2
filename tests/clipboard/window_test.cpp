/*
 * Exercises the clipboard history from placing its window to pasting an entry into another
 * program. Tests seed the stored entries, run a command or the shortcut, then read the outcome
 * back from the simulated clipboard, the journal of key input, the window in front and the
 * notifications. Order matters in the paste tests: the shortcut records the window then in front
 * as the paste target, so the other program's window must be there before the history opens.
 */
#include <gtest/gtest.h>

#include "clipboard/clipboard_watcher.hpp"
#include "clipboard/clipboard_window.hpp"
#include "clipboard/clipboard_writer.hpp"
#include "clipboard_fixture.hpp"
#include "support/checked.hpp"

namespace zolmi::clipboard::test {
namespace {

TEST(ClipboardPlacement, MonitorTable) {
    struct Case {
        double w, h, scale;
        ClipboardPlacement expected;
    };
    // The first two rows take about 64% of the width and 72% of the height: 1920 × 0.64 = 1228.8,
    // so 1229, and 1080 × 0.72 = 777.6, so 778. The last row is capped at 1500 by 940, as 64% of
    // 3840 would be 2458. The window is centred across, (3840 - 1500) / 2 = 1170, but sits higher
    // than the middle, with about a third of the free height above it.
    const Case cases[] = {
        {1920, 1080, 1.0, {346, 101, 1229, 778}},
        {2560, 1440, 1.5, {461, 135, 1638, 1037}},
        {3840, 2160, 1.0, {1170, 407, 1500, 940}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clipboard_window_placement(0, 0, c.w, c.h, c.scale), c.expected) << c.w << "@" << c.scale;
    }
    // A monitor to the right of the first starts at x 1920, and that origin is added to the
    // result, giving 2266. Without it the window would land on the first monitor.
    EXPECT_EQ(clipboard_window_placement(1920, 0, 1920, 1080, 1.0).x, 1920 + 346);
}

class ClipboardWindowTest : public ClipboardAppTest {
protected:
    std::vector<std::uint32_t> formats() { return clip().formats(); }
    // The commit runs under the lock taken here. A failed ASSERT leaves only this helper, so the
    // test itself goes on.
    void seed(std::vector<ClipEntry> entries) {
        auto locked = history_->lock_entries();
        ASSERT_TRUE(commit_clip_entries(locked, std::move(entries)));
    }
    // The image file is named after the hash the entry carries, so both must come from the same
    // candidate. The entry is only returned; it joins the history once passed to seed.
    ClipEntry stored_image(std::uint64_t id, std::string text) {
        auto candidate = make_image_candidate(png_of(test_image(3, 2)), true);
        std::filesystem::create_directories(images_dir());
        EXPECT_TRUE(write_clip_file_atomic(*history_, images_dir() / (candidate->hash + ".png"), candidate->png));
        return ClipEntry{id, std::move(text), ClipImage{candidate->hash, 3, 2, candidate->png.size()}, false, now_unix_ms()};
    }
    // A window of another program, in front.
    std::uint64_t other_program_window() {
        desktop::DesktopWindow w;
        w.title = "Notes";
        w.app_name = "notepad.exe";
        w.process_id = 4242;
        w.rect = {100, 100, 600, 400};
        auto handle = desktop_->create_window(w);
        // Brought to the front explicitly, since the shortcut looks at the foreground window to
        // choose its paste target.
        desktop_->set_foreground_window(handle);
        return handle;
    }
    std::vector<fw::Notification> notifications() { return app().state<fw::Notifications>().shown(); }
};

TEST_F(ClipboardWindowTest, ImageGoesOnTheClipboardAsPngDibAndText) {
    seed({stored_image(2, "caption"), stored_image(1, "")});
    // Both share one hash here; the second commit only matters for its text.
    expect_ok("copy_clipboard_entry", {{"id", 2}});
    // The comparison covers order as well as content: image formats first, text last.
    EXPECT_EQ(formats(), (std::vector<std::uint32_t>{png_format(), desktop::kFormatDib, desktop::kFormatUnicodeText}));
    auto session = clip().open();
    ASSERT_HAS_VALUE(session);
    // A 40-byte header plus 24 bytes of pixels: two rows of 12 bytes, which three pixels fill at 4
    // bytes each, or at 3 bytes each once the row is padded to a multiple of four.
    EXPECT_EQ(session->data(desktop::kFormatDib)->size(), 64u);
    EXPECT_EQ(CHECKED_VALUE(desktop::decode_clipboard_text(CHECKED_VALUE(session->data(desktop::kFormatUnicodeText)))), "caption");
    // The write below opens the clipboard itself, so this session has to let go first.
    session->close();

    // With empty text no text format is offered at all, rather than an empty string.
    ASSERT_TRUE(write_image_to_clipboard(clip(), png_of(test_image(3, 2)), ""));
    EXPECT_EQ(formats(), (std::vector<std::uint32_t>{png_format(), desktop::kFormatDib}));

    EXPECT_EQ(rejection("copy_clipboard_entry", {{"id", 77}}), "That item is no longer in the history");
}

TEST_F(ClipboardWindowTest, WriteFailuresAreReportedAndLeaveTheClipboard) {
    const Bytes png = png_of(test_image(2, 2));
    copy_text("before");
    const auto before = clip().sequence_number();
    struct Case {
        desktop::ClipboardFault fault;
        std::string prefix;
    };
    // Faults that strike before the old content is gone, so the sequence number must stay as it
    // was after copying "before".
    const Case cases[] = {{desktop::ClipboardFault::allocate, "clipboard memory: "},
                          {desktop::ClipboardFault::lock, "clipboard memory could not be locked"},
                          {desktop::ClipboardFault::empty, "clear clipboard: "}};
    for (const auto& c : cases) {
        clip().inject_failure(c.fault, true);
        auto written = write_image_to_clipboard(clip(), png, "t");
        clip().inject_failure(c.fault, false);
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().to_string().starts_with(c.prefix)) << written.error().to_string();
        EXPECT_EQ(clip().sequence_number(), before);
    }
    // Kept out of the table because data is set after the clear: the old content may already be
    // lost, so only the error text is checked.
    clip().inject_failure(desktop::ClipboardFault::set, true);
    auto written = write_image_to_clipboard(clip(), png, "t");
    clip().inject_failure(desktop::ClipboardFault::set, false);
    EXPECT_TRUE(written.error().to_string().starts_with("write clipboard: "));
    clip().hold_by_other_program(true);
    EXPECT_TRUE(write_image_to_clipboard(clip(), png, "").error().to_string().starts_with("open clipboard: "));
    clip().hold_by_other_program(false);
    EXPECT_TRUE(write_image_to_clipboard(clip(), {1, 2, 3}, "").error().to_string().starts_with("read clipboard image: "));
}

TEST_F(ClipboardWindowTest, PasteIntoAnotherProgram) {
    seed({{1, "hello", std::nullopt, false, now_unix_ms()}});
    const auto target = other_program_window();
    ASSERT_TRUE(open_clipboard_history_from_shortcut(app()));
    auto window = app().get_window(kClipboardWindow);
    ASSERT_TRUE(window);
    EXPECT_TRUE(CHECKED_VALUE(window->is_visible()));
    EXPECT_EQ(history_->paste_target().window, target);

    auto response = call("paste_clipboard_entry", {{"id", 1}});
    ASSERT_EQ(response.kind, fw::InvokeResponse::Kind::Json);
    EXPECT_EQ(core::json::to_text(response.value), R"({"pasted":true})");
    // Each pair is a key code and whether it is a release: Ctrl down, V down, V up, Ctrl up. Ctrl
    // has to enclose V, or the target would receive a plain letter.
    EXPECT_EQ(desktop_->input_journal(), (std::vector<desktop::KeyInput>{{0x11, false}, {0x56, false}, {0x56, true}, {0x11, true}}));
    EXPECT_EQ(desktop_->foreground_window(), target);
    EXPECT_FALSE(CHECKED_VALUE(window->is_visible()));
    EXPECT_EQ(CHECKED_VALUE(clip().read_text()), "hello");
    EXPECT_TRUE(notifications().empty());
}

TEST_F(ClipboardWindowTest, PasteWhenTheTargetClosedNotifiesAndKeepsTheItem) {
    seed({{1, "kept", std::nullopt, false, now_unix_ms()}});
    const auto target = other_program_window();
    ASSERT_TRUE(open_clipboard_history_from_shortcut(app()));
    // The target disappears after it was recorded but before the paste, so the stored handle no
    // longer leads to a window.
    ASSERT_TRUE(desktop_->destroy_window(target));
    auto response = call("paste_clipboard_entry", {{"id", 1}});
    EXPECT_EQ(core::json::to_text(response.value), R"({"pasted":false})");
    // Keys sent now would reach whatever window happens to be in front, so none may be sent.
    EXPECT_TRUE(desktop_->input_journal().empty());
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_EQ(notifications()[0].title, "Clipboard history");
    EXPECT_EQ(notifications()[0].body, "Copied. Zolmi couldn't paste it for you, so press Ctrl+V.");
    // The copy is made even though the paste fails, which is what lets the user press Ctrl+V as
    // the notification says.
    EXPECT_EQ(CHECKED_VALUE(clip().read_text()), "kept");
}

TEST_F(ClipboardWindowTest, ShortcutTogglesAndOwnWindowGetsTheFocusBack) {
    auto main = fw::WindowBuilder(app(), "main", "index.html").build();
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(main->set_focus());
    ASSERT_TRUE(open_clipboard_history_from_shortcut(app()));
    // With one of the program's own windows in front, its label is kept for handing the focus
    // back, and the paste target is marked as not outside.
    EXPECT_EQ(history_->app_window(), "main");
    EXPECT_FALSE(history_->paste_target().outside);
    auto window = app().get_window(kClipboardWindow);
    ASSERT_TRUE(window && CHECKED_VALUE(window->is_visible()));
    EXPECT_EQ(window->inner_size()->width, 1229u);
    bool opened = false;
    for (const auto& e : app().emitted_events()) opened |= e.name == "clipboard-history-opened";
    EXPECT_TRUE(opened);

    ASSERT_TRUE(open_clipboard_history_from_shortcut(app()));  // pressed again: hides
    EXPECT_FALSE(CHECKED_VALUE(window->is_visible()));
    EXPECT_TRUE(CHECKED_VALUE(main->is_focused()));
    // The label is cleared on hiding, so the next opening starts without a stale window to return
    // to.
    EXPECT_FALSE(history_->app_window());

    // With the history switched off the shortcut still reports success but leaves the window
    // hidden.
    history_->enabled = false;
    ASSERT_TRUE(open_clipboard_history_from_shortcut(app()));
    EXPECT_FALSE(CHECKED_VALUE(window->is_visible()));
}

}  // namespace
}  // namespace zolmi::clipboard::test
