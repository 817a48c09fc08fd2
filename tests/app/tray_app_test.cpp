// The tray and the main panel through the program and its front-end bridge:
// the menu a person sees, the panel opening beside the icon for the
// taskbar's edge, recording from the tray menu alone, the quit guard with
// its abandonment report, and a second launch handing over its link.

#include <memory>
#include <mutex>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/eventually.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/program_test.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;
using test::AppChild;

class TrayThroughTheProgram : public test::ProgramTest {
protected:
    std::unique_ptr<AppChild> launch(const std::string& name, const std::string& taskbar = "bottom",
                                     std::vector<std::string> extra = {}) {
        const auto scenario = home_ / (name + ".json");
        nlohmann::json doc = {{"monitors",
                               {{{"device_name", "\\\\.\\DISPLAY1"},
                                 {"x", 0},
                                 {"y", 0},
                                 {"width", 1280},
                                 {"height", 720},
                                 {"primary", true},
                                 {"taskbar", taskbar}}}},
                              {"capture", {{"refresh_hz", 30}}}};
        std::ofstream(scenario) << doc.dump();
        // A user who went through the setup flow: signed out, the panel comes
        // forward at launch.
        test::finish_onboarding_in_profile(home_ / "data");
        bridge_.clear();
        std::vector<std::string> args{"--desktop=" + scenario.string(), "--service-origin=" + service_.origin()};
        args.insert(args.end(), extra.begin(), extra.end());
        return test::launch_in_profile_with(home_, std::move(args), {}, home_ / (name + ".log"));
    }

    nlohmann::json wait_event(AppChild& app, std::string_view name, std::chrono::seconds limit = 30s) {
        return bridge_.wait_event(app, name, limit);
    }

    // The next state event of that phase.
    bool wait_phase(AppChild& app, std::string_view phase) {
        while (true) {
            auto event = wait_event(app, "recording-state-changed");
            if (event.is_null()) return false;
            if (event["payload"]["phase"] == phase) return true;
        }
    }

