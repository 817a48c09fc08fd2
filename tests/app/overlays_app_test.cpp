// The recording overlays driven as a person would through the program: the
// webcam bubble shown from the panel, dragged with its controls following,
// put away with the panel; a recording with the bubble and the annotation
// pen, whose overlay is seen in the recorded MP4.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "support/app_child.hpp"
#include "support/bridge_transcript.hpp"
#include "support/desktop_scenarios.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/fake_upload.hpp"
#include "support/program_test.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;
using test::AppChild;

class OverlaysThroughTheProgram : public test::ProgramTest {
protected:
    std::unique_ptr<AppChild> launch() { return launch(one_small_display()); }
    // Two displays side by side: 720 x 405 at 100 % (primary), then 960 x 540 at 150 %.
    std::unique_ptr<AppChild> launch_on_two_displays() {
        auto scenario = test::desktop_scenario("two_monitors_mixed_scale");
        scenario["free_disk_space"] = {{(home_ / "data").string(), 10ULL << 30}};
        return launch(scenario);
    }

    nlohmann::json one_small_display() {
        return {
            {"monitors",
             {{{"device_name", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0}, {"width", 320}, {"height", 240}, {"primary", true}}}},
            {"free_disk_space", {{(home_ / "data").string(), 10ULL << 30}}},
            {"capture", {{"refresh_hz", 30}}},
            {"windows",
             {{{"title", "Notes"}, {"app_name", "notepad.exe"}, {"process_id", 4100}, {"x", 20}, {"y", 20},
               {"width", 200}, {"height", 150}}}}};
    }

    std::unique_ptr<AppChild> launch(const nlohmann::json& scenario) {
        // A user who went through the setup flow: signed out, the panel comes
        // forward at launch.
        test::finish_onboarding_in_profile(home_ / "data");
        return test::launch_in_profile(home_, test::desktop_argument(scenario, home_ / "overlays.json"), service_.origin(), home_ / "overlays.log");
    }

