// The camera thread and its parts: mode and format choice, conversion of each
// pixel format to BGRA, a media-type change in the middle of a stream, the
// device choice and its retries, the channel chain (a slow consumer costs
// frames, never the camera's pace), the start reply, the preview events and
// the native-preview flag.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "capture/camera_preview.hpp"
#include "capture/webcam_capture.hpp"
#include "core/encoding.hpp"
#include "core/image.hpp"
#include "core/thread.hpp"
#include "platform/camera/pattern.hpp"
#include "support/checked.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::capture {
namespace {

namespace mf = platform::camera;
namespace desktop = platform::desktop;
using namespace std::chrono_literals;

// Builds a type with every attribute the mode choice looks at. The rate stays a fraction, so a
// test can ask for 30000/1001 or for the undefined 30/0.
mf::MediaType mode_type(std::uint32_t w, std::uint32_t h, std::uint32_t num, std::uint32_t den, const char* subtype) {
    mf::MediaType t;
    t.major_type = mf::kMajorTypeVideo;
    t.subtype = mf::subtype_by_name(subtype);
    t.frame_size = std::pair{w, h};
    t.frame_rate = std::pair{num, den};
    return t;
}

// Runs the choice on plain media types, without a device: types that are no candidate drop out,
// the rest are sorted, and the front one wins. At least one type must survive, because front() on
// an empty vector is undefined.
std::pair<std::uint32_t, std::uint32_t> best(const std::vector<mf::MediaType>& types, std::uint32_t max_height) {
    std::vector<CameraFormatCandidate> candidates;
    for (const auto& t : types) {
        if (auto c = camera_format_candidate(t, max_height)) candidates.push_back(*c);
    }
    sort_camera_candidates(candidates);
    return {candidates.front().width, candidates.front().height};
}

TEST(CameraFormatChoice, ModeTable) {
    using Size = std::pair<std::uint32_t, std::uint32_t>;
    // The largest mode stands last and the middle one first, so the winner cannot come from
    // position alone. With a limit of 1080 the 2160 mode loses to 1080, and with 720 both larger
    // modes lose to 1280 x 720.
    const std::vector<mf::MediaType> three = {mode_type(1920, 1080, 30, 1, "NV12"), mode_type(1280, 720, 30, 1, "NV12"),
                                              mode_type(3840, 2160, 30, 1, "NV12")};
    EXPECT_EQ(best(three, 1080), (Size{1920, 1080}));
    EXPECT_EQ(best(three, 720), (Size{1280, 720}));
    // When every mode is above the limit, one is still chosen: the one closest to it, here 1440
    // rather than 2160.
    EXPECT_EQ(best({mode_type(3840, 2160, 30, 1, "NV12"), mode_type(2560, 1440, 30, 1, "NV12")}, 1080),
              (Size{2560, 1440}));
    // An acceptable frame rate outranks size: 1920 x 1080 fits the limit, but its 15 fps loses to
    // 640 x 480 at 30.
    EXPECT_EQ(best({mode_type(1920, 1080, 15, 1, "NV12"), mode_type(640, 480, 30, 1, "NV12")}, 1080), (Size{640, 480}));
    std::vector<CameraFormatCandidate> rates = {*camera_format_candidate(mode_type(640, 480, 25, 1, "YUY2"), 1080),
                                                CHECKED_VALUE(camera_format_candidate(mode_type(640, 480, 2997, 100, "YUY2"), 1080))};
    // In these cases the score is minus one hundred times the distance from 30 fps, cut to a whole
    // number: 25 fps gives -500, and 29.97 gives -3. Higher is better, so after sorting the -3
    // comes first. 25 fps still counts as an acceptable rate.
    EXPECT_EQ(rates[0].fps_score, -500);
    EXPECT_EQ(rates[1].fps_score, -3);
    EXPECT_TRUE(rates[0].fps_ok);
    sort_camera_candidates(rates);
    EXPECT_EQ(rates[0].fps_score, -3);
    // 30000/1001 is 29.97002997...: -2.997 truncates to -2.
    EXPECT_EQ(camera_format_candidate(mode_type(640, 480, 30000, 1001, "YUY2"), 1080)->fps_score, -2);
    // An unknown frame rate scores as 0 fps; a size below 2 is no candidate.
    auto unknown = camera_format_candidate(mode_type(640, 480, 30, 0, "NV12"), 1080);
    ASSERT_HAS_VALUE(unknown);
    // A zero denominator must not be divided by. Taken as 0 fps, the mode is 30 away from the
    // target and scores -3000, but it stays a candidate.
    EXPECT_EQ(unknown->fps_score, -3000);
    EXPECT_FALSE(camera_format_candidate(mode_type(1, 480, 30, 1, "NV12"), 1080));
    // Equal candidates keep the device's order; a known format wins a tie.
    std::vector<CameraFormatCandidate> tie = {*camera_format_candidate(mode_type(640, 480, 30, 1, "MJPG"), 1080),
                                              CHECKED_VALUE(camera_format_candidate(mode_type(640, 480, 30, 1, "YUY2"), 1080))};
    // MJPG stands first on purpose: with equal size and rate, a sort that merely kept the device's
    // order would leave it in front. YUY2 can only get there because its format is recognised.
    sort_camera_candidates(tie);
    EXPECT_EQ(tie.front().format, CameraPixelFormat::Yuy2);
}

TEST(CameraFormatChoice, SubtypesAreRecognisedOnlyOnTheStandardBase) {
    EXPECT_EQ(camera_pixel_format_of(mf::kSubtypeNv12), CameraPixelFormat::Nv12);
    EXPECT_EQ(camera_pixel_format_of(mf::kSubtypeYuy2), CameraPixelFormat::Yuy2);
    EXPECT_EQ(camera_pixel_format_of(mf::kSubtypeRgb32), CameraPixelFormat::Rgb32);
    EXPECT_FALSE(camera_pixel_format_of(mf::kSubtypeMjpg));
    mf::Guid odd = mf::kSubtypeNv12;
    // Changes just the last byte of the GUID, which is 0x71 in the standard base. The leading part
    // still reads as NV12, so a comparison of that part alone would wrongly accept it.
    odd.data4[7] = 0x72;
    EXPECT_FALSE(camera_pixel_format_of(odd));
}

// ---- conversion ----------------------------------------------------------------------

using Bgra = std::array<int, 4>;
// Picks one BGRA pixel from tightly packed rows: pixel (3, 1) of a picture 4 wide starts at byte
// (1 * 4 + 3) * 4 = 28. The channels become int so that they can be compared with a tolerance
// without wrapping below zero. Nothing checks the bounds, so the caller must know the size of out.
Bgra at(const std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {out[i], out[i + 1], out[i + 2], out[i + 3]};
}
void expect_near(const Bgra& got, const Bgra& want, int tolerance) {
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << "channel " << c;
}

TEST(CameraConversion, BottomUpRgb32IsReadFromItsLastRowUpward) {
    // 2 x 2: memory holds the bottom row first. The top row is A B, the
    // bottom row C D.
    const std::vector<std::uint8_t> memory = {
        30, 31, 32, 0, 40, 41, 42, 0,  // C D (bottom)
        10, 11, 12, 0, 20, 21, 22, 0,  // A B (top)
    };
    CameraFrameConverter converter;
    std::vector<std::uint8_t> out;
    // The address is that of the top row, which starts at byte 8, and the stride of -8 steps back
    // to the bottom row at byte 0. Output rows run top to bottom, and the fourth byte, 0 in
    // memory, has to come out as 255.
    ASSERT_TRUE(converter.convert(CameraPixelFormat::Rgb32, 2, 2, memory.data() + 8, -8, memory.size(), out));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{10, 11, 12, 255, 20, 21, 22, 255, 30, 31, 32, 255, 40, 41, 42, 255}));
}

