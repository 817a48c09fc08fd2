// The device and camera-effects commands through the executable's front-end
// bridge, on a simulated desktop with two webcams.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "commands/device_commands.hpp"
#include "core/encoding.hpp"
#include "core/image.hpp"
#include "support/app_child.hpp"
#include "support/checked.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::commands {
namespace {

using nlohmann::json;
using test::AppChild;

// Runs the real executable as a child process and talks to it in JSON lines. The profile and
// configuration folders lie under the test's own home folder, so tests share no saved state, while
// two children started one after the other in the same test do.
class DeviceCommands : public testing::Test {
protected:
    test::Environment env() { return test::profile_environment(home_, {{"XDG_CONFIG_HOME", (home_ / "config").string()}}); }
    std::string scenario(json cameras) {
        const auto path = home_ / "desktop.json";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before a child is started with the returned option. A second call in the same test
        // overwrites it.
        std::ofstream(path) << json{{"cameras", std::move(cameras)}}.dump();
        return "--desktop=" + path.string();
    }
    // Sends one command and waits for the answer bearing the same id, so each call to one child
    // needs an id of its own.
    json call(AppChild& app, int id, const std::string& cmd, json args = json::object()) {
        app.send({{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}});
        return app.answer(id);
    }
    std::vector<json> events(const AppChild& app, const std::string& name) {
        std::vector<json> out;
        for (const auto& e : app.events()) {
            // The default covers a line without an "event" member, which is skipped instead of
            // throwing.
            if (e.value("event", "") == name) out.push_back(e);
        }
        return out;
    }