    nlohmann::json tray(AppChild& app) { return call(app, {{"sim", "tray"}})["ok"][0]; }
    std::vector<std::string> menu_ids(AppChild& app) {
        std::vector<std::string> ids;
        const auto shown = tray(app);
        for (const auto& item : shown["menu"]) ids.push_back(item.value("id", "-"));
        return ids;
    }
    nlohmann::json window(AppChild& app, std::string_view label) {
        const auto answer = call(app, {{"sim", "windows"}});
        for (const auto& w : answer["ok"]["app"]) {
            if (w["label"] == label) return w;
        }
        return nullptr;
    }
    std::size_t count(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& e : bridge_.lines) n += e.value("event", "") == name;
        return n;
    }

    std::string log_text(const std::string& name) const {
        std::ifstream in(home_ / (name + ".log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(TrayThroughTheProgram, PanelOpensBesideTheIconForTheTaskbarsEdge) {
    struct Case {
        const char* edge;
        int x;  // logical = physical at scale 1
        int y;
    };
    // Monitor 1280 x 720 with a 48 px taskbar; the icon 24 x 24, 120 px from
    // the far end of its notification area; the panel 340 x 503.
    for (const auto& c : {Case{"bottom", 1280 - 340 - 8, 672 - 503 - 8}, Case{"top", 1280 - 340 - 8, 48},
                          Case{"left", 48 + 8, 720 - 503 - 8}, Case{"right", 1232 - 340 - 8, 720 - 503 - 8}}) {
        SCOPED_TRACE(c.edge);
        auto app = launch(c.edge, c.edge);
        auto shown = tray(*app);
        EXPECT_EQ(shown["id"], "zolmi-tray");
        EXPECT_EQ(shown["tooltip"], "Zolmi");
        EXPECT_EQ(menu_ids(*app), (std::vector<std::string>{"sign_in", "-", "open_window", "whats_new",
                                                            "check_updates", "-", "quit"}));
        EXPECT_EQ(shown["menu"][0]["text"], "Sign in to Zolmi…");

        // Signed out, the panel is up at launch; a click on the icon puts it
        // away, the next one brings it beside the icon.
        ASSERT_TRUE(window(*app, "main")["visible"]);
        ASSERT_EQ(call(*app, {{"sim", "click_tray_icon"}})["ok"], nullptr);
        EXPECT_FALSE(window(*app, "main")["visible"]);
        EXPECT_FALSE(wait_event(*app, "panel-dismissed").is_null());
        ASSERT_EQ(call(*app, {{"sim", "click_tray_icon"}})["ok"], nullptr);
        auto main = window(*app, "main");
        ASSERT_TRUE(main["visible"]) << main.dump();
        EXPECT_EQ(main["x"], c.x) << main.dump();
        EXPECT_EQ(main["y"], c.y) << main.dump();
        // The pop-over grows to what its page needs, within the work area.
        EXPECT_EQ(call(*app, {{"cmd", "set_popover_height"}, {"window", "main"}, {"args", {{"height", 900}}}})["ok"],
                  (std::string(c.edge) == "left" || std::string(c.edge) == "right" ? 720 : 672) - 24);
        EXPECT_EQ(call(*app, {{"cmd", "set_popover_height"}, {"window", "main"}, {"args", {{"height", nullptr}}}})
                      .contains("err"),
                  true);

        // A right click only opens the menu.
        ASSERT_EQ(call(*app, {{"sim", "click_tray_icon"}, {"args", {{"button", "right"}}}})["ok"], nullptr);
        EXPECT_TRUE(window(*app, "main")["visible"]);
        app->close_stdin();
        EXPECT_EQ(app->wait_exit().code, 0);
    }
}

TEST_F(TrayThroughTheProgram, RecordingFromTheTrayMenuAlone) {
    auto app = launch("record");
    sign_in(*app);
    EXPECT_EQ(menu_ids(*app)[0], "start_record");

    // Start: the panel comes up and asks its page for the source picker twice.
    ASSERT_EQ(call(*app, {{"sim", "click_tray_item"}, {"args", {{"id", "start_record"}}}})["ok"], nullptr);
    ASSERT_FALSE(wait_event(*app, "request-source-picker").is_null());
    ASSERT_FALSE(wait_event(*app, "request-source-picker").is_null());
    EXPECT_TRUE(window(*app, "main")["visible"]);

    // The page starts the recording; the panel gets out of the way.
    auto started = call(*app, {{"cmd", "start_recording"},
                               {"window", "main"},
                               {"args", {{"mode", "local"}, {"countdownSeconds", 0}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_TRUE(wait_phase(*app, "recording"));
    EXPECT_FALSE(window(*app, "main")["visible"]);
    auto shown = tray(*app);
    EXPECT_EQ(menu_ids(*app), (std::vector<std::string>{"stop_record", "pause_record", "cancel_record", "-",
                                                        "open_window", "-", "quit"}));
    ASSERT_TRUE(shown.contains("icon"));
    EXPECT_EQ(shown["icon"]["width"], 18);
    auto pixels = core::base64_decode(shown["icon"]["rgba_base64"].get<std::string>());
    ASSERT_TRUE(pixels);
    ASSERT_EQ(pixels->size(), 18u * 18u * 4u);
    const std::size_t centre = (9 * 18 + 9) * 4;
    EXPECT_EQ((std::vector<std::uint8_t>(pixels->begin() + centre, pixels->begin() + centre + 4)),
              (std::vector<std::uint8_t>{255, 77, 41, 255}));
    EXPECT_EQ((*pixels)[3], 0);  // a transparent corner

    ASSERT_EQ(call(*app, {{"sim", "click_tray_item"}, {"args", {{"id", "pause_record"}}}})["ok"], nullptr);
    ASSERT_TRUE(wait_phase(*app, "paused"));
    EXPECT_EQ(menu_ids(*app)[0], "resume_record");
    ASSERT_EQ(call(*app, {{"sim", "click_tray_item"}, {"args", {{"id", "resume_record"}}}})["ok"], nullptr);
    ASSERT_TRUE(wait_phase(*app, "recording"));

    // Stop from the menu; the panel that was open at the start comes back.
    ASSERT_EQ(call(*app, {{"sim", "click_tray_item"}, {"args", {{"id", "stop_record"}}}})["ok"], nullptr);
    ASSERT_TRUE(wait_phase(*app, "stopping"));
    ASSERT_TRUE(wait_phase(*app, "idle"));
    EXPECT_EQ(count("panel-restored"), 1u);
    // The event goes out first; the panel is shown on the main thread after it.
    EXPECT_TRUE(test::eventually([&] { return window(*app, "main")["visible"] == true; }));
    EXPECT_EQ(menu_ids(*app)[0], "start_record");
    EXPECT_EQ(tray(*app)["tooltip"], "Zolmi");
    // Disabled status items are not clickable.
    EXPECT_TRUE(call(*app, {{"sim", "click_tray_item"}, {"args", {{"id", "stopping"}}}}).contains("err"));
    app->close_stdin();
    EXPECT_EQ(app->wait_exit().code, 0);
}

TEST_F(TrayThroughTheProgram, NotesWindowOpensBesideThePanelAndToggles) {
    auto app = launch("notes");
    auto cmd = [&](const char* name, nlohmann::json args = nlohmann::json::object()) {
        return call(*app, {{"cmd", name}, {"window", "main"}, {"args", std::move(args)}});
    };
    EXPECT_EQ(cmd("notes_window_visible")["ok"], false);
    EXPECT_EQ(cmd("hide_notes_window")["ok"], nullptr);
    EXPECT_TRUE(window(*app, "notes").is_null());  // nothing created

    EXPECT_EQ(cmd("toggle_notes_window")["ok"], nullptr);
    auto notes = window(*app, "notes");
    ASSERT_FALSE(notes.is_null());
    EXPECT_TRUE(notes["visible"]);
    EXPECT_TRUE(notes["focused"]);
    EXPECT_EQ(notes["width"], 300);
    EXPECT_EQ(notes["height"], 340);
    // The panel sits in the top-right corner at launch: the notes go to its left.
    const auto main = window(*app, "main");
    EXPECT_EQ(notes["x"], main["x"].get<int>() - 324);
    EXPECT_EQ(notes["y"], 24);
    EXPECT_EQ(cmd("notes_window_visible")["ok"], true);
    EXPECT_EQ(cmd("toggle_notes_window")["ok"], nullptr);
    EXPECT_EQ(cmd("notes_window_visible")["ok"], false);
    EXPECT_EQ(cmd("show_notes_window", {{"focus", false}})["ok"], nullptr);
    EXPECT_TRUE(window(*app, "notes")["visible"]);
    EXPECT_FALSE(window(*app, "notes")["focused"]);
    app->close_stdin();
    EXPECT_EQ(app->wait_exit().code, 0);
}

TEST_F(TrayThroughTheProgram, CancelFromTheMenuDiscardsTheRecording) {
    auto app = launch("cancel");
    sign_in(*app);
    auto started = call(*app, {{"cmd", "start_recording"}, {"args", {{"mode", "local"}, {"countdownSeconds", 0}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_TRUE(wait_phase(*app, "recording"));
    EXPECT_EQ(tray(*app)["menu"][2]["text"], "Cancel & Discard");
    ASSERT_EQ(call(*app, {{"sim", "click_tray_item"}, {"args", {{"id", "cancel_record"}}}})["ok"], nullptr);
    ASSERT_TRUE(wait_phase(*app, "idle"));
    EXPECT_EQ(call(*app, {{"cmd", "get_recording_state"}})["ok"]["phase"], "idle");
    EXPECT_EQ(menu_ids(*app)[0], "start_record");
    app->close_stdin();
    EXPECT_EQ(app->wait_exit().code, 0);
}

TEST_F(TrayThroughTheProgram, QuitDuringARecordingIsHeldReportedAndThenLetThrough) {
    // The report's answer is held back until the test lets it go: the exit
    // must come while it is still held, not after it.
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool released = false;
    };
    auto held = std::make_shared<Held>();
    service_.set_responder("POST", "/api/analytics/posthog-event", [held](const test::RecordedRequest& request) {
        if (request.body.find("recording_abandoned") != std::string::npos) {
            std::unique_lock lock(held->mutex);
            held->holding = true;
            held->changed.wait_for(lock, 120s, [&] { return held->released; });
            held->holding = false;
        }
        return test::FakeAnswer::json(200, {{"ok", true}});
    });
    auto release = [held] {
        {
            std::lock_guard lock(held->mutex);
            held->released = true;
        }
        held->changed.notify_all();
    };
    auto app = launch("quit");
    sign_in(*app);
    auto started = call(*app, {{"cmd", "start_recording"}, {"args", {{"mode", "local"}, {"countdownSeconds", 0}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_TRUE(wait_phase(*app, "recording"));

    ASSERT_EQ(call(*app, {{"sim", "click_tray_item"}, {"args", {{"id", "quit"}}}})["ok"], nullptr);
    const nlohmann::json last = app->exit_line(60s);
    bool still_held = false;
    {
        std::lock_guard lock(held->mutex);
        still_held = held->holding;
    }
    release();
    ASSERT_FALSE(last.is_null()) << "the program did not exit";
    EXPECT_TRUE(still_held) << "the exit waited for the report's answer";
    EXPECT_EQ(last["exit"], 0);
    EXPECT_EQ(app->wait_exit().code, 0);
    std::vector<nlohmann::json> abandoned;
    for (const auto& request : service_.requests("POST", "/api/analytics/posthog-event")) {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_object() && body.dump().find("recording_abandoned") != std::string::npos) abandoned.push_back(body);
    }
    ASSERT_EQ(abandoned.size(), 1u);
    const std::string text = abandoned[0].dump();
    EXPECT_NE(text.find("\"stage\":\"recording\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"reason_code\":\"app_quit\""), std::string::npos) << text;
    EXPECT_NE(text.find(started["ok"].get<std::string>()), std::string::npos) << text;
}

TEST_F(TrayThroughTheProgram, ASecondLaunchHandsOverItsLinkAndTheLogKeepsNoCode) {
    auto first = launch("first");
    ASSERT_FALSE(tray(*first).is_null());
    const std::string link = "zolmi://auth?code=SECRET-CODE-4711&state=st-1";
    auto second = launch("second", "bottom", {link});
    EXPECT_EQ(second->wait_exit().code, 0);

    auto handed = wait_event(*first, "deep-link://new-url");
    ASSERT_FALSE(handed.is_null());
    EXPECT_EQ(handed["payload"], nlohmann::json::array({link}));
    // The panel comes forward for the second launch.
    EXPECT_TRUE(window(*first, "main")["visible"]);
    first->close_stdin();
    EXPECT_EQ(first->wait_exit().code, 0);
    const auto text = log_text("first");
    EXPECT_NE(text.find("second instance args"), std::string::npos) << text;
    EXPECT_NE(text.find("zolmi://auth"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET-CODE-4711"), std::string::npos) << text;
}

}  // namespace
}  // namespace zolmi