TEST(CameraConversion, YuvFormatsGiveTheirColours) {
    struct Colour {
        std::uint8_t y, u, v;
        Bgra bgra;
    };
    // Video range: luma runs from 16 for black to 235 for white, and chroma 128 means no colour.
    // The expected values are in BGRA order, so {0, 0, 255, 255} is red. The tolerance of 3 used
    // below allows for rounding in the conversion.
    const Colour colours[] = {{235, 128, 128, {255, 255, 255, 255}},
                              {16, 128, 128, {0, 0, 0, 255}},
                              {81, 90, 240, {0, 0, 255, 255}},
                              {145, 54, 34, {0, 255, 0, 255}}};
    for (const auto& colour : colours) {
        // NV12, 4 x 2, rows padded to 8 bytes.
        std::vector<std::uint8_t> nv12(8 * 3, 0);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 4; ++x) nv12[y * 8 + x] = colour.y;
        }
        // The chroma plane follows the two padded luma rows, so it starts at byte 2 * 8 = 16. Each
        // U, V pair serves a block of 2 x 2 pixels, which is why one chroma row is enough for this
        // picture.
        for (int x = 0; x < 4; x += 2) {
            nv12[16 + x] = colour.u;
            nv12[16 + x + 1] = colour.v;
        }
        CameraFrameConverter converter;
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(converter.convert(CameraPixelFormat::Nv12, 4, 2, nv12.data(), 8, nv12.size(), out));
        // Pixel (3, 1) lies in the second row, so it is right only if the step between rows was
        // the stride of 8 and not the width of 4.
        expect_near(at(out, 4, 3, 1), colour.bgra, 3);

        // YUY2, 4 x 2.
        std::vector<std::uint8_t> yuy2;
        // Four bytes Y U Y V describe two pixels, so four groups make the 8 pixels of the picture:
        // 16 bytes in rows of 8. The converter and output buffer are the ones NV12 just used, so
        // nothing may be left over from that format.
        for (int i = 0; i < 4; ++i) yuy2.insert(yuy2.end(), {colour.y, colour.u, colour.y, colour.v});
        ASSERT_TRUE(converter.convert(CameraPixelFormat::Yuy2, 4, 2, yuy2.data(), 8, yuy2.size(), out));
        expect_near(at(out, 4, 0, 0), colour.bgra, 3);
    }
}

