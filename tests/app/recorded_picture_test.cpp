// What a display recording shows, read back from the recorded file: the
// desktop's windows and its moving bands where they lie, through the
// transparent annotation overlay that is recorded with the screen, the trail
// it draws, and the webcam bubble's camera cut to its shape.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "support/app_child.hpp"
#include "support/eventually.hpp"
#include "support/bridge_transcript.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_service.hpp"
#include "support/fake_upload.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"

namespace zolmi {
namespace {

using namespace std::chrono_literals;
using test::AppChild;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

struct Rgb {
    int red = 0, green = 0, blue = 0;
};

// Colours are compared loosely: the picture went through 4:2:0 video, and
// the conversion's matrix may differ from the reader's.
constexpr int kTolerance = 40;

bool near(const Rgb& c, int red, int green, int blue) {
    return std::abs(c.red - red) <= kTolerance && std::abs(c.green - green) <= kTolerance &&
           std::abs(c.blue - blue) <= kTolerance;
}

std::string describe(const Rgb& c) {
    return "rgb(" + std::to_string(c.red) + ", " + std::to_string(c.green) + ", " + std::to_string(c.blue) + ")";
}

// The scenario's windows, top first: a red editor in the top-left corner and
// a yellow sheet under the bottom-right corner, where the bubble goes.
constexpr Rgb kEditor{220, 50, 50};
constexpr Rgb kSheet{230, 220, 60};

// The desktop's background: red 0x20 and green 0x40, with a blue that rises
// by one for each pixel right or down (diagonal bands).
bool background(const Rgb& c) { return near(c, 0x20, 0x40, c.blue); }

// The camera's stripes and its person (the simulated webcam's pattern).
bool camera_colour(const Rgb& c) {
    return near(c, 40, 70, 160) || near(c, 30, 140, 90) || near(c, 224, 172, 138);
}

// The file's last video frame, as RGB, found by decoding the whole picture.
// It must still show what was on screen before the stop: the panel the
// program puts up for the stop is not part of the recording.
class Frame {
public:
    static std::optional<Frame> last_of(const std::filesystem::path& file) {
        const auto raw = file.parent_path() / (file.stem().string() + ".rgb");
        core::ProcessCommand command;
        command.program = "ffmpeg";
        command.args = {"-v", "error", "-y", "-i", file.string(), "-an",
                        "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()};
        auto out = core::run_process(command);
        if (!out || !out->status.success()) return std::nullopt;
        constexpr std::size_t kFrameBytes = static_cast<std::size_t>(kWidth) * kHeight * 3;
        std::ifstream in(raw, std::ios::binary | std::ios::ate);
        const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
        if (size < kFrameBytes || size % kFrameBytes != 0) return std::nullopt;
        std::string bytes(kFrameBytes, '\0');
        in.seekg(static_cast<std::streamoff>(size - kFrameBytes));
        if (!in.read(bytes.data(), static_cast<std::streamsize>(kFrameBytes))) return std::nullopt;
        return Frame(std::move(bytes));
    }
    Rgb at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * 3;
        return {static_cast<std::uint8_t>(rgb_[i]), static_cast<std::uint8_t>(rgb_[i + 1]),
                static_cast<std::uint8_t>(rgb_[i + 2])};
    }

private:
    explicit Frame(std::string rgb) : rgb_(std::move(rgb)) {}
    std::string rgb_;
};

class RecordedPicture : public testing::Test {
protected:
    std::unique_ptr<AppChild> launch(const std::string& name) {
        const nlohmann::json camera = {{"name", "Desk Camera"},
                                       {"symbolic_link", "usb#desk-cam"},
                                       {"modes", {{{"width", 160}, {"height", 120}, {"fps", 30}, {"subtype", "NV12"}}}}};
        const auto window = [](const std::string& title, int x, int y, int width, int height, const std::string& colour) {
            return nlohmann::json{{"title", title},  {"app_name", "app.exe"}, {"process_id", 4100},
                                  {"x", x},          {"y", y},                {"width", width},
                                  {"height", height}, {"colour", colour}};
        };
        const nlohmann::json doc = {
            {"monitors",
             {{{"device_name", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0}, {"width", kWidth}, {"height", kHeight},
               {"primary", true}}}},
            {"windows",
             {window("Editor", 10, 10, 80, 60, "#dc3232"), window("Sheet", 100, 60, 220, 180, "#e6dc3c")}},
            {"cursor", {{"x", 2}, {"y", 2}}},
            {"cameras", {camera}},
            {"free_disk_space", {{(home_ / "data").string(), 10ULL << 30}}},
            {"capture", {{"refresh_hz", 30}}}};
        const auto scenario = home_ / (name + ".json");
        std::ofstream(scenario) << doc.dump();
        // A user who went through the setup flow: its window would cover the
        // desktop being recorded.
        test::finish_onboarding_in_profile(home_ / "data");
        auto app = test::launch_in_profile(home_, "--desktop=" + scenario.string(), service_.origin(),
                                           home_ / (name + ".log"));
        EXPECT_TRUE(test::sign_in_through_bridge(*app, bridge_, auth_, service_));
        return app;
    }

