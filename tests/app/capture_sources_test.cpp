// Choosing what to record, through the executable's front-end bridge.

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "core/encoding.hpp"
#include "core/image.hpp"
#include "support/app_child.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using test::AppChild;

// These tests start the program with its bridge on standard input and output and talk to it in
// JSON lines, one fresh process and temporary profile per test. Two kinds of request share one id
// counter: commands sent as the main window, and sim requests that move the pretend pointer and
// keys or report the windows. Sending and waiting are separate steps, so a pick can stay open
// while later requests supply the click that ends it. The tests end by closing standard input and
// expecting exit code 0.
class CaptureSources : public testing::Test {
protected:
    test::Environment env() { return test::profile_environment(home_); }

    // Answers to other requests met on the way wait for their own turn (a
    // pick may answer while the test polls).
    static nlohmann::json answer(AppChild& app, int id) { return app.answer(id); }
    // Returns the id without waiting, for commands whose answer depends on something the test does
    // next; pass that id to answer() later. Use call() when nothing has to happen in between.
    int send(AppChild& app, const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
        int id = next_id_++;
        app.send({{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}});
        return id;
    }
    nlohmann::json call(AppChild& app, const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
        return answer(app, send(app, cmd, std::move(args)));
    }
    // Takes its id from the same counter as send(), so a sim answer cannot be mistaken for that of
    // a command still pending.
    nlohmann::json sim(AppChild& app, const std::string& verb, nlohmann::json args = nlohmann::json::object()) {
        int id = next_id_++;
        app.send({{"id", id}, {"sim", verb}, {"args", std::move(args)}});
        return answer(app, id);
    }
    // Asks for a new window list at each call, so the result is a snapshot and must be fetched
    // again after a change. An unknown label gives null, and a field read from that null is null
    // too, which equals neither true nor false.
    nlohmann::json own_window(AppChild& app, const std::string& label) {
        const nlohmann::json windows = sim(app, "windows");
        for (const auto& w : windows["ok"]["app"]) {
            if (w["label"] == label) return w;
        }
        return nullptr;
    }
    // The click wait frames the window under the pointer once it runs.
    bool highlight_shown(AppChild& app) {
        // There is no sleep in the loop: each round waits for a bridge answer, which paces it. The
        // limit turns a highlight that never appears into a failed assertion instead of a hang.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < limit) {
            if (own_window(app, "source-highlight")["visible"] == true) return true;
        }
        return false;
    }

    test::TempDir home_;
    int next_id_ = 1;
};

// Returns an image, so it can't use the ASSERT macros, which need a void function. It records the
// failure and hands back an empty image, and the size checks of the caller then fail as well.
core::RgbaImage decode_thumbnail(const nlohmann::json& answer) {
    EXPECT_TRUE(answer.contains("ok") && answer["ok"].is_string()) << answer.dump();
    if (!answer["ok"].is_string()) return {};
    std::string text = answer["ok"];
    const std::string prefix = "data:image/png;base64,";
    EXPECT_TRUE(text.starts_with(prefix));
    auto png = core::base64_decode(text.substr(prefix.size()));
    auto image = core::decode_png(CHECKED_VALUE(png));
    EXPECT_TRUE(image);
    return image ? *image : core::RgbaImage{};
}