TEST(CameraConversion, BuffersThatDoNotFit) {
    CameraFrameConverter converter;
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> bytes(64 * 64 * 4, 0);
    struct Case {
        CameraPixelFormat format;
        std::uint32_t w, h;
        const std::uint8_t* address;
        std::int32_t stride;
        // With no length given, the frame has to be refused for its address, size or stride; only
        // the last two cases can fail on the length.
        std::optional<std::size_t> length;
        const char* error;
    };
    // The numbers sit just below what each format needs. A row 4 pixels wide takes 16 bytes in
    // RGB32 and 8 in YUY2, so strides of 12 and 6 are too short. In total, 4 x 4 NV12 takes 24
    // bytes and 4 x 2 RGB32 takes 32, so 23 and 31 each miss by one. A width of 1 is treated like
    // an empty frame.
    const Case cases[] = {
        {CameraPixelFormat::Nv12, 4, 2, nullptr, 4, {}, "camera frame is empty"},
        {CameraPixelFormat::Nv12, 1, 2, bytes.data(), 4, {}, "camera frame is empty"},
        {CameraPixelFormat::Nv12, 4, 2, bytes.data(), -4, {}, "camera NV12 frame has an unexpected row order"},
        {CameraPixelFormat::Nv12, 4, 2, bytes.data(), 0, {}, "camera NV12 frame has an unexpected row order"},
        {CameraPixelFormat::Rgb32, 4, 2, bytes.data(), 12, {}, "camera frame does not match its format"},
        {CameraPixelFormat::Yuy2, 4, 2, bytes.data(), 6, {}, "camera frame does not match its format"},
        {CameraPixelFormat::Nv12, 4, 4, bytes.data(), 4, 23, "camera frame is shorter than its format"},
        {CameraPixelFormat::Rgb32, 4, 2, bytes.data(), 16, 31, "camera frame is shorter than its format"},
    };
    for (const auto& c : cases) {
        // The backing buffer is far larger than any case claims, so a check that is missing shows
        // up as a wrong result here and not as a read outside the memory.
        auto converted = converter.convert(c.format, c.w, c.h, c.address, c.stride, c.length, out);
        ASSERT_FALSE(converted) << c.error;
        EXPECT_EQ(converted.error().to_string(), c.error);
    }
    // Exactly long enough passes: 4 x 4 NV12 needs 16 + 8 bytes.
    EXPECT_TRUE(converter.convert(CameraPixelFormat::Nv12, 4, 4, bytes.data(), 4, 24, out));
}

// ---- the reader -------------------------------------------------------------------------

desktop::Camera camera(std::string name, std::string link, std::vector<desktop::CameraMode> modes) {
    desktop::Camera c;
    c.name = std::move(name);
    c.symbolic_link = std::move(link);
    c.modes = std::move(modes);
    return c;
}

// Keeps the rest of the built-in scenario and replaces only its cameras, so the first device found
// is the first one passed in.
desktop::Scenario scenario_with(std::vector<desktop::Camera> cameras) {
    desktop::Scenario s = desktop::Scenario::builtin();
    s.cameras = std::move(cameras);
    return s;
}

// Does by hand the steps that lead to a readable camera: list the devices, activate the first,
// make a reader on it, choose a format. The scenario needs at least one camera, because front() is
// used unchecked. A failed format choice is recorded with EXPECT, since a function that returns a
// value cannot use ASSERT.
CameraReader open_reader(mf::MediaFoundation& media, std::uint32_t max_height = 1080) {
    auto attributes = media.create_attributes(1);
    (void)media.set_attribute(**attributes, "MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE", mf::kSourceTypeVidcap);
    (void)media.set_attribute(**attributes, "MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING", 1u);
    auto devices = media.enum_device_sources(**attributes);
    CameraReader reader;
    reader.source = CHECKED_VALUE(media.activate(*devices->front()));
    reader.reader = CHECKED_VALUE(media.create_source_reader(*reader.source, **attributes));
    auto chosen = choose_camera_format(reader, max_height);
    EXPECT_TRUE(chosen) << chosen.error().to_string();
    return reader;
}

TEST(CameraReading, EachFormatGivesTheUprightPattern) {
    struct Case {
        const char* subtype;
        bool two_d;
        std::uint32_t padding;
        CameraPixelFormat expected;
    };
    // Covers both ways to reach the bytes, 2D buffers and plain ones, with and without row
    // padding. MJPG is no format the converter knows, so the reader has to hand it over as YUY2.
    const Case cases[] = {{"RGB32", false, 0, CameraPixelFormat::Rgb32}, {"RGB32", true, 0, CameraPixelFormat::Rgb32},
                          {"NV12", true, 64, CameraPixelFormat::Nv12},   {"NV12", false, 0, CameraPixelFormat::Nv12},
                          {"YUY2", false, 0, CameraPixelFormat::Yuy2},   {"MJPG", true, 0, CameraPixelFormat::Yuy2}};
    for (const auto& c : cases) {
        auto cam = camera("Cam", "cam-1", {{64, 48, 30, 1, c.subtype}});
        cam.two_d_buffers = c.two_d;
        cam.row_padding_bytes = c.padding;
        desktop::Desktop desk(scenario_with({cam}));
        mf::MediaFoundation media(desk, {.pacing = mf::Pacing::unpaced});
        CameraReader reader = open_reader(media);
        EXPECT_EQ(reader.format, c.expected) << c.subtype;
        CameraFrameConverter converter;
        std::vector<std::uint8_t> out;
        auto read = read_camera_frame(reader, converter, out);
        ASSERT_TRUE(read) << read.error().to_string();
        ASSERT_EQ(*read, CameraRead::frame);
        const auto expected = mf::draw_pattern(64, 48, 0);
        // RGB32 is copied without loss and must match exactly. The other formats pass through YUV
        // and back, which shifts the values a little, so they get a tolerance of 12.
        const int tolerance = c.expected == CameraPixelFormat::Rgb32 ? 0 : 12;
        // Away from colour edges (chroma is shared by neighbours), every
        // pixel matches the drawn pattern: the top row is on top.
        for (auto [x, y] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{10, 2}, {58, 2}, {24, 40}, {44, 40}}) {
            {
                const auto got = at(out, 64, x, y), want = at(expected, 64, x, y);
                // Alpha is left out; only blue, green and red are compared with the pattern of
                // frame 0, the first frame read.
                for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], want[ch], tolerance) << c.subtype << " " << x << "," << y;
            }
        }
    }
}

