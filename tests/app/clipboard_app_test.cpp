// The clipboard history through the program and its front-end bridge: a
// history kept from an earlier run is listed, an image entry goes back on
// the clipboard in its three formats, a paste with nowhere to go leaves the
// item on the clipboard with a notification, and a kill during a save loses
// nothing but the change being written.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "clipboard/clip_entry.hpp"
#include "clipboard/clip_images.hpp"
#include "clipboard/clipboard_watcher.hpp"
#include "core/encoding.hpp"
#include "core/image.hpp"
#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/checked.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using test::AppChild;
namespace fs = std::filesystem;

// The tests write a clipboard history into a temporary profile before the program starts, then
// list, copy, paste and delete its entries through the bridge. The image files and the history
// entry are tied together by the image's hash, which the tests later compare with what the program
// reports. The profile outlives a single launch, so a test can kill the program and start it again
// on whatever reached the disk. Commands go out as the clipboard window, while sim requests play
// the rest of the desktop: other windows, key presses and the system clipboard.
class ClipboardThroughTheProgram : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(profile() / "clipboard-images");
        // 4 by 3 pixels at four bytes each, so 48 bytes, all of them 200.
        core::RgbaImage image{4, 3, std::vector<std::uint8_t>(4 * 3 * 4, 200)};
        auto candidate = clipboard::make_image_candidate(CHECKED_VALUE(core::encode_png(image)), true);
        ASSERT_TRUE(candidate);
        hash_ = candidate->hash;
        // Both files carry the hash in their names and the entry below holds the same hash, so a
        // change to the naming has to be made here too.
        write(profile() / "clipboard-images" / (hash_ + ".png"), candidate->png);
        write(profile() / "clipboard-images" / (hash_ + "-thumb.png"), candidate->thumbnail);
        const std::int64_t now = clipboard::now_unix_ms();
        // Newest first, the order the tests expect back: the image with id 2 is at index 0, and
        // the favorite text with id 1, a second older, at index 1.
        std::vector<clipboard::ClipEntry> entries = {
            {2, "caption", clipboard::ClipImage{hash_, 4, 3, candidate->png.size()}, false, now},
            {1, "kept text", std::nullopt, true, now - 1000}};
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a test launches the program.
        std::ofstream(profile() / "clipboard-history.json") << core::json::to_text(clipboard::clip_entries_json(entries));
    }

    // Opened as binary so that no byte of the PNG is changed as a line ending.
    static void write(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    fs::path profile() const { return home_.path() / "data" / "com.zolmi.desktopapp"; }

    // Can be called more than once in a test. The transcript is cleared first, so that messages
    // from an earlier process aren't taken for those of the new one.
    std::unique_ptr<AppChild> launch() {
        bridge_.clear();
        return test::launch_in_profile_with(home_, {"--service-origin=" + service_.origin()}, {}, home_ / "clipboard.log");
    }
    nlohmann::json call(AppChild& app, nlohmann::json message) { return bridge_.call(app, std::move(message)); }
    nlohmann::json cmd(AppChild& app, const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        return call(app, {{"window", "clipboard"}, {"cmd", name}, {"args", std::move(args)}});
    }
    nlohmann::json sim(AppChild& app, const std::string& verb, nlohmann::json args = nlohmann::json::object()) {
        return call(app, {{"sim", verb}, {"args", std::move(args)}});
    }

    test::TempDir home_;
    test::FakeService service_;
    test::BridgeTranscript bridge_;
    std::string hash_;
};

TEST_F(ClipboardThroughTheProgram, KeptHistoryCopiesAndPastesBack) {
    auto app = launch();
    auto listed = cmd(*app, "get_clipboard_history");
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    ASSERT_EQ(listed["ok"].size(), 2u);
    EXPECT_EQ(listed["ok"][0]["image"]["hash"], hash_);
    EXPECT_EQ(listed["ok"][1]["favorite"], true);

    auto copied = cmd(*app, "copy_clipboard_entry", {{"id", 2}});
    EXPECT_EQ(copied["ok"], nullptr) << copied.dump();
    auto formats = sim(*app, "read_clipboard_formats");
    // Stops the test on a wrong count, since the lines below index all three formats.
    ASSERT_EQ(formats["ok"].size(), 3u) << formats.dump();
    EXPECT_EQ(formats["ok"][0]["format"], "png");
    EXPECT_EQ(formats["ok"][1]["format"], "dib");
    EXPECT_EQ(formats["ok"][2]["text"], "caption");

    // Opened by no shortcut there is nowhere to paste: the item stays on the
    // clipboard and the person is told to press Ctrl+V.
    auto pasted = cmd(*app, "paste_clipboard_entry", {{"id", 1}});
    // The whole object is compared, so a further field in the answer would fail here.
    EXPECT_EQ(pasted["ok"], nlohmann::json({{"pasted", false}})) << pasted.dump();
    EXPECT_EQ(sim(*app, "read_clipboard")["ok"], "kept text");
    auto shown = sim(*app, "notifications")["ok"];
    // Exactly one notification, although an entry was also copied above: the plain copy raised
    // none.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["body"], "Copied. Zolmi couldn't paste it for you, so press Ctrl+V.");
    // No keystrokes were sent anywhere, in line with the answer that nothing was pasted.
    EXPECT_TRUE(sim(*app, "input_journal")["ok"].empty());

    // Text made only of spaces counts as empty.
    EXPECT_EQ(cmd(*app, "edit_clipboard_entry", {{"id", 1}, {"text", "  "}})["err"],
              "An item can't be empty. Delete it instead.");
    EXPECT_EQ(cmd(*app, "clipboard_image", {{"id", 2}})["ok_base64"].is_string(), true);
}