    nlohmann::json call(AppChild& app, nlohmann::json message) { return bridge_.call(app, std::move(message)); }

    // Until the recording's own clock reaches `ms`.
    bool record_for(AppChild& app, std::uint64_t ms) { return bridge_.wait_recorded(app, ms).has_value(); }

    // The program's window `label` as `{"sim":"windows"}` lists it, once the
    // program has put it up (overlays open on their own threads).
    nlohmann::json own_window(AppChild& app, const std::string& label) {
        nlohmann::json found;
        nlohmann::json listed;
        test::eventually([&] {
            listed = call(app, {{"sim", "windows"}});
            if (!listed.contains("ok")) return false;
            for (const auto& w : listed["ok"]["app"]) {
                if (w["label"] == label) found = w;
            }
            return found.is_object();
        });
        if (!found.is_object()) ADD_FAILURE() << "no window " << label << " in " << listed.dump();
        return found;
    }

    // The trail overlay is up over the whole display, and recorded.
    void expect_trail_overlay(AppChild& app) {
        const auto trail = own_window(app, "cursor-trail");
        ASSERT_TRUE(trail.is_object());
        EXPECT_EQ(trail["visible"], true);
        EXPECT_EQ(trail["x"], 0);
        EXPECT_EQ(trail["y"], 0);
        EXPECT_EQ(trail["width"], kWidth);
        EXPECT_EQ(trail["height"], kHeight);
        const auto windows = call(app, {{"sim", "windows"}});
        for (const auto& w : windows["ok"]["desktop"]) {
            if (w["hwnd"] == trail["hwnd"]) {
                EXPECT_EQ(w["exclude_from_capture"], false);
            }
        }
    }

    // The scenario's windows and the background's bands where they lie.
    static void expect_desktop(const Frame& frame) {
        const auto editor = frame.at(50, 40);
        EXPECT_TRUE(near(editor, kEditor.red, kEditor.green, kEditor.blue)) << describe(editor);
        const auto sheet = frame.at(130, 90);
        EXPECT_TRUE(near(sheet, kSheet.red, kSheet.green, kSheet.blue)) << describe(sheet);
        // Background in the left column and along the top: bands whose blue
        // rises by one a pixel along the diagonal. Where it wraps from 255 to 0
        // a pixel or two blur, so most steps, not all, must show the rise.
        for (const auto& [x, y] : {std::pair{12, 110}, {40, 200}, {130, 20}, {180, 12}}) {
            int grounds = 0, rises = 0;
            for (int i = 0; i <= 8; ++i) {
                const auto c = frame.at(x + 4 * i, y);
                if (background(c)) ++grounds;
                if (i == 0) continue;
                const int step = ((c.blue - frame.at(x + 4 * (i - 1), y).blue) % 256 + 256) % 256;
                if (step >= 1 && step <= 7) ++rises;
            }
            EXPECT_GE(grounds, 7) << x << ", " << y << ": " << describe(frame.at(x, y));
            EXPECT_GE(rises, 6) << x << ", " << y << ": " << describe(frame.at(x, y));
        }
    }