TEST(CameraReading, AMediaTypeChangeInTheMiddleOfTheStream) {
    auto cam = camera("Cam", "cam-1", {{64, 48, 30, 1, "NV12"}});
    // Three frames arrive as 64 x 48 NV12, then the fourth read meets the new type. Size and
    // subtype both change, so a reader that refreshed only one of them would misread the buffer.
    cam.switch_after_frames = 3;
    cam.switch_to = desktop::CameraMode{32, 24, 30, 1, "YUY2"};
    cam.reports_stride = false;  // the default stride of the table is used
    desktop::Desktop desk(scenario_with({cam}));
    mf::MediaFoundation media(desk, {.pacing = mf::Pacing::unpaced});
    CameraReader reader = open_reader(media);
    CameraFrameConverter converter;
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(CHECKED_VALUE(read_camera_frame(reader, converter, out)), CameraRead::frame);
    EXPECT_EQ(out.size(), 64u * 48 * 4);
    // One call has to notice the change, take over the new type and deliver the frame. The output
    // shrinks from 64 * 48 * 4 = 12288 bytes to 32 * 24 * 4 = 3072.
    auto read = read_camera_frame(reader, converter, out);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(reader.width, 32u);
    EXPECT_EQ(reader.format, CameraPixelFormat::Yuy2);
    // YUY2 takes two bytes a pixel, so the default stride for a width of 32 is 64. The value left
    // from NV12 at width 64 would also be 64, so the size and format checks beside it matter too.
    EXPECT_EQ(reader.stride, 64);
    EXPECT_EQ(out.size(), 32u * 24 * 4);

    auto bad = camera("Cam", "cam-1", {{64, 48, 30, 1, "NV12"}});
    bad.switch_after_frames = 1;
    bad.switch_to = desktop::CameraMode{64, 48, 30, 1, "MJPG"};
    desktop::Desktop desk2(scenario_with({bad}));
    mf::MediaFoundation media2(desk2, {.pacing = mf::Pacing::unpaced});
    CameraReader reader2 = open_reader(media2);
    ASSERT_TRUE(read_camera_frame(reader2, converter, out));
    // The processor keeps converting to NV12 across the change.
    EXPECT_TRUE(read_camera_frame(reader2, converter, out));
}

TEST(CameraReading, StreamFlagsAndFailures) {
    auto cam = camera("Cam", "cam-1", {{32, 24, 30, 1, "NV12"}});
    cam.error_after_frames = 1;
    desktop::Desktop desk(scenario_with({cam}));
    mf::MediaFoundation media(desk, {.pacing = mf::Pacing::unpaced});
    CameraReader reader = open_reader(media);
    CameraFrameConverter converter;
    std::vector<std::uint8_t> out;
    EXPECT_EQ(CHECKED_VALUE(read_camera_frame(reader, converter, out)), CameraRead::frame);
    EXPECT_EQ(read_camera_frame(reader, converter, out).error().to_string(), "Camera reported an error.");

    // The same reader is used after the unplugging, so the device goes away under an open stream.
    // This failure carries a system code, unlike the stream error above, which has only its own
    // text.
    desk.set_cameras({});  // unplugged
    EXPECT_EQ(read_camera_frame(reader, converter, out).error().to_string(),
              "camera read: The video recording device is no longer present. (0xC00D3EA2)");

    // Clears the planned stream error, so that the new reader can fail only through the failures
    // injected below.
    cam.error_after_frames.reset();
    desk.set_cameras({cam});
    CameraReader again = open_reader(media);
    media.fail(mf::Call::Lock2D, mf::kEAccessDenied, 1);
    EXPECT_EQ(read_camera_frame(again, converter, out).error().to_string(),
              "camera buffer lock: Access is denied. (0x80070005)");
    media.fail(mf::Call::ConvertToContiguousBuffer, mf::kEOutOfMemory, 1);
    EXPECT_EQ(read_camera_frame(again, converter, out).error().to_string(),
              "camera buffer: Not enough memory resources are available to complete this operation. (0x8007000E)");
    media.fail(mf::Call::SetCurrentMediaType, mf::kMfEInvalidMediaType);
    // Set up by hand because open_reader chooses a format itself and would already report the
    // refusal as a test failure. Here the refusal is the expected result, and its text must name
    // the mode that was turned down.
    CameraReader refused;
    auto attributes = media.create_attributes(1);
    (void)media.set_attribute(**attributes, "MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE", mf::kSourceTypeVidcap);
    auto devices = media.enum_device_sources(**attributes);
    refused.source = CHECKED_VALUE(media.activate(*devices->front()));
    refused.reader = CHECKED_VALUE(media.create_source_reader(*refused.source, **attributes));
    EXPECT_EQ(choose_camera_format(refused, 1080).error().to_string(),
              "Camera mode 32x24 rejected: The data specified for the media type is invalid, inconsistent, or not "
              "supported by this object. (0xC00D36B4)");
}