TEST_F(CaptureSources, ListingAndThumbnails) {
    AppChild app({"--bridge=stdio"}, env());
    auto listing = call(app, "list_capture_sources");
    ASSERT_TRUE(listing.contains("ok")) << listing.dump();
    const auto& list = listing["ok"];
    ASSERT_EQ(list["displays"].size(), 1u);
    EXPECT_EQ(list["displays"][0]["width"], 1920);
    ASSERT_EQ(list["windows"].size(), 3u);  // the program's own windows are not listed
    EXPECT_EQ(list["windows"][0]["app_name"], "notepad.exe");

    // The width is scaled to 256 and the height follows the display's shape: 1080 * 256 / 1920 =
    // 144.
    auto display = decode_thumbnail(call(app, "get_source_thumbnail", {{"source", {{"type", "display"}, {"id", 0}}}}));
    EXPECT_EQ(display.width, 256u);
    EXPECT_EQ(display.height, 144u);
    auto area = decode_thumbnail(call(app, "get_source_thumbnail",
                                      {{"source", {{"type", "area"}, {"display_id", 0}, {"x", 10}, {"y", 10},
                                                   {"width", 50}, {"height", 50}}}}));
    EXPECT_EQ(area.width, 256u);  // the whole display, not the area
    const std::uint32_t notepad = list["windows"][0]["id"];
    auto window = decode_thumbnail(call(app, "get_source_thumbnail", {{"source", {{"type", "window"}, {"id", notepad}}}}));
    EXPECT_EQ(window.width, 256u);
    // 640 * 256 / 900 is 182.04, which becomes 182.
    EXPECT_EQ(window.height, 182u);  // 900 x 640
    EXPECT_EQ(call(app, "get_source_thumbnail", {{"source", {{"type", "window"}, {"id", 99}}}})["ok"], nullptr);
    EXPECT_EQ(call(app, "get_source_thumbnail", {{"source", {{"type", "camera"}, {"device_id", "cam"}}}})["ok"],
              nullptr);
    // A source type the command doesn't know is refused while its arguments are read. Only the
    // start of the message is compared, so the detail after it may change.
    const std::string refused = call(app, "get_source_thumbnail", {{"source", {{"type", "screen"}}}})["err"];
    EXPECT_TRUE(refused.starts_with("invalid args `source` for command `get_source_thumbnail`")) << refused;
    app.close_stdin();
    EXPECT_EQ(app.wait_exit().code, 0);
}

TEST_F(CaptureSources, PickAWindowAtAClickOrLeaveWithEscape) {
    AppChild app({"--bridge=stdio"}, env());
    auto list = call(app, "list_capture_sources")["ok"];
    const std::uint32_t notepad = list["windows"][0]["id"];

    // The pointer rests on Notepad; the click wait frames it, a press picks it.
    sim(app, "input", {{"x", 300}, {"y", 300}, {"keys", {{"left", false}}}});
    // Sent without waiting, because the answer comes only after the press below; call() would
    // block here.
    const int pick = send(app, "pick_window_at_click");
    // The press must not be sent before the click wait is running, and the visible highlight is
    // the sign that it is.
    ASSERT_TRUE(highlight_shown(app));
    EXPECT_EQ(own_window(app, "main")["visible"], false);  // the panel is out of the way
    auto frame = own_window(app, "source-highlight");
    // The frame spans x from 160 to 1060, so the pointer at 300 lies inside it.
    EXPECT_EQ(frame["x"], 160);
    EXPECT_EQ(frame["width"], 900);
    sim(app, "input", {{"keys", {{"left", true}}}});
    auto picked = answer(app, pick);
    EXPECT_EQ(picked["ok"], notepad) << picked.dump();
    // The button is let go so that the second pick doesn't start with it already held down.
    sim(app, "input", {{"keys", {{"left", false}}}});
    EXPECT_EQ(own_window(app, "main")["visible"], true);
    EXPECT_EQ(own_window(app, "main")["focused"], true);
    EXPECT_EQ(own_window(app, "source-highlight")["visible"], false);

    // The highlight was seen hidden just above, so when it shows again it belongs to this second
    // pick.
    const int escape = send(app, "pick_window_at_click");
    ASSERT_TRUE(highlight_shown(app));
    sim(app, "input", {{"keys", {{"escape", true}}}});
    EXPECT_EQ(answer(app, escape)["ok"], nullptr);
    sim(app, "input", {{"keys", {{"escape", false}}}});
    EXPECT_EQ(own_window(app, "main")["visible"], true);
    EXPECT_EQ(sim(app, "input", {{"keys", {{"thumb", true}}}})["err"], "unknown key: thumb");
    app.close_stdin();
    EXPECT_EQ(app.wait_exit().code, 0);
}