    test::TempDir home_;
    test::FakeService service_;
    test::FakeAuth auth_{service_};
    test::FakeUpload upload_{service_};
    test::BridgeTranscript bridge_;
};

TEST_F(RecordedPicture, ALocalDisplayRecordingShowsTheDesktopThroughTheOverlayAndTheTrailOnIt) {
    auto app = launch("local");
    ASSERT_FALSE(HasFailure());
    auto started =
        call(*app, {{"cmd", "start_recording"}, {"args", {{"mode", "local"}, {"countdownSeconds", 0}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_TRUE(record_for(*app, 300));
    expect_trail_overlay(*app);
    // Control held alone shows the trail at the pointer (over the background).
    EXPECT_TRUE(call(*app, {{"sim", "input"}, {"args", {{"x", 250}, {"y", 30}, {"keys", {{"control", true}}}}}})
                    .contains("ok"));
    ASSERT_TRUE(record_for(*app, 2000));
    auto stopped = call(*app, {{"cmd", "stop_recording"}});
    EXPECT_TRUE(call(*app, {{"sim", "input"}, {"args", {{"keys", {{"control", false}}}}}}).contains("ok"));
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    const std::filesystem::path file = stopped["ok"]["file_path"].get<std::string>();

    auto frame = Frame::last_of(file);
    ASSERT_TRUE(frame) << "no 320 x 240 frame decoded from " << file;
    expect_desktop(*frame);
    // Up and left of the pointer's tip (the pointer is drawn down and right).
    const auto dot = frame->at(246, 27);
    EXPECT_TRUE(near(dot, 255, 196, 0)) << describe(dot);
    const auto beside = frame->at(230, 30);  // beyond the dot
    EXPECT_TRUE(background(beside)) << describe(beside);
}

TEST_F(RecordedPicture, AnInstantRecordingWithTheBubbleCarriesTheCameraCutToACircle) {
    upload_.set_complete_ids("video-bubble", "pub-bubble");
    auto app = launch("instant");
    ASSERT_FALSE(HasFailure());
    const nlohmann::json webcam = {
        {"enabled", true}, {"layout", "bubble"}, {"shape", "circle"}, {"size", "small"}, {"deviceId", "usb#desk-cam"}};
    auto started = call(*app, {{"cmd", "start_recording"},
                               {"args", {{"mode", "instant"}, {"countdownSeconds", 0}, {"webcam", webcam}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_TRUE(record_for(*app, 300));
    expect_trail_overlay(*app);
    const auto bubble = own_window(*app, "webcam");
    ASSERT_TRUE(bubble.is_object());
    ASSERT_EQ(bubble["visible"], true) << bubble.dump();
    ASSERT_TRUE(record_for(*app, 1500));
    auto stopped = call(*app, {{"cmd", "stop_recording"}});
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    ASSERT_FALSE(bridge_.wait_event(*app, "share-link-ready", 60s).is_null());
    const auto uploaded = home_ / "uploaded.mp4";
    std::ofstream(uploaded, std::ios::binary) << upload_.reassembled();

    auto frame = Frame::last_of(uploaded);
    ASSERT_TRUE(frame) << "no 320 x 240 frame decoded from the upload";
    // The bubble sits over the yellow sheet in the bottom-right corner.
    const int x = bubble["x"], y = bubble["y"], width = bubble["width"], height = bubble["height"];
    ASSERT_GE(x, 100);
    ASSERT_GE(y, 60);
    ASSERT_LE(x + width, kWidth);
    ASSERT_LE(y + height, kHeight);
    expect_desktop(*frame);
    // Outside the circle, in the window's corners: the sheet beneath.
    for (const auto& [cx, cy] : {std::pair{x + 3, y + 3}, {x + width - 4, y + 3}, {x + 3, y + height - 4}}) {
        const auto c = frame->at(cx, cy);
        EXPECT_TRUE(near(c, kSheet.red, kSheet.green, kSheet.blue)) << cx << ", " << cy << ": " << describe(c);
    }
    // Inside: the camera, its green stripe or its person somewhere. Where
    // the stripes and the person meet colours blur, so most samples, not
    // all, must be the camera's own.
    int samples = 0, camera = 0;
    bool lit = false;
    for (int dy = -12; dy <= 12; dy += 4) {
        for (int dx = -12; dx <= 12; dx += 4) {
            const auto c = frame->at(x + width / 2 + dx, y + height / 2 + dy);
            ++samples;
            if (camera_colour(c)) ++camera;
            EXPECT_FALSE(near(c, kSheet.red, kSheet.green, kSheet.blue)) << dx << ", " << dy << ": " << describe(c);
            lit = lit || c.green > 110;
        }
    }
    EXPECT_GE(camera * 4, samples * 3) << camera << " of " << samples;
    EXPECT_TRUE(lit);
}

}  // namespace
}  // namespace zolmi