// ---- the thread -------------------------------------------------------------------------

class RecordedApp final : public CameraApp {
public:
    struct Sent {
        std::string window;  // empty: every window
        std::string event;
        core::json::OrderedValue payload;
    };
    // Called on the camera thread while the test may be reading, so each access to the record
    // takes the mutex. The overrides are const, which is why the mutex, the list and the counter
    // are mutable.
    core::Status emit(std::string_view event, const core::json::OrderedValue& payload) const override {
        std::lock_guard lock(mutex_);
        sent_.push_back({"", std::string(event), payload});
        return {};
    }
    core::Status emit_to(std::string_view window, std::string_view event,
                         const core::json::OrderedValue& payload) const override {
        std::lock_guard lock(mutex_);
        sent_.push_back({std::string(window), std::string(event), payload});
        return {};
    }
    // Runs the job at once on the calling thread. The mutex must not be held here: a job that
    // calls hide_native_webcam_preview locks it itself, and a std::mutex cannot be locked twice by
    // one thread.
    core::Status run_on_main_thread(std::function<void()> job) const override {
        job();
        return {};
    }
    void hide_native_webcam_preview() const override {
        std::lock_guard lock(mutex_);
        ++hides_;
    }
    // Returns copies in the order of sending, so the caller can look at them without the lock
    // while the camera thread goes on emitting.
    std::vector<Sent> sent(std::string_view event) const {
        std::lock_guard lock(mutex_);
        std::vector<Sent> out;
        for (const auto& s : sent_) {
            if (s.event == event) out.push_back(s);
        }
        return out;
    }
    int hides() const {
        std::lock_guard lock(mutex_);
        return hides_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<Sent> sent_;
    mutable int hides_ = 0;
};

class CameraThread : public testing::Test {
protected:
    void SetUp() override {
        // The process's effects: original, unless a test says otherwise.
        set_effects({});
        std::ofstream(dir_ / "model.onnx") << platform::segmentation::model_file_text({1, 3, 64, 64});
    }
    // The effects store is shared by the whole process, so the settings of one test would carry
    // over into the next without this reset.
    void TearDown() override { set_effects({}); }
    // Goes through the real store, so a test can also fail here if its settings are refused. The
    // host puts its data under the test's temporary directory and ignores the events it is given.
    void set_effects(const CameraEffects& effects) {
        CameraEffectsHost host{[this]() -> core::Result<std::filesystem::path> { return dir_ / "data"; },
                               [](const core::json::OrderedValue&) -> core::Status { return {}; }};
        ASSERT_TRUE(camera_effects_store().set(host, effects));
    }

    // The test's ends of everything the thread was given. Keeping frames alive matters even when a
    // test never reads it: dropping the receiver tells the camera that its recorder is gone.
    struct Running {
        core::Task<void> thread;
        core::OneshotReceiver<CameraStartReply> reply;
        core::Receiver<CapturedFrame> frames;
        std::shared_ptr<std::atomic<bool>> stop;
    };

    // Starts a real camera thread on a simulated device. The defaults take any camera, the system
    // clock and no loss report. The clock is passed as a plain pointer, so one made by a test has
    // to outlive the thread.
    Running start(std::shared_ptr<mf::MediaFoundation> media, std::string device_id = {},
                  std::uint64_t generation = 0, const core::Clock* clock = &core::Clock::system(),
                  std::function<void(CaptureFailure)> on_lost = {}) {
        auto [reply_tx, reply_rx] = core::Oneshot<CameraStartReply>::make();
        auto [frames_tx, frames_rx] = core::Channel<CapturedFrame>::bounded(kCameraFrameChannelCapacity);
        CameraThreadConfig config;
        config.app = app_;
        config.device_id = std::move(device_id);
        config.model_path = dir_ / "model.onnx";
        config.start_reply = std::make_shared<CameraStartReplySlot>(std::move(reply_tx));
        config.frames_out = std::move(frames_tx);
        config.generation = generation;
        config.media = std::move(media);
        config.ml = std::make_shared<platform::segmentation::WindowsMl>();
        config.clock = clock;
        config.on_lost = std::move(on_lost);
        // The stop flag is copied out before the config is moved into the thread. After the move
        // the config no longer holds it, and the test could not stop the camera.
        auto stop = config.stop;
        auto thread = core::spawn_thread({.name = "zolmi-camera"},
                                         [c = std::move(config)]() mutable { camera_thread_main(std::move(c)); });
        return {CHECKED_VALUE(std::move(thread)), std::move(reply_rx), std::move(frames_rx), stop};
    }

    // Ends a thread that may still be running, and fails after 30 seconds instead of hanging. An
    // ASSERT here leaves only this function, so the calling test goes on with its next line even
    // when the join failed.
    static void finish(Running& running) {
        running.stop->store(true);
        auto joined = running.thread.join_for(30s);
        ASSERT_TRUE(joined) << "the camera thread did not end";
    }