    // As a fixture member it outlives the children, which are locals of the test body, so the
    // folder is still there while they run.
    test::TempDir home_;
};

// The symbolic link comes back as the device's id. One name has a non-ASCII letter, so the listing
// also shows that such text survives the trip through the bridge.
const json kTwoCameras = json::array(
    {{{"name", "Integrated Webcam"}, {"symbolic_link", "\\\\?\\usb#vid_046d&pid_0825#front"},
      {"modes", json::array({{{"width", 640}, {"height", 480}, {"subtype", "YUY2"}}})}},
     {{"name", "Caméra USB"}, {"symbolic_link", "\\\\?\\usb#vid_1234&pid_0001#back"},
      {"modes", json::array({{{"width", 1280}, {"height", 720}, {"subtype", "MJPG"}}})}}});

TEST_F(DeviceCommands, ListsDevicesChecksTheMicrophoneAndOpensPrivacyPages) {
    AppChild app({"--bridge=stdio", scenario(kTwoCameras)}, env());
    EXPECT_EQ(call(app, 1, "list_webcam_devices"),
              json::parse(R"({"id":1,"ok":[{"id":"\\\\?\\usb#vid_046d&pid_0825#front","name":"Integrated Webcam"},)"
                          R"({"id":"\\\\?\\usb#vid_1234&pid_0001#back","name":"Caméra USB"}]})"));
    const json audio = call(app, 2, "list_audio_input_devices", {{"ignored", true}});
    // `audio` is const, and operator[] on a const json requires the key to exist, so its presence
    // is asserted before the lookups.
    ASSERT_TRUE(audio.contains("ok")) << audio.dump();
    ASSERT_FALSE(audio["ok"].empty());
    // A microphone's id is its name, which is why the checks below pass a name as `deviceId`.
    for (const auto& device : audio["ok"]) EXPECT_EQ(device["id"], device["name"]);
    EXPECT_EQ(call(app, 3, "request_camera_permission"), json::parse(R"({"id":3,"ok":null})"));
    // The capitalised pane is not one of the known names, yet the call succeeds: an unknown text
    // opens the general privacy page. Only a value that is not text is rejected, as the next call
    // shows.
    EXPECT_EQ(call(app, 4, "open_privacy_settings", {{"pane", "Camera"}}), json::parse(R"({"id":4,"ok":null})"));
    EXPECT_EQ(call(app, 5, "open_privacy_settings", {{"pane", 7}})["err"],
              "invalid args `pane` for command `open_privacy_settings`: invalid type: integer `7`, expected a string");

    const json check = call(app, 6, "check_microphone_input", {{"deviceId", nullptr}});
    ASSERT_TRUE(check.contains("ok")) << check.dump();
    // A null device id selects the first microphone of the list.
    EXPECT_EQ(check["ok"]["device_name"], audio["ok"][0]["name"]);
    EXPECT_TRUE(check["ok"]["has_input"]);
    EXPECT_GE(check["ok"]["level"].get<double>(), 0.08);
    const auto levels = events(app, "mic-check-level");
    ASSERT_FALSE(levels.empty());
    // 1200 / 50 gives 24 events; the limit of 26 leaves room for two more at the edges.
    EXPECT_LE(levels.size(), 26u);  // at most one per 50 ms over 1.2 s
    EXPECT_TRUE(levels[0]["payload"].is_number());
    // An unknown name is an error; it does not fall back to the default microphone.
    EXPECT_EQ(call(app, 7, "check_microphone_input", {{"deviceId", "No such microphone"}}).contains("err"), true);
}

TEST_F(DeviceCommands, ACameraWhoseNameCannotBeReadFailsTheList) {
    json cameras = kTwoCameras;
    // Only the second camera is spoilt, yet the whole list fails instead of coming back with the
    // readable one alone.
    cameras[1]["name_unreadable"] = true;
    {
        AppChild app({"--bridge=stdio", scenario(cameras)}, env());
        EXPECT_EQ(call(app, 1, "list_webcam_devices")["err"],
                  "failed to read webcam attribute: The requested attribute was not found. (0xC00D3704)");
    }
    // One program at a time: a second launch would hand over to the first.
    AppChild none({"--bridge=stdio", scenario(json::array())}, env());
    // Having no cameras is a success with an empty list, unlike the failure above.
    EXPECT_EQ(call(none, 1, "list_webcam_devices"), json::parse(R"({"id":1,"ok":[]})"));
}

TEST(PrivacyPages, PaneToPage) {
    EXPECT_EQ(privacy_settings_uri("camera"), "ms-settings:privacy-webcam");
    EXPECT_EQ(privacy_settings_uri("microphone"), "ms-settings:privacy-microphone");
    // Names are matched by case, so "Camera" gets the general page, just as no pane does.
    EXPECT_EQ(privacy_settings_uri("Camera"), "ms-settings:privacy");
    EXPECT_EQ(privacy_settings_uri(std::nullopt), "ms-settings:privacy");
}

TEST_F(DeviceCommands, CameraEffectsThroughTheBridge) {
    AppChild app({"--bridge=stdio"}, env());
    EXPECT_EQ(call(app, 1, "get_camera_effects"),
              json::parse(R"({"id":1,"ok":{"background":"original","canvas":"transparent","frame":"none","canvasRgb":[0,0,0]}})"));
    // Has to run before the import below: the custom canvas is refused while no image is stored,
    // and the same choice is accepted in call 7 once there is one.
    EXPECT_EQ(call(app, 2, "set_camera_effects", {{"effects", {{"background", "remove"}, {"canvas", "custom"}, {"frame", "none"}}}}),
              json::parse(R"({"id":2,"err":"Your custom background is unavailable. Upload an image or choose a background."})"));
    EXPECT_EQ(call(app, 3, "set_camera_effects",
                   {{"effects", {{"background", "blur"}, {"canvas", "ink"}, {"frame", "none"}, {"shadow", true}}}})["err"],
              "invalid args `effects` for command `set_camera_effects`: unknown field `shadow`, expected one of "
              "`background`, `canvas`, `frame`, `canvasRgb`");

    // Four bytes per pixel, so 64 × 36 × 4 = 9216 bytes. The picture is much smaller than the
    // stored one, whose width is checked further down: 64 becomes 1920, thirty times as wide.
    core::RgbaImage image{64, 36, std::vector<std::uint8_t>(64 * 36 * 4, 200)};
    const auto png = CHECKED_VALUE(core::encode_png(image));
    EXPECT_EQ(call(app, 4, "import_camera_background", {{"bytes", png}}), json::parse(R"({"id":4,"ok":null})"));
    // The refused upload must leave the earlier import in place, since the read that follows still
    // expects a picture.
    EXPECT_EQ(call(app, 5, "import_camera_background", {{"bytes", json::array({71, 73, 70, 56})}})["err"],
              "Choose a PNG or JPEG image.");
    const json read = call(app, 6, "read_camera_background");
    // Binary answers arrive under "ok_base64" instead of "ok". The failure message is cut to 200
    // characters because the answer may carry a whole image.
    ASSERT_TRUE(read.contains("ok_base64")) << read.dump().substr(0, 200);
    auto bytes = core::base64_decode(read["ok_base64"].get<std::string>());
    ASSERT_TRUE(bytes);
    auto stored = core::decode_png(*bytes);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->width, 1920u);

    const json effects = {{"background", "remove"}, {"canvas", "custom"}, {"frame", "coral"}, {"canvasRgb", {1, 2, 3}}};
    // Read as written: the event's payload keeps the effects' key order.
    app.send({{"id", 7}, {"window", "main"}, {"cmd", "set_camera_effects"}, {"args", {{"effects", effects}}}});
    // The raw text is used here because a parsed json object sorts its keys, which would hide the
    // order being checked.
    EXPECT_EQ(app.answer_text(7), R"({"id":7,"ok":null})");
    const auto changed = app.event_text("camera-effects-changed");
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->find(R"("payload":{"background":"remove","canvas":"custom","frame":"coral","canvasRgb":[1,2,3]})"),
              std::string::npos)
        << *changed;
    EXPECT_EQ(call(app, 8, "get_camera_effects")["ok"], effects);
    // Exactly one event for three set calls: the two rejected ones announced nothing, and neither
    // did the imports.
    EXPECT_EQ(std::ranges::count_if(app.events(), [](const json& e) { return e["event"] == "camera-effects-changed"; }), 1);
    // Closing the input ends the program, and waiting for the exit ensures it is gone before the
    // next launch, which would otherwise hand over to it.
    app.close_stdin();
    app.wait_exit();

    // The next start reads the saved effects and the custom image back.
    AppChild again({"--bridge=stdio"}, env());
    EXPECT_EQ(call(again, 1, "get_camera_effects")["ok"], effects);
}

}  // namespace
}  // namespace zolmi::commands