    nlohmann::json command(AppChild& app, std::string name, nlohmann::json args = nlohmann::json::object()) {
        return call(app, {{"cmd", std::move(name)}, {"window", "main"}, {"args", std::move(args)}});
    }
    nlohmann::json window(AppChild& app, std::string_view label) {
        auto listed = call(app, {{"sim", "windows"}});
        if (!listed.contains("ok")) ADD_FAILURE() << listed.dump();
        for (const auto& w : listed["ok"]["app"]) {
            if (w["label"] == label) return w;
        }
        return nullptr;
    }
    // Asks again until `test` holds for the window (the hover watcher and the
    // event handler act on their own time); bounded.
    template <class F>
    bool window_becomes(AppChild& app, std::string_view label, F test) {
        for (int i = 0; i < 200; ++i) {
            if (test(window(app, label))) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // A local recording of the display `width` pixels wide, with the webcam
    // bubble (camera "cam-1") or without; answers the start's answer.
    nlohmann::json record_display(AppChild& app, int width, bool webcam) {
        auto listing = command(app, "list_capture_sources");
        nlohmann::json id;
        for (const auto& display : listing["ok"]["displays"]) {
            if (display["width"] == width) id = display["id"];
        }
        if (id.is_null()) ADD_FAILURE() << "no display " << width << " wide: " << listing.dump();
        nlohmann::json args = {{"mode", "local"},
                               {"countdownSeconds", 0},
                               {"source", {{"type", "display"}, {"id", id}}},
                               {"audio", {{"includeMic", false}, {"includeSystemAudio", false}}}};
        if (webcam) args["webcam"] = {{"enabled", true}, {"layout", "bubble"}, {"deviceId", "cam-1"}};
        return command(app, "start_recording", std::move(args));
    }
    // Reads events named `name` until one carries `payload`; false when none comes.
    bool wait_payload(AppChild& app, std::string_view name, const nlohmann::json& payload) {
        for (;;) {
            auto event = bridge_.wait_event(app, name);
            if (event.is_null()) return false;
            if (event["payload"] == payload) return true;
        }
    }
    // Waits until a state event of the running recording, at transcript line
    // `from` or later, says at least `ms` were recorded; answers its recorded
    // time, or nothing when no such event comes.
    std::optional<std::uint64_t> recorded_ms_reaching(AppChild& app, std::size_t from, std::uint64_t ms) {
        for (int i = 0; i < 1000; ++i) {
            for (const auto& state : payloads("recording-state-changed", from)) {
                const auto elapsed = state.is_object() ? state.value("elapsed_ms", nlohmann::json()) : nlohmann::json();
                if (test::text_member(state, "phase") == "recording" && elapsed.is_number_unsigned() &&
                    elapsed.get<std::uint64_t>() >= ms) {
                    return elapsed.get<std::uint64_t>();
                }
            }
            if (bridge_.wait_event(app, "recording-state-changed").is_null()) return std::nullopt;
        }
        return std::nullopt;
    }
    static nlohmann::json rect_of(const nlohmann::json& window) {
        return {window["x"], window["y"], window["width"], window["height"]};
    }
    static bool visible(const nlohmann::json& window) { return window.is_object() && window["visible"] == true; }
    static bool hidden(const nlohmann::json& window) { return window.is_object() && window["visible"] == false; }
    // The payloads of the events named `name` in lines [from, to) of the transcript.
    std::vector<nlohmann::json> payloads(std::string_view name, std::size_t from,
                                         std::size_t to = std::numeric_limits<std::size_t>::max()) const {
        std::vector<nlohmann::json> out;
        for (std::size_t i = from; i < std::min(to, bridge_.lines.size()); ++i) {
            if (bridge_.lines[i].value("event", "") == name) out.push_back(test::payload_of(bridge_.lines[i]));
        }
        return out;
    }

    test::FakeUpload upload_{service_};  // instant recordings stream to it
};

// The frame of the file `seconds` before its end as RGB bytes, 320 x 240.
std::string frame_before_end(const std::filesystem::path& file, double seconds) {
    core::ProcessCommand decode;
    decode.program = "ffmpeg";
    decode.args = {"-v",      "error",  "-sseof",  std::to_string(-seconds), "-i", file.string(), "-frames:v", "1",
                   "-vf",     "scale=320:240", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"};
    auto out = core::run_process(decode);
    if (!out || !out->status.success()) return {};
    return out->standard_output;
}

TEST_F(OverlaysThroughTheProgram, TheBubbleIsShownFromThePanelDraggedWithItsControlsAndPutAwayWithThePanel) {
    auto app = launch();
    ASSERT_TRUE(window_becomes(*app, "main", [](const nlohmann::json& w) { return w["visible"] == true; }));

    ASSERT_EQ(command(*app, "set_webcam_layout",
                      {{"layout", "bubble"}, {"shape", "square"}, {"size", "medium"},
                       {"rect", {{"x", 0}, {"y", 0}, {"width", 320}, {"height", 240}}}})["ok"],
              nullptr);
    // A rectangle no screen has is refused before any window moves.
    auto huge = command(*app, "set_webcam_layout",
                        {{"layout", "bubble"}, {"shape", "square"}, {"size", "medium"},
                         {"rect", {{"x", 0}, {"y", 0}, {"width", 1e300}, {"height", 240}}}});
    ASSERT_TRUE(huge.contains("err")) << huge.dump();
    EXPECT_NE(huge["err"].get<std::string>().find("within"), std::string::npos) << huge.dump();

    ASSERT_EQ(command(*app, "show_webcam_bubble", {{"deviceId", "cam-1"}})["ok"], nullptr);
    auto started = bridge_.wait_event(*app, "webcam-start");
    ASSERT_FALSE(started.is_null());
    EXPECT_EQ(started["payload"], "cam-1");
    auto bubble = window(*app, "webcam");
    EXPECT_EQ(bubble["visible"], true);
    EXPECT_EQ(bubble["x"], 169);
    EXPECT_EQ(bubble["y"], 89);
    auto state = command(*app, "get_webcam_bubble_state")["ok"];
    EXPECT_EQ(state["active"], true);
    EXPECT_EQ(state["deviceId"], "cam-1");

    // The pointer comes onto the bubble (clear of where the controls go): the controls come up over it.
    call(*app, {{"sim", "input"}, {"args", {{"x", 172}, {"y", 92}}}});
    ASSERT_TRUE(window_becomes(*app, "webcam-controls", [](const nlohmann::json& w) { return w["visible"] == true; }));
    auto controls = window(*app, "webcam-controls");
    EXPECT_EQ(controls["x"], 165);
    EXPECT_EQ(controls["y"], 125);
    EXPECT_EQ(controls["width"], 132);

    // Dragged to the top-left corner: the controls follow the bubble.
    ASSERT_EQ(call(*app, {{"sim", "drag_window"}, {"args", {{"label", "webcam"}, {"x", 20}, {"y", 20}}}})["ok"], nullptr);
    EXPECT_TRUE(window_becomes(*app, "webcam-controls",
                               [](const nlohmann::json& w) { return w["x"] == 16 && w["y"] == 56; }))
        << window(*app, "webcam-controls").dump();

    // The panel's close button hides it; the preview goes and its camera stops.
    ASSERT_EQ(call(*app, {{"sim", "close_window"}, {"args", {{"label", "main"}}}})["ok"], nullptr);
    auto stopped = bridge_.wait_event(*app, "webcam-stop");
    ASSERT_FALSE(stopped.is_null());
    EXPECT_EQ(stopped["payload"], nullptr);
    EXPECT_TRUE(window_becomes(*app, "webcam", [](const nlohmann::json& w) { return w["visible"] == false; }));
    EXPECT_FALSE(window(*app, "main").is_null());  // hidden, not closed
    EXPECT_EQ(command(*app, "get_webcam_bubble_state")["ok"]["active"], false);
    EXPECT_EQ(command(*app, "show_webcam_bubble")["err"], "Camera preview dismissed");
}

TEST_F(OverlaysThroughTheProgram, ARecordingCarriesTheBubbleAndTheAnnotationOverlayIntoTheVideo) {
    auto app = launch();
    EXPECT_EQ(command(*app, "toggle_recording_webcam")["err"], "no recording in progress");
    EXPECT_EQ(command(*app, "set_cursor_trail_enabled", {{"enabled", true}})["ok"], false);  // no recording yet
    sign_in(*app);

    auto started = command(*app, "start_recording",
                           {{"mode", "local"},
                            {"countdownSeconds", 0},
                            {"audio", {{"includeMic", false}, {"includeSystemAudio", false}}},
                            {"webcam", {{"enabled", true}, {"layout", "bubble"}, {"deviceId", "cam-1"}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_TRUE(window_becomes(*app, "cursor-trail", [](const nlohmann::json& w) { return w["visible"] == true; }));
    EXPECT_EQ(command(*app, "get_cursor_trail_available")["ok"], true);
    EXPECT_EQ(window(*app, "webcam")["visible"], true);
    EXPECT_EQ(command(*app, "get_recording_webcam_visible")["ok"], true);
    EXPECT_EQ(command(*app, "show_webcam_bubble")["err"], "Camera preview dismissed");  // not while recording

    // The camera switched off and on again during the recording.
    EXPECT_EQ(command(*app, "toggle_recording_webcam")["ok"], false);
    EXPECT_EQ(command(*app, "get_recording_webcam_visible")["ok"], false);
    EXPECT_EQ(command(*app, "toggle_recording_webcam")["ok"], true);
    EXPECT_EQ(window(*app, "webcam")["visible"], true);

    // The flare: Control held points with a trail; letting go ends it.
    call(*app, {{"sim", "input"}, {"args", {{"x", 40}, {"y", 50}, {"keys", {{"control", true}}}}}});
    auto point = bridge_.wait_event(*app, "cursor-trail-point");
    ASSERT_FALSE(point.is_null());
    EXPECT_EQ(point["target"], "cursor-trail");
    EXPECT_EQ(point["payload"]["visible"], true);
    call(*app, {{"sim", "input"}, {"args", {{"keys", {{"control", false}}}}}});
    bool released = false;
    for (int i = 0; i < 400 && !released; ++i) {
        auto next = bridge_.wait_event(*app, "cursor-trail-point");
        ASSERT_FALSE(next.is_null());
        released = next["payload"] == nlohmann::json::parse(R"({"x":0,"y":0,"visible":false})");
    }
    EXPECT_TRUE(released);

    // Drawing on, by the user: the overlay takes the mouse.
    EXPECT_EQ(command(*app, "set_cursor_trail_enabled", {{"enabled", true}})["ok"], true);
    const std::size_t drawing_on = bridge_.lines.size();
    EXPECT_EQ(command(*app, "get_cursor_trail_enabled")["ok"], true);
    // A stretch of video with the drawing overlay on screen: the recorder's
    // clock runs on well past a tick sent after drawing began. The overlays
    // come up only after the capture started, later still on a busy machine,
    // so the frames that show them are the last ones, not the first.
    const auto drawing_from_ms = recorded_ms_reaching(*app, drawing_on, 0);
    ASSERT_TRUE(drawing_from_ms.has_value());
    ASSERT_TRUE(recorded_ms_reaching(*app, drawing_on, *drawing_from_ms + 750).has_value());

    auto stopped = command(*app, "stop_recording");
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    auto stop_event = bridge_.wait_event(*app, "webcam-stop");
    ASSERT_FALSE(stop_event.is_null());
    EXPECT_TRUE(window_becomes(*app, "webcam", [](const nlohmann::json& w) { return w["visible"] == false; }));
    EXPECT_TRUE(window_becomes(*app, "cursor-trail", [](const nlohmann::json& w) { return w["visible"] == false; }));
    EXPECT_EQ(command(*app, "get_cursor_trail_available")["ok"], false);
    EXPECT_EQ(command(*app, "get_cursor_trail_enabled")["ok"], false);

    // The overlay is in the video but transparent: where it draws nothing the
    // screen under it shows, dark green bands (R 0x20, G 0x40), not the
    // violet fill of the program's other windows (R 0x6a, G 0x4c, B 0xff).
    const std::filesystem::path file = stopped["ok"]["file_path"].get<std::string>();
    // Hidden only once the file is closed, so the end of the video holds the overlay.
    const std::string rgb = frame_before_end(file, 0.3);
    ASSERT_EQ(rgb.size(), 320u * 240u * 3u);
    const std::size_t at = (200u * 320u + 40u) * 3u;  // clear of the bubble and of Notes
    const auto red = static_cast<std::uint8_t>(rgb[at]);
    const auto green = static_cast<std::uint8_t>(rgb[at + 1]);
    EXPECT_LT(red, 0x48) << "red " << int(red);
    EXPECT_GT(green, 0x28) << "green " << int(green);
    EXPECT_LT(green, 0x58) << "green " << int(green);
}

// The second display is recorded at 150 % beside a 100 % primary: the bubble
// lies over the recorded display at that display's scale (bottom-right, 28
// logical pixels in: a medium bubble of 203 logical pixels is 305 physical),
// its controls come up centred on it at the same scale, and the trail overlay
// covers exactly the recorded display.
TEST_F(OverlaysThroughTheProgram, OnASecondDisplayOfAnotherScaleTheOverlaysLieOverWhatIsRecorded) {
    auto app = launch_on_two_displays();
    sign_in(*app);
    auto started = record_display(*app, 960, true);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_TRUE(window_becomes(*app, "cursor-trail", visible));
    EXPECT_EQ(rect_of(window(*app, "cursor-trail")), nlohmann::json({720, 0, 960, 540}));
    ASSERT_TRUE(window_becomes(*app, "webcam", visible));
    auto bubble = window(*app, "webcam");
    EXPECT_EQ(rect_of(bubble), nlohmann::json({1334, 194, 305, 305}));
    EXPECT_EQ(bubble["scale_factor"], 1.5);

    call(*app, {{"sim", "input"}, {"args", {{"x", 1340}, {"y", 200}}}});
    ASSERT_TRUE(window_becomes(*app, "webcam-controls", visible));
    EXPECT_EQ(rect_of(window(*app, "webcam-controls")), nlohmann::json({1388, 308, 198, 78}));

    // Dragged to the other display, the bubble takes its controls along at that display's scale.
    ASSERT_EQ(call(*app, {{"sim", "drag_window"}, {"args", {{"label", "webcam"}, {"x", 100}, {"y", 50}}}})["ok"],
              nullptr);
    EXPECT_TRUE(window_becomes(*app, "webcam-controls", [](const nlohmann::json& w) {
        return rect_of(w) == nlohmann::json({187, 177, 132, 52});
    })) << window(*app, "webcam-controls").dump();
    ASSERT_TRUE(command(*app, "stop_recording").contains("ok"));
}

// The annotation key pressed as a person presses it: Control goes down first,
// then the chord, then everything is let go. Each press switches the drawing
// mode the person owns, which stays as it is after the keys go up, and the
// shortcut's own Control draws no flare.
TEST_F(OverlaysThroughTheProgram, TheAnnotationKeyTogglesDrawingAndItsControlDrawsNoFlare) {
    auto app = launch_on_two_displays();
    sign_in(*app);
    ASSERT_TRUE(record_display(*app, 960, false).contains("ok"));
    ASSERT_TRUE(window_becomes(*app, "cursor-trail", visible));
    call(*app, {{"sim", "input"}, {"args", {{"x", 1000}, {"y", 100}}}});
    const auto input = [](bool control) {
        return nlohmann::json{{"sim", "input"}, {"args", {{"keys", {{"control", control}}}}}};
    };
    const auto chord = [](std::string_view action) {
        return nlohmann::json{{"sim", "press_shortcut"}, {"args", {{"shortcut", "Control+Alt+KeyD"}, {"action", action}}}};
    };
    // A person's Control leads the chord by a few tens of milliseconds: long
    // enough for the overlay's 16 ms poll to see it alone, well within the
    // 192 ms a flare waits for a shortcut's other keys.
    const auto press_annotation_key = [&] {
        EXPECT_TRUE(call(*app, input(true)).contains("ok"));
        std::this_thread::sleep_for(50ms);
        const int ids[] = {bridge_.send(*app, chord("press")), bridge_.send(*app, chord("release")),
                           bridge_.send(*app, input(false))};
        for (int id : ids) EXPECT_TRUE(bridge_.answer(*app, id).contains("ok"));
    };
    // The recorder's next state event: the overlay's 16 ms poll has seen the keys as they are.
    const auto next_state_event = [&] {
        const std::size_t now = bridge_.lines.size();
        for (int i = 0; i < 1000 && payloads("recording-state-changed", now).empty(); ++i) {
            if (bridge_.wait_event(*app, "recording-state-changed", 10s).is_null()) return;
        }
    };

    const std::size_t first_key = bridge_.lines.size();
    press_annotation_key();
    ASSERT_TRUE(wait_payload(*app, "annotation-mode", true));
    next_state_event();
    EXPECT_EQ(command(*app, "get_cursor_trail_enabled")["ok"], true);  // still on after the keys went up

    press_annotation_key();
    ASSERT_TRUE(wait_payload(*app, "annotation-mode", false));
    next_state_event();
    EXPECT_EQ(command(*app, "get_cursor_trail_enabled")["ok"], false);

    EXPECT_EQ(payloads("annotation-mode", first_key), (std::vector<nlohmann::json>{true, false}));
    EXPECT_TRUE(payloads("cursor-trail-point", first_key).empty());
    ASSERT_TRUE(command(*app, "stop_recording").contains("ok"));
}

// The bubble takes the focus, so Alt+F4 closes it; the controls and the trail
// overlay may be asked to close too. Each is hidden as a dismissal hides it
// and kept for later: the bubble's camera is let go and comes back with the
// camera key's command.
TEST_F(OverlaysThroughTheProgram, ClosingAnOverlayWindowHidesItForLaterUse) {
    auto app = launch_on_two_displays();
    sign_in(*app);
    ASSERT_TRUE(record_display(*app, 960, true).contains("ok"));
    ASSERT_TRUE(window_becomes(*app, "webcam", visible));
    ASSERT_TRUE(window_becomes(*app, "cursor-trail", visible));
    call(*app, {{"sim", "input"}, {"args", {{"x", 1340}, {"y", 200}}}});
    ASSERT_TRUE(window_becomes(*app, "webcam-controls", visible));
    EXPECT_EQ(command(*app, "set_cursor_trail_enabled", {{"enabled", true}})["ok"], true);

    for (std::string_view label : {"webcam-controls", "cursor-trail", "webcam"}) {
        ASSERT_EQ(call(*app, {{"sim", "close_window"}, {"args", {{"label", label}}}})["ok"], nullptr) << label;
    }
    EXPECT_TRUE(window_becomes(*app, "cursor-trail", hidden)) << window(*app, "cursor-trail").dump();
    EXPECT_TRUE(window_becomes(*app, "webcam", hidden)) << window(*app, "webcam").dump();
    EXPECT_TRUE(window_becomes(*app, "webcam-controls", hidden)) << window(*app, "webcam-controls").dump();
    EXPECT_FALSE(bridge_.wait_event(*app, "webcam-stop").is_null());
    EXPECT_EQ(command(*app, "get_cursor_trail_enabled")["ok"], false);  // no drawing on a hidden overlay
    auto state = command(*app, "get_webcam_bubble_state")["ok"];
    EXPECT_EQ(state["active"], false);
    EXPECT_EQ(state["deviceId"], nullptr);

    EXPECT_EQ(command(*app, "toggle_recording_webcam")["ok"], true);
    EXPECT_EQ(bridge_.wait_event(*app, "webcam-start")["payload"], "cam-1");
    EXPECT_TRUE(window_becomes(*app, "webcam", visible));
    ASSERT_TRUE(command(*app, "stop_recording").contains("ok"));
}

// The frame around an area recording lies a border outside the recorded
// rectangle in the desktop's pixels, the border round(8 x the display's
// scale), whichever display of which scale the recording before was on.
TEST_F(OverlaysThroughTheProgram, TheFrameAroundAnAreaLiesOnItsPixelsOnEveryScale) {
    nlohmann::json scenario = {
        {"monitors",
         {{{"device_name", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080},
           {"scale", 1.0}, {"primary", true}},
          {{"device_name", "\\\\.\\DISPLAY2"}, {"x", 1920}, {"y", 0}, {"width", 2880}, {"height", 1620},
           {"scale", 1.5}},
          {{"device_name", "\\\\.\\DISPLAY3"}, {"x", -3840}, {"y", -400}, {"width", 3840}, {"height", 2160},
           {"scale", 2.0}}}},
        {"free_disk_space", {{(home_ / "data").string(), 10ULL << 30}}},
        {"capture", {{"refresh_hz", 5}}}};
    auto app = launch(scenario);
    sign_in(*app);
    auto listing = command(*app, "list_capture_sources");
    ASSERT_TRUE(listing.contains("ok")) << listing.dump();
    auto display_at = [&](int x) {
        for (const auto& display : listing["ok"]["displays"]) {
            if (display["x"] == x) return display["id"];
        }
        ADD_FAILURE() << "no display at x " << x << ": " << listing.dump();
        return nlohmann::json();
    };
    struct Case {
        int display_x;
        nlohmann::json frame;  // x, y, width, height
    };
    const Case cases[] = {
        {0, {292, 192, 1216, 616}},
        {1920, {2208, 188, 1224, 624}},
        {1920, {2208, 188, 1224, 624}},  // from a display of the same scale
        {-3840, {-3556, -216, 1232, 632}},
        {0, {292, 192, 1216, 616}},  // back from the largest scale
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame.dump());
        auto started = command(*app, "start_recording",
                               {{"mode", "instant"},
                                {"countdownSeconds", 0},
                                {"source",
                                 {{"type", "area"}, {"display_id", display_at(c.display_x)}, {"x", 300}, {"y", 200},
                                  {"width", 1200}, {"height", 600}}},
                                {"audio", {{"includeMic", false}, {"includeSystemAudio", false}}}});
        ASSERT_TRUE(started.contains("ok")) << started.dump();
        const auto frame = window(*app, "source-highlight");
        EXPECT_TRUE(visible(frame)) << frame.dump();
        EXPECT_EQ(rect_of(frame), c.frame) << frame.dump();
        ASSERT_EQ(command(*app, "cancel_recording")["ok"], nullptr);
        EXPECT_TRUE(window_becomes(*app, "source-highlight", hidden));
    }
}

// A recording of the camera alone shows the bubble as its preview and tells
// its page once, with no payload.
TEST_F(OverlaysThroughTheProgram, ACameraRecordingStartsTheNativePreviewOnce) {
    auto app = launch_on_two_displays();
    sign_in(*app);
    auto started = command(*app, "start_recording",
                           {{"mode", "local"},
                            {"countdownSeconds", 0},
                            {"source", {{"type", "camera"}, {"device_id", "usb#desk-cam"}}},
                            {"audio", {{"includeMic", false}, {"includeSystemAudio", false}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_TRUE(window_becomes(*app, "webcam", visible));
    ASSERT_TRUE(command(*app, "stop_recording").contains("ok"));
    // The end of the preview follows its start on the same road.
    ASSERT_FALSE(bridge_.wait_event(*app, "native-webcam-stop").is_null());
    EXPECT_EQ(payloads("native-webcam-start", 0), std::vector<nlohmann::json>{nullptr});
}

TEST_F(OverlaysThroughTheProgram, DuringAWindowRecordingTheBubbleIsNotRecordableAndTheToggleSaysWhy) {
    auto app = launch();
    sign_in(*app);
    auto listing = command(*app, "list_capture_sources");
    ASSERT_TRUE(listing.contains("ok")) << listing.dump();
    ASSERT_FALSE(listing["ok"]["windows"].empty());
    const auto window_id = listing["ok"]["windows"][0]["id"];
    auto started = command(*app, "start_recording",
                           {{"mode", "local"},
                            {"countdownSeconds", 0},
                            {"source", {{"type", "window"}, {"id", window_id}}},
                            {"audio", {{"includeMic", false}, {"includeSystemAudio", false}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_EQ(command(*app, "get_webcam_bubble_state")["ok"]["recordable"], false);
    EXPECT_EQ(command(*app, "toggle_recording_webcam")["err"],
              "Camera isn't recorded when Zolmi records only the window. To include it, choose \"Window and screen "
              "area\" under Settings \u2192 Video & audio \u2192 Window recording.");
    ASSERT_TRUE(command(*app, "stop_recording").contains("ok"));
    EXPECT_EQ(command(*app, "get_webcam_bubble_state")["ok"]["recordable"], true);
}

}  // namespace
}  // namespace zolmi