    test::TempDir dir_;
    std::shared_ptr<RecordedApp> app_ = std::make_shared<RecordedApp>();
};

TEST_F(CameraThread, StartsRecordsPreviewsAndStops) {
    desktop::Desktop desk(scenario_with({camera("Front", "cam-a", {{160, 120, 30, 1, "NV12"}}),
                                         camera("Back", "\\\\?\\USB#Cam-B", {{320, 240, 30, 1, "YUY2"}})}));
    auto media = std::make_shared<mf::MediaFoundation>(desk, mf::Options{.pacing = mf::Pacing::unpaced});
    camera_generation().store(41);
    native_camera_preview_active().store(true);
    // The wanted camera is the second one, and its id is written in another case than the link.
    // The reply of 320 x 240 shows that the comparison ignores case and that the first camera was
    // not taken as a fallback. Generation 41 equals the current one, so this thread owns the
    // preview.
    auto running = start(media, "\\\\?\\usb#cam-b", 41);
    auto reply = running.reply.recv_for(30s);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(*reply) << reply->error();
    EXPECT_EQ((*reply)->width, 320u);
    EXPECT_EQ((*reply)->height, 240u);

    // Frames reach the recording at most every 20 ms.
    std::vector<CapturedFrame> frames;
    while (frames.size() < 6) {
        auto frame = running.frames.recv_for(30s);
        ASSERT_TRUE(frame);
        frames.push_back(std::move(*frame));
    }
    // The simulated camera delivers as fast as it is read, so the gaps between frames come from
    // the thread's own limit. Each recorded frame is full size BGRA, here 320 * 240 * 4 = 307200
    // bytes.
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GE(frames[i].captured_at - frames[i - 1].captured_at, 20ms);
        EXPECT_EQ(frames[i].pixels.size(), 320u * 240 * 4);
    }
    finish(running);
    // As the owner of the preview, the thread clears the flag and hides the window exactly once on
    // its way out. COM and Media Foundation must be closed as often as they were opened, so both
    // counts return to 0.
    EXPECT_FALSE(native_camera_preview_active().load());
    EXPECT_EQ(app_->hides(), 1);
    EXPECT_EQ(media->open_com(), 0);
    EXPECT_EQ(media->open_startups(), 0);

    // Read only after the join, when no more previews can be added.
    const auto previews = app_->sent("native-webcam-frame");
    ASSERT_FALSE(previews.empty());
    EXPECT_EQ(previews[0].window, "webcam");
    const auto& payload = previews[0].payload;
    EXPECT_EQ(core::json::to_text(payload).substr(0, 35), R"({"dataUrl":"data:image/jpeg;base64,)");
    const std::string url = payload["dataUrl"];
    auto jpeg = core::base64_decode(url.substr(std::string("data:image/jpeg;base64,").size()));
    ASSERT_TRUE(jpeg);
    auto decoded = core::decode_jpeg(*jpeg);
    ASSERT_TRUE(decoded);
    // The size in the payload must be that of the encoded picture. At 320 wide the camera is
    // already below the preview limit, so nothing is scaled down.
    EXPECT_EQ(decoded->width, payload["width"].get<std::uint32_t>());
    EXPECT_EQ(decoded->height, payload["height"].get<std::uint32_t>());
    EXPECT_EQ(decoded->width, 320u);
}

TEST_F(CameraThread, AnOlderThreadLeavesTheNewerPreviewAlone) {
    desktop::Desktop desk(scenario_with({camera("Front", "cam-a", {{64, 48, 30, 1, "NV12"}})}));
    auto media = std::make_shared<mf::MediaFoundation>(desk, mf::Options{.pacing = mf::Pacing::unpaced});
    // The current generation is 7, but the thread below is started as 6. When it ends it must see
    // that a newer camera has taken over, and leave both the flag and the window as they are.
    camera_generation().store(7);
    native_camera_preview_active().store(true);
    auto running = start(media, "", 6);
    ASSERT_TRUE(running.reply.recv_for(30s));
    finish(running);
    EXPECT_TRUE(native_camera_preview_active().load());
    EXPECT_EQ(app_->hides(), 0);
}

TEST_F(CameraThread, AnUnknownCameraFailsAtOnce) {
    desktop::Desktop desk(scenario_with({camera("Front", "cam-a", {{64, 48, 30, 1, "NV12"}})}));
    auto media = std::make_shared<mf::MediaFoundation>(desk, mf::Options{.pacing = mf::Pacing::unpaced});
    // With an id that matches no camera, waiting cannot help, so the reply has to come after a
    // single look at the device list.
    auto running = start(media, "cam-z");
    auto reply = running.reply.recv_for(30s);
    ASSERT_TRUE(reply);
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error(), "Selected camera is unavailable. Reconnect it or choose another camera.");
    EXPECT_EQ(media->calls(mf::Call::MFEnumDeviceSources), 1u);  // no retries
    finish(running);
    EXPECT_EQ(media->open_com(), 0);
}

