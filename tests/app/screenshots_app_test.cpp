// Screenshots through the program and its front-end bridge: the panel takes
// a display screenshot that lands in Pictures and shares it, and the
// screenshot shortcut asks the panel for one.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/image.hpp"
#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_screenshots.hpp"
#include "support/fake_service.hpp"
#include "support/program_test.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;
using test::AppChild;

// Each test describes a small simulated desktop in a JSON file, starts the program on it and then
// plays the front end: it sends commands as the "main" window and checks answers, events, files
// and the requests that reach the fake service.
class ScreenshotsThroughTheProgram : public test::ProgramTest {
protected:
    std::unique_ptr<AppChild> launch() {
        const auto scenario = home_ / "desktop.json";
        // One 640 by 360 display with a single window at (40, 30), 200 wide and 100 high. The
        // pixel checks in the first test repeat these numbers and the colour, so change them
        // together.
        nlohmann::json doc = {{"monitors",
                               {{{"device_name", "\\\\.\\DISPLAY1"},
                                 {"x", 0},
                                 {"y", 0},
                                 {"width", 640},
                                 {"height", 360},
                                 {"primary", true},
                                 {"taskbar", "bottom"}}}},
                              {"windows",
                               {{{"title", "Notes"}, {"app_name", "notes.exe"}, {"process_id", 4100},
                                 {"x", 40}, {"y", 30}, {"width", 200}, {"height", 100}, {"colour", "#3366cc"}}}}};
        // The temporary stream closes at the end of this statement, so the scenario is fully
        // written before the program is given its path.
        std::ofstream(scenario) << doc.dump();
        // A user past the setup flow: no welcome window over the screen.
        test::finish_onboarding_in_profile(home_ / "data");
        // Pointing the pictures folder into the test's home makes the saved path predictable and
        // keeps screenshots out of the real user's folder.
        return test::launch_in_profile_with(home_, {"--desktop=" + scenario.string(), "--service-origin=" + service_.origin() + "/"},
                                            {{"XDG_PICTURES_DIR", (home_ / "Pictures").string()}}, home_ / "app.log");
    }
    nlohmann::json command(AppChild& app, std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
        return call(app, {{"cmd", cmd}, {"window", "main"}, {"args", std::move(args)}});
    }

    test::FakeScreenshots shots_{service_};
};

TEST_F(ScreenshotsThroughTheProgram, PanelScreenshotLandsInPicturesAndItsLinkOnTheClipboard) {
    auto app = launch();
    sign_in(*app);
    ASSERT_EQ(command(*app, "update_screenshot_editor", {{"enabled", false}})["ok"], nullptr);

    // Sent by hand instead of through command(), because the key order check needs the raw answer
    // text. Taking the id from the shared counter keeps later calls from reusing it.
    const int id = ++bridge_.last_id;
    app->send({{"id", id}, {"cmd", "capture_screenshot"}, {"window", "main"},
               {"args", {{"mode", "display"}, {"upload", true}}}});
    auto text = app->answer_text(id);
    ASSERT_TRUE(text);
    auto shot = nlohmann::json::parse(*text);
    ASSERT_TRUE(shot.contains("ok")) << *text;
    std::vector<std::string> keys;
    // A plain json object sorts its keys, so the text is parsed a second time into a type that
    // keeps the order on the wire.
    const auto ordered = nlohmann::ordered_json::parse(*text);
    for (const auto& item : ordered["ok"].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "shareUrl", "clipboard", "uploadError", "shareUpdated", "editing"}));
    const auto& result = shot["ok"];
    EXPECT_EQ(result["clipboard"], "link");
    EXPECT_EQ(result["shareUrl"], shots_.share_url("shot-1"));
    EXPECT_EQ(result["editing"], false);
    const std::filesystem::path path = result["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), home_ / "Pictures" / "Zolmi Screenshots");

    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto image = core::decode_png(bytes);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 640u);
    ASSERT_EQ(image->height, 360u);
    // The simulated screen: diagonal bands of blue over red 0x20, green 0x40,
    // all moved by one frame count, with the other program's window on it.
    const std::uint8_t phase = image->pixels[2];
    // At (0, 0) the blue value is the frame offset alone. With a phase of 250, the pixel at (4, 5)
    // must hold 259 modulo 256, which is 3.
    std::size_t band_pixels = 0;
    for (std::uint32_t y = 0; y < image->height; ++y) {
        for (std::uint32_t x = 0; x < image->width; ++x) {
            const std::uint8_t* p = &image->pixels[(static_cast<std::size_t>(y) * image->width + x) * 4];
            ASSERT_EQ(p[3], 255);
            // The window's edges are half-open: 40 + 200 = 240 and 30 + 100 = 130.
            if (x >= 40 && x < 240 && y >= 30 && y < 130) {
                ASSERT_EQ(std::vector<int>(p, p + 3), (std::vector<int>{0x33, 0x66, 0xcc})) << x << "," << y;
            } else {
                // Pixels outside the window are counted, not asserted, so other things drawn on
                // the desktop do not fail the test.
                band_pixels += p[0] == 0x20 && p[1] == 0x40 && p[2] == static_cast<std::uint8_t>(phase + x + y);
            }
        }
    }
    // The window covers 20000 of the 230400 pixels, and more than 115200 must match the bands.
    EXPECT_GT(band_pixels, 640u * 360u / 2);
    EXPECT_EQ(call(*app, {{"sim", "read_clipboard"}})["ok"], shots_.share_url("shot-1"));
    EXPECT_EQ(service_.requests("POST", test::kScreenshotsRoute).size(), 1u);
}

TEST_F(ScreenshotsThroughTheProgram, ScreenshotShortcutAsksThePanel) {
    auto app = launch();
    EXPECT_EQ(call(*app, {{"sim", "press_shortcut"}, {"args", {{"shortcut", "Alt+Shift+Digit2"}}}})["ok"], true);
    auto event = bridge_.wait_event(*app, "screenshot-shortcut", 60s);
    ASSERT_FALSE(event.is_null());
    EXPECT_EQ(event["target"], "main");
    EXPECT_EQ(event["payload"], "area");
    // The panel answers with the capture; cancelling the overlay ends it.
    auto id = bridge_.last_id + 1;
    // Sent without waiting for its answer, which comes only once the area selection ends.
    app->send({{"id", id}, {"cmd", "capture_screenshot"}, {"window", "main"},
               {"args", {{"mode", "area"}, {"upload", false}}}});
    ASSERT_FALSE(bridge_.wait_event(*app, "area-select-purpose", 60s).is_null());
    // The pending capture holds this id, so the counter moves up to it before the cancel call
    // draws its own.
    bridge_.last_id = id;
    EXPECT_EQ(call(*app, {{"cmd", "cancel_area_select"}, {"window", "area-select"}, {"args", nlohmann::json::object()}})["ok"],
              nullptr);
    // The cancel command itself succeeds; the waiting capture is what reports the error.
    EXPECT_EQ(app->answer(id)["err"], "cancelled");
    // is_empty throws for a path that does not exist, so this also requires the folder to be
    // there.
    EXPECT_TRUE(std::filesystem::is_empty(home_ / "Pictures" / "Zolmi Screenshots"));  // no file
}

}  // namespace
}  // namespace zolmi