// Searches a list the caller already has, by window handle. Null means the handle isn't on the
// desktop.
nlohmann::json desktop_window(const nlohmann::json& windows, std::uint64_t hwnd) {
    for (const auto& w : windows["ok"]["desktop"]) {
        if (w["hwnd"] == hwnd) return w;
    }
    return nullptr;
}

TEST_F(CaptureSources, OverlaysThroughTheBridgeStayOutOfCaptures) {
    AppChild app({"--bridge=stdio"}, env());
    auto shown = call(app, "show_area_select",
                      {{"rect", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}, {"purpose", "video"}});
    EXPECT_EQ(shown["ok"], nullptr) << shown.dump();
    EXPECT_EQ(call(app, "show_area_select",
                   {{"rect", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}, {"purpose", "bubble"}})["err"]
                  .get<std::string>()
                  .starts_with("invalid args `purpose`"),
              true);
    auto layout = call(app, "set_recording_controls_layout",
                       {{"rect", {{"x", 100}, {"y", 100}, {"width", 1000}, {"height", 800}}}});
    EXPECT_EQ(layout["ok"], nullptr) << layout.dump();
    // Taken once both the area selection and the recording controls have been asked for, so one
    // list covers all three overlays.
    auto windows = sim(app, "windows");
    for (const std::string label : {"area-select", "stop-controls", "recording-hint"}) {
        auto own = own_window(app, label);
        // The program's own list gives the handle for a label; the capture flag is read from the
        // desktop's entry with that handle.
        EXPECT_EQ(desktop_window(windows, own["hwnd"].get<std::uint64_t>())["exclude_from_capture"], true) << label;
    }
    auto bar = own_window(app, "stop-controls");
    // The bar starts 22 to the right of the rectangle's left edge: 100 + 22 = 122.
    EXPECT_EQ(bar["x"], 122);
    EXPECT_EQ(bar["width"], 64);
    EXPECT_EQ(call(app, "complete_area_select", {{"rect", {{"x", 10}, {"y", 20}, {"width", 100}}}})["err"]
                  .get<std::string>()
                  .find("height") != std::string::npos,
              true);
    EXPECT_EQ(call(app, "complete_area_select", {{"rect", {{"x", 10}, {"y", 20}, {"width", 100}, {"height", 50}}}})["ok"],
              nullptr);
    // The raw text is kept because nlohmann::json sorts object keys: once parsed, the order would
    // read height, width, x, y whatever was sent.
    const auto done_text = app.event_text("area-select-done");
    ASSERT_TRUE(done_text);
    // The keys as the front end reads them: x, y, width, height.
    EXPECT_NE(done_text->find(R"("payload":{"x":)"), std::string::npos) << *done_text;
    EXPECT_LT(done_text->find(R"("y":)"), done_text->find(R"("width":)")) << *done_text;
    EXPECT_LT(done_text->find(R"("width":)"), done_text->find(R"("height":)")) << *done_text;
    const auto done = nlohmann::json::parse(*done_text);
    EXPECT_EQ(done["target"], "main");
    EXPECT_EQ(done["payload"]["width"], 100.0);
    // Commands from this class name main as their window, which is why this one is turned down.
    EXPECT_EQ(call(app, "set_recording_hint_bounds", {{"bounds", {{"x", 1}, {"y", 1}, {"width", 1}, {"height", 1}}}})["err"],
              "Invalid recording hint bounds");  // only the hint's own page may
    EXPECT_EQ(call(app, "get_recording_controls_hint")["ok"], nullptr);
    app.close_stdin();
    EXPECT_EQ(app.wait_exit().code, 0);
}

}  // namespace
}  // namespace zolmi