TEST_F(ClipboardThroughTheProgram, KillDuringASaveLosesOnlyThatChange) {
    auto app = launch();
    // An answer here shows the program is up and serving the history before the change is sent.
    ASSERT_TRUE(cmd(*app, "get_clipboard_history").contains("ok"));
    // The change is sent and the program killed at once, wherever its save is.
    app->send({{"id", 900}, {"window", "clipboard"}, {"cmd", "delete_clipboard_entry"}, {"args", {{"id", 2}}}});
    ::kill(app->pid(), SIGKILL);
    // The killed process has to be gone before the next launch uses the same profile.
    app->wait_exit();
    app.reset();

    auto again = launch();
    auto listed = cmd(*again, "get_clipboard_history");
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    const auto count = listed["ok"].size();
    // Two entries if the kill came before the deletion was saved, one if it came after. The text
    // entry is last in both cases.
    EXPECT_TRUE(count == 1 || count == 2) << listed.dump();
    EXPECT_EQ(listed["ok"].back()["text"], "kept text");
    EXPECT_FALSE(fs::exists(profile() / "clipboard-history.json.bad"));
}

TEST_F(ClipboardThroughTheProgram, CopyElsewhereOpenWithTheShortcutAndPasteBack) {
    auto app = launch();
    // Another program's window is in front; what it copies is recorded.
    std::uint64_t other = 0;
    const auto windows = sim(*app, "windows");
    for (const auto& w : windows["ok"]["desktop"]) {
        if (w["visible"] == true && w["app_name"] != "zolmi-desktop.exe" && w["title"] != "") {
            other = w["hwnd"].get<std::uint64_t>();
            break;
        }
    }
    // Handle 0 stands for no match: the loop wants a visible window with a title that belongs to
    // another program.
    ASSERT_NE(other, 0u);
    ASSERT_EQ(sim(*app, "set_foreground", {{"window", other}})["ok"], true);
    sim(*app, "put_clipboard", {{"formats", {{{"format", "text"}, {"text", "from another program"}}}}});
    nlohmann::json listed;
    // The copy is recorded some time after the sim call returns, so the list is polled, with 200
    // pauses of 50 ms or about 10 seconds at most. Three entries are the two kept ones and the new
    // one.
    for (int i = 0; i < 200; ++i) {
        listed = cmd(*app, "get_clipboard_history")["ok"];
        if (listed.size() == 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(listed.size(), 3u) << listed.dump();
    EXPECT_EQ(listed[0]["text"], "from another program");
    const auto id = listed[1]["id"];  // the kept image entry

    // Pressed while the other window is in front, which gives the paste somewhere to go, unlike in
    // the first test. The paste waits for the opened event below.
    EXPECT_EQ(sim(*app, "press_shortcut", {{"shortcut", "Control+Shift+KeyV"}})["ok"], true);
    ASSERT_FALSE(bridge_.wait_event(*app, "clipboard-history-opened").is_null());
    auto pasted = cmd(*app, "paste_clipboard_entry", {{"id", id}});
    EXPECT_EQ(pasted["ok"], nlohmann::json({{"pasted", true}})) << pasted.dump();
    EXPECT_EQ(sim(*app, "input_journal")["ok"].size(), 4u);
    auto formats = sim(*app, "read_clipboard_formats")["ok"];
    ASSERT_EQ(formats.size(), 3u);
    EXPECT_EQ(formats[0]["format"], "png");
    // The item copied back is recorded again, at the front, with its hash.
    for (int i = 0; i < 200; ++i) {
        // The front entry is the other program's text until the image is recorded again, so an
        // image there marks the end of the wait.
        listed = cmd(*app, "get_clipboard_history")["ok"];
        if (listed[0].contains("image")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(listed[0]["image"]["hash"], hash_);
    // Still three: the image moved from index 1 to the front and was not added a second time.
    EXPECT_EQ(listed.size(), 3u);
}

}  // namespace
}  // namespace zolmi