TEST_F(CameraThread, StartFailuresAreRetriedForFourSeconds) {
    auto cam = camera("Front", "cam-a", {{64, 48, 30, 1, "NV12"}});
    // More empty reads than all attempts together make, so every attempt gives up without a frame
    // and only the time limit ends the retries.
    cam.reads_before_first_frame = 1'000'000;
    desktop::Desktop desk(scenario_with({cam}));
    test::ManualClock clock;
    auto media = std::make_shared<mf::MediaFoundation>(desk, mf::Options{&clock, mf::Pacing::unpaced});
    auto running = start(media, "", 0, &clock);
    std::optional<core::RecvResult<CameraStartReply>> reply;
    while (true) {
        // An empty channel means that the thread is still trying; anything else, a reply or a
        // closed channel, ends the loop.
        reply = running.reply.try_recv();
        if (*reply || reply->error() != core::RecvError::empty) break;
        if (clock.pending_timers() > 0) {
            // One retry pause; then wait for the next attempt to begin.
            const auto reads = media->calls(mf::Call::ReadSample);
            clock.advance(150ms);
            while (media->calls(mf::Call::ReadSample) == reads && clock.pending_timers() > 0) {
                std::this_thread::yield();
            }
        }
        std::this_thread::yield();
    }
    ASSERT_TRUE(*reply);
    ASSERT_FALSE(**reply);
    EXPECT_EQ((**reply).error(), "Camera did not deliver a frame.");
    // Attempts at 0, 0.15, ... 4.05 s (the first one after 4 s is the last):
    // each reads 90 times.
    EXPECT_EQ(media->calls(mf::Call::ReadSample), 28u * 90);
    finish(running);
}

TEST_F(CameraThread, ASlowRecorderCostsFramesNotTheCamerasPace) {
    desktop::Desktop desk(scenario_with({camera("Front", "cam-a", {{64, 48, 30, 1, "NV12"}})}));
    auto media = std::make_shared<mf::MediaFoundation>(desk, mf::Options{.pacing = mf::Pacing::unpaced});
    auto running = start(media);
    ASSERT_TRUE(running.reply.recv_for(30s));
    // Nobody takes frames: the channel fills up to its 8 and the camera goes on.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (running.frames.size() < kCameraFrameChannelCapacity && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);  // polling the channel's fill
    }
    ASSERT_EQ(running.frames.size(), kCameraFrameChannelCapacity);
    // From here the channel is full. Another 500 reads show that the camera does not wait for
    // room, and the size still at capacity shows that the extra frames were dropped instead of
    // queued.
    const auto reads = media->calls(mf::Call::ReadSample);
    while (media->calls(mf::Call::ReadSample) < reads + 500 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(media->calls(mf::Call::ReadSample), reads + 500);
    EXPECT_EQ(running.frames.size(), kCameraFrameChannelCapacity);
    finish(running);

    // With the recorder gone, the camera ends by itself.
    auto gone = start(media);
    // Waits for the reply first, so that the recorder disappears from a camera that has finished
    // starting. No stop is set afterwards: the join can succeed only if the thread ends on its
    // own.
    ASSERT_TRUE(gone.reply.recv_for(30s));
    { auto dropped = std::move(gone.frames); }
    ASSERT_TRUE(gone.thread.join_for(30s));
}

// A camera that stops delivering by itself while recording is reported once,
// as "camera_lost", after its last frame reached the recording; a stop or a
// recorder that went away is no loss.
TEST_F(CameraThread, ACameraThatStopsByItselfIsReportedLost) {
    enum class End { unplugged, stream_ended, stream_error, stopped, stopped_then_unplugged, recorder_gone };
    struct Case {
        End end;
        std::optional<std::string> error_name;  // none: no report
    };
    const Case cases[] = {
        {End::unplugged, "read_failed"},  {End::stream_ended, "stream_ended"},
        {End::stream_error, "read_failed"}, {End::stopped, std::nullopt},
        {End::stopped_then_unplugged, std::nullopt}, {End::recorder_gone, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.end));
        auto cam = camera("Front", "cam-a", {{64, 48, 30, 1, "NV12"}});
        // Twelve frames leave time for the start to succeed and for one frame to reach the
        // recording, so the end counts as a loss and not as a failed start.
        if (c.end == End::stream_ended) cam.end_after_frames = 12;
        if (c.end == End::stream_error) cam.error_after_frames = 12;
        desktop::Desktop desk(scenario_with({cam}));
        auto media = std::make_shared<mf::MediaFoundation>(desk, mf::Options{.pacing = mf::Pacing::unpaced});
        std::mutex mutex;
        std::vector<CaptureFailure> reports;
        // The report may arrive on the camera thread, so the list has its own mutex. Both are
        // captured by reference and have to live until the thread is joined below.
        auto running = start(media, "", 0, &core::Clock::system(), [&](CaptureFailure failure) {
            std::lock_guard lock(mutex);
            reports.push_back(std::move(failure));
        });
        auto reply = running.reply.recv_for(30s);
        ASSERT_TRUE(reply && *reply);
        // A frame in hand proves that recording is under way before the camera is taken away or
        // stopped.
        ASSERT_TRUE(running.frames.recv_for(30s));
        switch (c.end) {
            case End::unplugged: desk.set_cameras({}); break;
            case End::stopped: running.stop->store(true); break;
            // The order matters: the stop is already set when the device vanishes, so a failing
            // read after it must not turn into a report.
            case End::stopped_then_unplugged:
                running.stop->store(true);
                desk.set_cameras({});
                break;
            case End::recorder_gone: { auto dropped = std::move(running.frames); } break;
            // The two stream cases need no action, because the camera ends them itself after its
            // twelfth frame.
            default: break;
        }
        // Every case ends the thread without further help.
        ASSERT_TRUE(running.thread.join_for(30s)) << "the camera thread did not end";
        std::lock_guard lock(mutex);
        if (!c.error_name) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        // Exactly one report, although the device may go on failing. The error name tells a failed
        // read from a stream that ended normally, while the reason is the same for both.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].reason, "camera_lost");
        EXPECT_EQ(reports[0].error_name, c.error_name);
        EXPECT_NE(reports[0].message.find("Reconnect the camera"), std::string::npos);
        // The frames it made are all there, then the channel ends.
        while (running.frames.try_recv()) {
        }
        // The error tells closed from empty: closed means that the sender is gone and the recorder
        // can finish, while empty would leave it waiting for more frames.
        EXPECT_EQ(running.frames.try_recv().error(), core::RecvError::closed);
        EXPECT_EQ(media->open_com(), 0);
        EXPECT_EQ(media->open_startups(), 0);
    }
}

TEST_F(CameraThread, AnEffectsFailureBeforeTheFirstFrameFailsTheStart) {
    // The blur settings are stored while the model file still exists, and the file is removed
    // afterwards. The failure therefore appears in the camera thread and not in set_effects.
    set_effects({Background::blur, Canvas::ink, Frame::none, {0, 0, 0}});
    std::filesystem::remove(dir_ / "model.onnx");
    desktop::Desktop desk(scenario_with({camera("Front", "cam-a", {{64, 48, 30, 1, "NV12"}})}));
    auto media = std::make_shared<mf::MediaFoundation>(desk, mf::Options{.pacing = mf::Pacing::unpaced});
    auto running = start(media);
    auto reply = running.reply.recv_for(30s);
    ASSERT_TRUE(reply);
    ASSERT_FALSE(*reply);
    const std::string expected = "Camera background effect is unavailable. Choose Original to continue. "
                                 "(segmentation model missing at " + (dir_ / "model.onnx").string() + ")";
    // The start reply and the event to the windows carry the same text, down to the path of the
    // missing model.
    EXPECT_EQ(reply->error(), expected);
    finish(running);
    const auto errors = app_->sent("camera-effects-error");
    ASSERT_EQ(errors.size(), 1u);  // once for these settings
    EXPECT_EQ(errors[0].payload, expected);
}

TEST_F(CameraThread, StartUpFailuresOfTheSystem) {
    desktop::Desktop desk(scenario_with({camera("Front", "cam-a", {{64, 48, 30, 1, "NV12"}})}));
    struct Case {
        mf::Call call;
        std::string text;
    };
    const Case cases[] = {
        {mf::Call::CoInitializeEx, "Camera failed to start: COM Unspecified error (0x80004005)"},
        {mf::Call::MFStartup, "Camera failed to start: Media Foundation Unspecified error (0x80004005)"},
    };
    for (const auto& c : cases) {
        // Each case gets its own platform object, so an injected failure does not reach the next
        // case.
        auto media = std::make_shared<mf::MediaFoundation>(desk, mf::Options{.pacing = mf::Pacing::unpaced});
        media->fail(c.call, mf::kEFail);
        auto running = start(media);
        auto reply = running.reply.recv_for(30s);
        ASSERT_TRUE(reply);
        ASSERT_FALSE(*reply);
        EXPECT_EQ(reply->error(), c.text);
        finish(running);
        // When MFStartup fails, COM is already initialised and has to be closed again. When COM
        // itself fails, there is nothing to close, and an extra close would show up as a count
        // other than 0.
        EXPECT_EQ(media->open_com(), 0);
    }
    // A thread already in another apartment still records, without
    // initialising COM again.
    auto media = std::make_shared<mf::MediaFoundation>(desk, mf::Options{.pacing = mf::Pacing::unpaced});
    media->set_changed_mode(true);
    auto running = start(media);
    auto reply = running.reply.recv_for(30s);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(*reply);
    finish(running);
}

TEST(CameraPreview, Sizes) {
    struct Case {
        std::uint32_t w, h, pw, ph;
    };
    // The preview fits into 960 x 540, keeps the aspect and is never enlarged, as 640 x 480 shows.
    // Both sides come out even: 1080 x 1920 scales to 303.75 x 540 and becomes 304 x 540, while 3
    // x 3 becomes 2 x 2.
    const Case cases[] = {{1920, 1080, 960, 540}, {1280, 720, 960, 540}, {640, 480, 640, 480},
                          {1080, 1920, 304, 540}, {3, 3, 2, 2}};
    for (const auto& c : cases) {
        const auto size = preview_size(c.w, c.h);
        EXPECT_EQ(size.width, c.pw) << c.w << "x" << c.h;
        EXPECT_EQ(size.height, c.ph) << c.w << "x" << c.h;
    }
}

TEST(CameraPreview, ASizeChangeRebuildsTheEncoder) {
    PreviewEncoder encoder;
    const auto frame = [](std::uint32_t w, std::uint32_t h) {
        return CapturedFrame{platform::camera::draw_pattern(w, h, 0), core::Instant{}, w, h};
    };
    auto first = encoder.encode(frame(1280, 720));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ((*first)["width"], 960);
    // The same encoder object has just worked at 960 x 540, so anything it keeps for that size has
    // to be replaced. The tiny frame also takes the path where odd sides are cut to even ones.
    auto second = encoder.encode(frame(3, 3));
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["width"], 2);
    EXPECT_EQ((*second)["height"], 2);
}

}  // namespace
}  // namespace zolmi::capture
